"""Administration (users, create-user, permissions), node credentials
(create-node) and the enrollment step of check."""

import json
import os
import stat

import pytest

from account_cli import error_line
from program import WINDOWS

GOOD_KEY = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZY="


def test_users_and_create_user(signed_in, control):
    users = json.loads(signed_in.run("account", "users").stdout)
    assert [u["username"] for u in users["users"]] == ["alice", "bob"]
    result = signed_in.run("account", "create-user", "--username", "carol", "--allow-create", input="  carol pw \n")
    assert json.loads(result.stdout) == {"username": "carol", "can_create_nodes": True}
    assert control.requests[-1].body == b'{"can_create_nodes":true,"password":"  carol pw ","username":"carol"}'
    assert signed_in.run("account", "create-user", "--username", "dave", input="").stderr == \
        error_line("provide one password on standard input")
    assert signed_in.run("account", "create-user", input="x").stderr == error_line("create-user requires --username")
    assert signed_in.run("account", "create-user", "--username", "carol", input="x").stderr == \
        error_line("control service returned HTTP 409")


@pytest.mark.parametrize("options, path, body", [
    (["--username", "bob", "--nodes", "a, ,b,,a ", "--allow-create=T", "--disabled=False"],
     "/v1/admin/users/bob/permissions", {"node_ids": ["a", "b", "a"], "can_create_nodes": True, "disabled": False}),
    (["--username", "bob"], "/v1/admin/users/bob/permissions",
     {"node_ids": [], "can_create_nodes": False, "disabled": False}),
    (["-username=a/b c;d?é", "--disabled", "--nodes=n1"], "/v1/admin/users/a%2Fb%20c%3Bd%3F%C3%A9/permissions",
     {"node_ids": ["n1"], "can_create_nodes": False, "disabled": True}),
    (["--username", "x-_.~$&+:=@", "--allow-create=0", "--allow-create"], "/v1/admin/users/x-_.~$&+:=@/permissions",
     {"node_ids": [], "can_create_nodes": True, "disabled": False}),
])
def test_permissions_request(signed_in, control, options, path, body):
    signed_in.run("account", "permissions", *options)
    request = control.requests[-1]
    assert (request.method, request.path, request.json()) == ("PUT", path, body)
    assert list(request.json()) == sorted(body)


def test_permissions_reply_and_errors(signed_in, control):
    result = signed_in.run("account", "permissions", "--username", "bob", "--nodes", "n1,n2")
    assert json.loads(result.stdout) == {"username": "bob", "node_ids": ["n1", "n2"], "can_create_nodes": False,
                                         "disabled": False}
    assert signed_in.run("account", "permissions").stderr == error_line("permissions requires --username")
    assert signed_in.run("account", "permissions", "--username", "nobody").stderr == \
        error_line("control service returned HTTP 404")


@pytest.fixture
def paths(tmp_path):
    return tmp_path / "node.json", tmp_path / "node.token"


def test_create_node_writes_the_credential_once(signed_in, control, paths):
    settings, token = paths
    settings.write_text('{\n  "name": "<edge>",\n  "id": "n2"\n}\n')
    result = signed_in.run("account", "create-node", "--settings", str(settings), "--token-file", str(token))
    assert (result.returncode, result.stdout) == (0, b'{"created":true}\n'), result.stderr
    assert control.requests[-1].body == b'{"name":"\\u003cedge\\u003e","id":"n2"}'
    (agent_token,) = control.node_tokens
    assert token.read_text() == agent_token + "\n"
    if not WINDOWS:  # Windows guards it with a security descriptor
        assert stat.S_IMODE(os.stat(token).st_mode) == 0o600
    # Never written over an existing file, and no request is made.
    sent = len(control.requests)
    again = signed_in.run("account", "create-node", "--settings", str(settings), "--token-file", str(token))
    assert again.stderr == error_line("cannot create a new node token file")
    assert token.read_text() == agent_token + "\n" and len(control.requests) == sent


