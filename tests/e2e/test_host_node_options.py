"""`account host-node` before it serves: option rules, the registration it
sends, the sealed state file, and resuming from it. The node runs on this
machine's network with the stand-in control service on loopback; every start
that gets as far as serving is interrupted after its first event."""

import base64
import json
import os
import re
import signal
import socket
import stat
import subprocess

import pytest

from account_cli import PROGRAM, error_line
from control_service import ControlService
from node_process import NO_WAY_OUT, event_line, free_udp_port, start_host_node

BUILD = PROGRAM.parent
NODE_ID = "n2"
ENDPOINT = "198.51.100.7:40000"  # never dialled: nothing is sent to a client in these tests


def default_probe_url():
    with open(BUILD / "CMakeCache.txt") as f:
        return re.search(r"^HALVIRVPN_PROBE_URL:STRING=(.*)$", f.read(), re.M).group(1)


@pytest.fixture(autouse=True)
def no_way_out(home):
    home.extra_env.update(NO_WAY_OUT)


def state_path(home, node_id=NODE_ID):
    return home.config / "HalvirVPN" / "nodes" / f"{node_id}.json"


def serve_briefly(home, *args):
    """Starts the node, waits for its first event, interrupts it. Returns the
    event lines, the exit status and standard error."""
    with start_host_node(home, *args) as node:
        node.wait_event(lambda e: True, timeout=30, what="first event")
        listening = subprocess.run(["ss", "-Hunlp"], capture_output=True, text=True).stdout
        node.interrupt()
        status = node.wait_exit(timeout=30)
        return [e.line for e in node.events], status, node.stderr, listening


def registrations(control):
    return [r.json() for r in control.requests_to("POST", "/v1/nodes")]


VALID = ["--node-id", NODE_ID, "--endpoint", ENDPOINT]
NODE_ID_RULE = "host-node requires a valid --node-id (lowercase letters, digits, ., _, -)"
SUBNET_RULE = "--subnet must be an IPv4 /24 CIDR"
PORT_RULE = "--listen-port must be between 1 and 65535"
ENDPOINT_RULE = "--endpoint must be a valid unicast IPv4:port"
DNS_RULE = "--dns must be a valid IPv4 address"
LAT_RULE = "--lat must be between -90 and 90"
LON_RULE = "--lon must be between -180 and 180"
PROBE_FORM = "probe_url must be an HTTPS URL without userinfo or fragment"
DISCOVERY_FAILED = "could not auto-detect public IPv4; pass --endpoint <ip:port>"

