"""The rules every control-service call shares: URL policy, session token,
status codes, redirects, reply size and shape, time limit and interrupt."""

import json
import subprocess
import time

import pytest

from account_cli import error_line
from control_service import ControlService
from program import interrupt, start

MiB = 1 << 20


@pytest.fixture
def session_as(home, control):
    """Points the profile at `url` with a valid session and runs `session`."""
    control.sessions["tok"] = "alice"

    def run(url=None, token="tok", command="session"):
        home.write_plain_profile(url=url or control.url, username="alice", token=token)
        return home.run("account", command)
    return run


@pytest.mark.parametrize("url, message", [
    ("http://localhost:{port}", "control service requires HTTPS outside loopback testing"),
    ("http://10.0.0.1:{port}", "control service requires HTTPS outside loopback testing"),
    ("http://example.invalid", "control service requires HTTPS outside loopback testing"),
    ("ftp://127.0.0.1:{port}", "control service requires HTTPS outside loopback testing"),
    ("http://127.0.0.1:{port}?x=1", "invalid control service URL"),
    ("http://127.0.0.1:{port}/?", "invalid control service URL"),
    ("http://127.0.0.1:{port}#f", "invalid control service URL"),
    ("http://user@127.0.0.1:{port}", "invalid control service URL"),
    ("http://:{port}", "invalid control service URL"),
    ("127.0.0.1:{port}", "invalid control service URL"),
])
def test_url_rules_fail_before_any_traffic(session_as, control, url, message):
    port = control.url.rsplit(":", 1)[1]
    result = session_as(url.format(port=port))
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", error_line(message))
    assert control.requests == []


@pytest.mark.parametrize("token", ["tok ", " tok", "to\tk", "tok\u00a0", "tok\u3000"])
def test_malformed_token_makes_no_call(session_as, control, token):
    assert session_as(token=token).stderr == error_line("sign in with account login first")
    assert control.requests == []


def test_base_url_path_and_slashes(session_as, control):
    control.script("GET", "/api/v1/session", body={"ok": 1})
    assert session_as(control.url + "/api///").stdout == b'{"ok":1}\n'
    assert [r.path for r in control.requests] == ["/api/v1/session"]


def test_ipv6_loopback_is_allowed(home):
    with ControlService(host="::1") as service:
        service.add_user("alice", "alice-pass")
        result = home.run("account", "login", "--url", service.url, "--username", "alice", input="alice-pass")
        assert result.stdout == b'{"username":"alice"}\n', result.stderr


@pytest.mark.parametrize("answer, stdout, message", [
    (dict(status=302, headers={"Location": "/v1/nodes"}), b"", "control service returned HTTP 302"),
    (dict(status=301, headers={"Location": "http://127.0.0.1:1/"}), b"", "control service returned HTTP 301"),
    (dict(status=500, body={"error": "boom"}), b"", "control service returned HTTP 500"),
    (dict(status=204), b"{}\n", None),
    (dict(status=200, body=b""), b"", "invalid control service response"),
    (dict(status=200, body=b"<html>"), b"", "invalid control service response"),
    (dict(status=200, body=b'{"a":1} {"b":2}'), b"", "invalid control service response"),
    (dict(status=201, body=b'{\n  "a": [1, 2.50, 12345678901234567890],\n  "b": "<x&y>\\u2028"\n}\n'),
     b'{"a":[1,2.50,12345678901234567890],"b":"\\u003cx\\u0026y\\u003e\\u2028"}\n', None),
    pytest.param(dict(status=200, body=b'"' + b"a" * (MiB - 2) + b'"'), b'"' + b"a" * (MiB - 2) + b'"\n', None,
                 id="exactly-1MiB"),
    pytest.param(dict(status=200, body=b'"' + b"a" * (MiB - 1) + b'"'), b"", "could not read control service response",
                 id="1MiB-and-one-byte"),
])
def test_replies(session_as, control, answer, stdout, message):
    control.script("GET", "/v1/session", **answer)
    result = session_as()
    assert result.stdout == stdout
    assert result.stderr == (error_line(message) if message else b"")
    assert result.returncode == (1 if message else 0)
    assert len(control.requests) == 1  # redirects are not followed


def test_unreachable_service(session_as, control):
    url = control.url
    control.stop()
    assert session_as(url).stderr == error_line("control service request failed")


@pytest.mark.parametrize("answer, message", [
    (dict(delay=20), "control service request failed"),
    (dict(stall=20, body={"late": True}), "could not read control service response"),
])
def test_time_limit(session_as, control, answer, message):
    control.script("GET", "/v1/session", **answer)
    assert session_as().stderr == error_line(message)


def test_interrupt_ends_a_request_with_its_own_message(home, control):
    control.sessions["tok"] = "alice"
    control.script("GET", "/v1/session", delay=30)
    home.write_plain_profile(url=control.url, username="alice", token="tok")
    process = start(home.command("account", "session"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=home.env())
    deadline = time.monotonic() + 20
    while not control.requests and time.monotonic() < deadline:
        time.sleep(0.05)
    interrupt(process)
    stdout, stderr = process.communicate(timeout=20)
    assert (process.returncode, stdout, stderr) == (1, b"", error_line("control service request failed"))


def test_raw_reply_commands(session_as, control):
    for command, path in (("nodes", "/v1/nodes"), ("traffic", "/v1/traffic"), ("users", "/v1/admin/users")):
        control.script("GET", path, body=[{"cmd": command}])
        assert json.loads(session_as(command=command).stdout) == [{"cmd": command}]
        assert control.requests[-1].headers["authorization"] == "Bearer tok"
        assert "content-type" not in control.requests[-1].headers


def test_result_that_cannot_be_written(home, control):
    control.sessions["tok"] = "alice"
    home.write_plain_profile(url=control.url, username="alice", token="tok")
    with open("/dev/full", "wb") as full:
        result = subprocess.run(home.command("account", "session"), stdout=full, stderr=subprocess.PIPE,
                                env=home.env(), timeout=30)
    assert (result.returncode, result.stderr) == (1, error_line("could not write account result"))