@pytest.mark.parametrize("answer, message", [
    (dict(status=403, body={"error": "forbidden"}), "control service returned HTTP 403"),
    (dict(status=201, body={"node_id": "n2"}), "control service did not return a node token"),
    (dict(status=201, body=[1]), "invalid control service response"),
])
def test_create_node_failures_leave_no_token_file(signed_in, control, paths, answer, message):
    settings, token = paths
    settings.write_text('{"id":"n2"}')
    control.script("POST", "/v1/nodes", **answer)
    result = signed_in.run("account", "create-node", "--settings", str(settings), "--token-file", str(token))
    assert result.stderr == error_line(message)
    assert not os.path.exists(token)


@pytest.mark.parametrize("content, message", [
    (b'"' + b"x" * 32766 + b'"', None),
    (b'"' + b"x" * 32767 + b'"', "invalid node settings"),
    (b"", "invalid node settings"),
    (b"{} {}", "invalid node settings"),
])
def test_create_node_settings_limits(signed_in, control, paths, content, message):
    settings, token = paths
    settings.write_bytes(content)
    control.script("POST", "/v1/nodes", status=201, body={"agent_token": "agent"})
    result = signed_in.run("account", "create-node", "--settings", str(settings), "--token-file", str(token))
    assert result.stderr == (error_line(message) if message else b"")
    assert os.path.exists(token) == (message is None)


def test_create_node_option_errors(signed_in, paths):
    settings, token = paths
    assert signed_in.run("account", "create-node", "--settings", str(settings)).stderr == \
        error_line("create-node requires --settings and --token-file")
    assert signed_in.run("account", "create-node", "--settings", str(settings), "--token-file",
                         str(token)).stderr == error_line("cannot open node settings")
    assert signed_in.run("account", "create-node", "--settings", str(token.parent), "--token-file",
                         str(token)).stderr == error_line("invalid node settings")
    assert not token.exists()


def enrollment(**overrides):
    config = {"private_key": "from-the-service", "local_ipv4": "10.244.0.2", "server_public_key": GOOD_KEY,
              "endpoint": "127.0.0.1:51820", "dns_ipv4": "", "probe_url": ""}
    config.update(overrides)
    return config


@pytest.mark.parametrize("overrides, message", [
    (dict(server_public_key="AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
     "server_public_key must be a WireGuard base64 key"),
    (dict(local_ipv4="224.0.0.1"), "local_ipv4 must be a usable IPv4 address"),
    (dict(endpoint="node.example:51820"), "endpoint must be an IPv4 address and UDP port"),
    (dict(dns_ipv4="::1"), "dns_ipv4 must be a usable IPv4 address"),
    (dict(probe_url="http://203.0.113.7/"), "probe_url must be an HTTPS URL without userinfo or fragment"),
    (dict(preshared_key=GOOD_KEY[:20] + "\n" + GOOD_KEY[20:]),
     "preshared_key must be a canonical WireGuard base64 preshared key"),
])
def test_check_validates_the_enrollment_with_the_device_key(signed_in, control, overrides, message):
    # The service's private_key is not a key at all: the errors show that the
    # device's own key took its place.
    control.add_node("n1", enrollment=enrollment(**overrides))
    result = signed_in.run("account", "check", "--node", "n1")
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", error_line(message))
    request = control.requests[-1]
    assert (request.method, request.path) == ("POST", "/v1/nodes/n1/enroll")
    assert list(request.json()) == ["public_key"]


def test_check_errors(signed_in, control, home):
    assert signed_in.run("account", "check").stderr == error_line("check requires --node")
    assert signed_in.run("account", "check", "--node", "nx/../y").stderr == error_line("control service returned HTTP 404")
    assert control.requests[-1].path == "/v1/nodes/nx%2F..%2Fy/enroll"
    control.set_enrollment("n1", '{"endpoint": 5}')
    assert signed_in.run("account", "check", "--node", "n1").stderr == error_line("invalid control service response")
    # A hand-written profile without a device key fails after the enroll call.
    control.sessions["tok"] = "alice"
    control.set_enrollment("n1", enrollment())
    home.write_plain_profile(url=control.url, username="alice", token="tok", public_key="pk")
    assert home.run("account", "check", "--node", "n1").stderr == \
        error_line("private_key must be a WireGuard base64 key")
    assert control.requests[-1].json() == {"public_key": "pk"}