OPTION_RULES = [
    ([], {"--node-id": None}, NODE_ID_RULE),
    ([], {"--node-id": "   "}, NODE_ID_RULE),
    ([], {"--node-id": "-exit"}, NODE_ID_RULE),
    ([], {"--node-id": "a/b"}, NODE_ID_RULE),
    ([], {"--node-id": "a b"}, NODE_ID_RULE),
    ([], {"--node-id": "é1"}, NODE_ID_RULE),
    ([], {"--node-id": "x" * 65}, NODE_ID_RULE),
    (["--poll-interval", "0s"], {"--node-id": "-exit"}, NODE_ID_RULE),
    (["--poll-interval", "0s"], {}, "--poll-interval must be positive"),
    (["--poll-interval", "-1s"], {}, "--poll-interval must be positive"),
    (["--region", "x" * 81], {}, "region exceeds 80 bytes"),
    (["--region", "é" * 41], {}, "region exceeds 80 bytes"),
    (["--region", "a\tb"], {}, "invalid region"),
    (["--region", "a\x7fb"], {}, "invalid region"),
    (["--region", "x" * 81, "--subnet", "bad"], {}, "region exceeds 80 bytes"),
    (["--lat", "1"], {}, "--lat and --lon must be provided together"),
    (["--lon", "1", "--lat", " "], {}, "--lat and --lon must be provided together"),
    (["--lat", "90.0001", "--lon", "0"], {}, LAT_RULE),
    (["--lat", "NaN", "--lon", "0"], {}, LAT_RULE),
    (["--lat", "1e999", "--lon", "0"], {}, LAT_RULE),
    (["--lat", "north", "--lon", "x"], {}, LAT_RULE),
    (["--lat", "0", "--lon", "-180.5"], {}, LON_RULE),
    (["--lat", "0", "--lon", "Inf"], {}, LON_RULE),
    (["--lat", "0", "--lon", "180", "--subnet", "10.244.0.0/16"], {}, SUBNET_RULE),
    (["--subnet", "fd00::/64"], {}, SUBNET_RULE),
    (["--subnet", "10.244.0.0/25"], {}, SUBNET_RULE),
    (["--subnet", "10.244.0.0"], {}, SUBNET_RULE),
    (["--subnet", "10.244.0.0/24", "--listen-port", "0"], {}, PORT_RULE),
    (["--subnet", "bad", "--listen-port", "0"], {}, SUBNET_RULE),
    (["--listen-port", "65536"], {}, PORT_RULE),
    (["--listen-port", "-1", "--endpoint", "127.0.0.1:1"], {}, PORT_RULE),
    ([], {"--endpoint": "127.0.0.1:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "0.0.0.0:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "255.255.255.255:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "224.0.0.1:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "169.254.1.1:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "203.0.113.5:0"}, ENDPOINT_RULE),
    ([], {"--endpoint": "203.0.113.5:65536"}, ENDPOINT_RULE),
    ([], {"--endpoint": "203.0.113.5"}, ENDPOINT_RULE),
    ([], {"--endpoint": "[::1]:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "[::ffff:203.0.113.5]:51820"}, ENDPOINT_RULE),
    ([], {"--endpoint": "node.example:51820"}, ENDPOINT_RULE),
    # Without an endpoint the node asks the echo service, here through a proxy that refuses.
    ([], {"--endpoint": None}, DISCOVERY_FAILED),
    (["--dns", "0.0.0.0"], {"--endpoint": "  "}, DISCOVERY_FAILED),
    (["--dns", "0.0.0.0"], {}, DNS_RULE),
    (["--dns", "224.0.0.1"], {}, DNS_RULE),
    (["--dns", "::1"], {}, DNS_RULE),
    (["--dns", "dns.example"], {}, DNS_RULE),
    (["--dns", "x", "--probe-url", "http://echo.test/"], {}, DNS_RULE),
    (["--probe-url", "http://echo.test/ip"], {}, PROBE_FORM),
    (["--probe-url", "https://user@echo.test/ip"], {}, PROBE_FORM),
    (["--probe-url", "https://echo.test/ip#frag"], {}, PROBE_FORM),
    (["--probe-url", " https://echo.test/ip"], {}, PROBE_FORM),
    (["--probe-url", "https://:443/"], {}, "probe_url must have a host"),
    (["--probe-url", "https://[::1]/"], {}, "probe_url must use an IPv4 address or hostname"),
    (["--probe-url", "https://203.0.113.7:0/"], {}, "probe_url has an invalid port"),
    (["--probe-url", "https://203.0.113.7:70000/"], {}, "probe_url has an invalid port"),
]


def with_overrides(extra, overrides):
    args = []
    for name, value in zip(VALID[::2], VALID[1::2]):
        value = overrides.get(name, value)
        if value is not None:
            args += [name, value]
    return args + extra


@pytest.mark.parametrize("extra, overrides, message", OPTION_RULES,
                         ids=[f"{i}-{m[:24]}" for i, (_, _, m) in enumerate(OPTION_RULES)])
def test_option_rules(signed_in, control, extra, overrides, message):
    result = signed_in.run("account", "host-node", *with_overrides(extra, overrides), timeout=30)
    assert (result.returncode, result.stderr, result.stdout) == (1, error_line(message), b"")
    assert registrations(control) == []
    assert not (signed_in.config / "HalvirVPN" / "nodes").exists()


def test_option_syntax_is_the_parsers(signed_in, control):
    result = signed_in.run("account", "host-node", *VALID, "--poll-interval", "30", timeout=30)
    assert result.returncode == 1
    assert result.stderr.startswith(b'invalid value "30" for flag -poll-interval: ')
    assert result.stderr.endswith(b"\n" + error_line("invalid account arguments"))
    assert registrations(control) == []


def test_default_state_path_needs_a_configuration_directory(signed_in, control):
    env = {k: v for k, v in signed_in.env().items() if k not in ("HOME", "XDG_CONFIG_HOME")}
    result = subprocess.run([str(PROGRAM), "account", "host-node", "--profile", str(signed_in.profile), *VALID],
                            capture_output=True, env=env, timeout=30)
    assert (result.returncode, result.stderr) == (1, error_line("cannot locate user configuration directory"))
    assert registrations(control) == []


def registration_cases():
    p = free_udp_port()
    e = p + 1 if p < 65535 else p - 1
    host = socket.gethostname()[:128] or "exit-1"
    yield pytest.param(
        ["--node-id", " Exit-1 ", "--endpoint", f"198.51.100.7:{p}"],
        "exit-1", p,
        {"id": "exit-1", "name": host, "endpoint": f"198.51.100.7:{p}", "subnet": "10.244.0.0/24",
         "dns_ipv4": "1.1.1.1", "probe_url": default_probe_url()},
        id="defaults")
    yield pytest.param(
        ["--node-id", NODE_ID, "--name", "  " + "N" * 200, "--endpoint", f" 192.168.1.10:{e} ",
         "--listen-port", hex(p), "--subnet", " 10.244.7.9/24 ", "--region", " Zürich <1> ", "--lat", "0",
         "--lon", "-180", "--dns", " 127.0.0.1 ", "--probe-url", "https://echo.test/ip?a=1&b=<2>"],
        NODE_ID, p,
        {"id": NODE_ID, "name": "N" * 128, "endpoint": f"192.168.1.10:{e}", "subnet": "10.244.7.0/24",
         "region": "Zürich <1>", "lat": 0, "lon": -180, "dns_ipv4": "127.0.0.1",
         "probe_url": "https://echo.test/ip?a=1&b=<2>"},
        id="every-option")
    yield pytest.param(
        ["--node-id", NODE_ID, "--name", "edge", "--listen-port", "51820", "--endpoint", f"203.0.113.5:{p}",
         "--region", "   ", "--lat", "-90", "--lon", "179.5"],
        NODE_ID, p,
        {"id": NODE_ID, "name": "edge", "endpoint": f"203.0.113.5:{p}", "subnet": "10.244.0.0/24",
         "lat": -90, "lon": 179.5, "dns_ipv4": "1.1.1.1", "probe_url": default_probe_url()},
        id="default-port-follows-endpoint")


@pytest.mark.parametrize("args, node_id, listen_port, body", registration_cases())
def test_registration_and_first_events(signed_in, control, args, node_id, listen_port, body):
    lines, status, stderr, listening = serve_briefly(signed_in, *args)

    (sent,) = registrations(control)
    key = sent.pop("server_public_key")
    assert len(base64.b64decode(key, validate=True)) == 32 and len(key) == 44
    assert sent == body
    assert control.requests_to("POST", "/v1/nodes")[0].headers["authorization"] == \
        "Bearer " + next(iter(control.sessions))
    assert f":{listen_port} " in listening, f"nothing listens on UDP port {listen_port}"

    shown = (node_id, body["name"], body["endpoint"], listen_port, body["subnet"])
    assert lines == [event_line("running", *shown, message="node host active"),
                     event_line("stopped", *shown, message="node host stopped")]
    assert (status, stderr) == (0, "")
    assert state_path(signed_in, node_id).exists()


@pytest.mark.parametrize("status, body, message", [
    (201, {"node_id": NODE_ID}, "control service did not return a node agent token"),
    (201, {"agent_token": " \t "}, "control service did not return a node agent token"),
    (200, {"agent_token": ""}, "control service did not return a node agent token"),
    (500, {"error": "down"}, "control service returned HTTP 500"),
    (200, b"not json", "invalid control service response"),
], ids=["missing", "spaces", "empty", "error-status", "not-json"])
def test_registration_without_a_token_leaves_no_state(signed_in, control, status, body, message):
    control.script("POST", "/v1/nodes", status=status, body=body)
    result = signed_in.run("account", "host-node", *VALID, timeout=30)
    assert (result.returncode, result.stderr, result.stdout) == (1, error_line(message), b"")
    assert len(registrations(control)) == 1
    assert not state_path(signed_in).exists()


def first_registration(home, control, *extra):
    port = free_udp_port()
    lines, status, stderr, _ = serve_briefly(home, "--node-id", NODE_ID, "--name", "first",
                                             "--endpoint", f"198.51.100.7:{port}", *extra)
    assert status == 0, stderr
    return json.loads(lines[0]), port


def test_second_start_resumes_whatever_the_options_say(signed_in, control):
    first, port = first_registration(signed_in, control)
    sealed = state_path(signed_in).read_bytes()

    lines, status, stderr, _ = serve_briefly(
        signed_in, "--node-id", f" {NODE_ID.upper()} ", "--name", "second", "--endpoint", "203.0.113.9:1234",
        "--subnet", "10.9.9.0/24", "--listen-port", "7", "--dns", "0.0.0.0", "--region", "a\tb", "--lat", "500")
    assert (status, stderr) == (0, "")
    resumed = json.loads(lines[0])
    for member in ("node_id", "name", "endpoint", "listen_port", "subnet"):
        assert resumed[member] == first[member], member
    assert (resumed["name"], resumed["listen_port"]) == ("first", port)
    assert len(registrations(control)) == 1
    # Nothing changed that the state keeps: no report was accepted.
    assert state_path(signed_in).read_bytes() == sealed


def test_explicit_state_path_names_the_node(signed_in, control, tmp_path):
    path = tmp_path / "state dir" / "node.state"
    first, _ = first_registration(signed_in, control, "--state", f" {path} ")
    assert path.exists() and not state_path(signed_in).exists()
    lines, status, _, _ = serve_briefly(signed_in, "--node-id", "other", "--state", str(path))
    assert status == 0
    assert json.loads(lines[0])["node_id"] == NODE_ID == first["node_id"]
    assert len(registrations(control)) == 1


def test_state_of_another_control_service_is_refused(signed_in, control, tmp_path):
    first_registration(signed_in, control)
    sealed = state_path(signed_in).read_bytes()
    token = next(iter(control.sessions))
    with ControlService() as other:
        other.add_user("alice", "alice-pass", admin=True)
        profile = str(tmp_path / "other.json")
        login = signed_in.run("account", "login", "--profile", profile, "--url", other.url, "--username", "alice",
                              input="alice-pass\n")
        assert login.returncode == 0, login.stderr
        result = signed_in.run("account", "host-node", "--profile", profile, *VALID, timeout=30)
        assert (result.returncode, result.stderr) == (1, error_line("node state belongs to a different control "
                                                                     "service URL"))
        assert registrations(other) == []
    assert state_path(signed_in).read_bytes() == sealed

    # The same service written with a trailing "/" is the same service.
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()
    signed_in.write_plain_profile(url=control.url + "/", username="alice", token=token, private_key=private,
                                  public_key=public)
    lines, status, stderr, _ = serve_briefly(signed_in, *VALID)
    assert (status, json.loads(lines[0])["state"]) == (0, "running"), stderr


def test_state_file_is_a_sealed_envelope(signed_in, control):
    first_registration(signed_in, control)
    path = state_path(signed_in)
    content = path.read_bytes()
    found = re.fullmatch(rb'\{"format":"dpapi-v1","data":"([A-Za-z0-9+/]+={0,2})"\}\n', content)
    assert found, content[:80]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700
    sealed = base64.b64decode(found.group(1))
    (node,) = control.hosted.values()
    for secret in (node.agent_token, node.registration["server_public_key"], "private_key", "agent_token"):
        assert secret.encode() not in content and secret.encode() not in sealed
    assert [p.name for p in path.parent.iterdir()] == [path.name], "a temporary file was left behind"


def tampered(content):
    data = json.loads(content)
    blob = bytearray(base64.b64decode(data["data"]))
    blob[len(blob) // 2] ^= 1
    data["data"] = base64.b64encode(bytes(blob)).decode()
    return (json.dumps(data, separators=(",", ":")) + "\n").encode()


@pytest.mark.parametrize("damage, message", [
    (tampered, "cannot decrypt local node host state"),
    (lambda content: b"not an envelope\n", "cannot decrypt local node host state"),
    (None, "invalid local node host state"),  # a sealed record of another kind: the account profile
], ids=["tampered", "plain-text", "sealed-profile"])
def test_broken_state_is_reported_and_never_replaced(signed_in, control, damage, message):
    first_registration(signed_in, control)
    path = state_path(signed_in)
    broken = signed_in.profile.read_bytes() if damage is None else damage(path.read_bytes())
    path.write_bytes(broken)
    result = signed_in.run("account", "host-node", *VALID, timeout=30)
    assert (result.returncode, result.stderr, result.stdout) == (1, error_line(message), b"")
    assert path.read_bytes() == broken
    assert len(registrations(control)) == 1


def test_sigterm_during_registration_reply_writes_nothing(signed_in, control):
    """An interrupt while registration is on its way ends the command; the
    state file is written only from a complete registration."""
    control.script("POST", "/v1/nodes", status=201, body={"agent_token": "t"}, delay=5)
    with start_host_node(signed_in, *VALID) as node:
        control.wait_until(lambda: registrations(control), timeout=30, what="the registration")
        node.interrupt(signal.SIGTERM)
        status = node.wait_exit(timeout=30)
    assert status == 1 and node.stderr == error_line("control service request failed").decode()
    assert node.events == []
    assert not state_path(signed_in).exists()
