"""Signing in and out, the credentials read from standard input, and the
sealed profile that login and logout keep on disk."""

import base64
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from account_cli import Home, error_line
from control_service import ControlService, totp_code
import program
from program import WINDOWS, built

ENVELOPE = re.compile(rb'\A\{"format":"dpapi-v1","data":"[A-Za-z0-9+/]+={0,2}"\}\n\Z')


def login(home, url, user="alice", password="alice-pass\n", *extra):
    return home.run("account", "login", "--url", url, "--username", user, *extra, input=password)


def enrolled_key(home, control):
    """The device's public key, as the check command sends it."""
    before = len(control.requests_to("POST", "/v1/nodes/n1/enroll"))
    home.run("account", "check", "--node", "n1")
    sent = control.requests_to("POST", "/v1/nodes/n1/enroll")
    assert len(sent) == before + 1
    return sent[-1].json()["public_key"]


def test_login_stores_only_a_sealed_envelope(home, control):
    result = login(home, control.url + "///")
    assert (result.returncode, result.stdout, result.stderr) == (0, b'{"username":"alice"}\n', b"")

    (request,) = control.requests_to("POST", "/v1/login")
    assert request.body == b'{"password":"alice-pass","username":"alice"}'
    assert request.headers["content-type"] == "application/json"
    assert "authorization" not in request.headers

    content = home.profile.read_bytes()
    assert ENVELOPE.match(content)
    (token,) = control.sessions
    assert token.encode() not in content and base64.b64encode(token.encode())[:16] not in content
    if not WINDOWS:  # Windows guards them with security descriptors
        assert stat.S_IMODE(home.profile.stat().st_mode) == 0o600
        assert stat.S_IMODE(home.profile.parent.stat().st_mode) == 0o700
    assert [p.name for p in home.profile.parent.iterdir()] == ["account.json"]

    session = home.run("account", "session")
    assert session.returncode == 0
    assert json.loads(session.stdout) == {"username": "alice", "admin": True, "can_create_nodes": False}
    assert control.requests[-1].headers["authorization"] == f"Bearer {token}"


def test_device_key_survives_logout_and_second_login(home, control):
    assert login(home, control.url).returncode == 0
    first = enrolled_key(home, control)
    assert len(base64.b64decode(first, validate=True)) == 32
    assert home.run("account", "logout").stdout == b'{"logged_out":true}\n'
    assert login(home, control.url + "/").returncode == 0
    assert enrolled_key(home, control) == first
    other = Home(home.root.parent / "other")
    assert login(other, control.url).returncode == 0
    assert enrolled_key(other, control) != first


@pytest.mark.parametrize("url_suffix, user", [("/x", "alice"), ("", "bob")])
def test_profile_stays_bound_to_its_account(home, control, url_suffix, user):
    assert login(home, control.url).returncode == 0
    before = home.profile.read_bytes()
    sent = len(control.requests)
    result = login(home, control.url + url_suffix, user, "bob-pass\n")
    assert result.stderr == error_line("use a separate --profile for another account or server")
    assert len(control.requests) == sent and home.profile.read_bytes() == before
    upper = control.url.replace("http://", "HTTP://")
    assert login(home, upper).stderr == error_line("use a separate --profile for another account or server")


def test_login_failures_leave_no_profile(home, control):
    assert login(home, control.url, password="wrong\n").stderr == error_line("control service returned HTTP 401")
    assert home.run("account", "login", "--username", "alice", input="x\n").stderr == \
        error_line("invalid control service URL")
    assert home.run("account", "login", "--url", control.url, input="x\n").stderr == \
        error_line("login requires --username")
    control.script("POST", "/v1/login", body={"expires_in": 5})
    assert login(home, control.url).stderr == error_line("control service did not return a login token")
    control.script("POST", "/v1/login", body={"token": 42})
    assert login(home, control.url).stderr == error_line("invalid control service response")
    assert not home.profile.exists()


def test_totp_login(home, control):
    control.users["alice"].totp_secret = "JBSWY3DPEHPK3PXP"
    code = totp_code("JBSWY3DPEHPK3PXP")
    result = login(home, control.url, "alice", f"alice-pass\r\n{code}\r\n", "--totp-stdin")
    assert result.returncode == 0, result.stderr
    assert control.requests[-1].json() == {"username": "alice", "password": "alice-pass", "totp": code}
    # An empty code line sends no code at all; the service then refuses.
    result = login(home, control.url, "alice", "alice-pass\n\n", "--totp-stdin")
    assert result.stderr == error_line("control service returned HTTP 401")
    assert control.requests[-1].json() == {"username": "alice", "password": "alice-pass"}


ONE = "provide one password on standard input"
TWO = "provide a password and one six-digit TOTP code on standard input"
TOO_LONG = "provide a password and one TOTP code on standard input"


@pytest.mark.parametrize("two_lines, data, outcome", [
    (False, b"pw\n", "pw"), (False, b"pw\r\n", "pw"), (False, b"pw", "pw"), (False, b"pw\r", "pw"),
    (False, b"  pw  \n", "  pw  "), (False, b"a" * 1023 + b"\n", "a" * 1023), (False, b"a" * 1024, "a" * 1024),
    (False, b"a" * 1025, ONE), (False, b"", ONE), (False, b"\n", ONE), (False, b"\r\n", ONE),
    (False, b"pw\n\n", ONE), (False, b"pw\nmore", ONE),
    (True, b"pw\n123456\n", "pw"), (True, b"pw\r\n123456", "pw"), (True, b"pw\n\n", "pw"),
    (True, b"pw\n", TWO), (True, b"pw\n123456\nx\n", TWO), (True, b"pw\n12345\n", TWO),
    (True, b"pw\n1234567\n", TWO), (True, b"pw\n12 456\n", TWO), (True, b"pw\n12a456\n", TWO),
    (True, "pw\n١٢٣٤٥٦\n".encode(), TWO), (True, b"\n123456\n", TWO), (True, b"p\rw\n123456\n", TWO),
    (True, b"a" * 1026 + b"\n123456", "a" * 1026), (True, b"a" * 1027 + b"\n123456", TOO_LONG),
])
def test_credentials_on_standard_input(home, control, two_lines, data, outcome):
    args = ["--totp-stdin"] if two_lines else []
    control.script("POST", "/v1/login", body={"token": "t0ken"})
    result = login(home, control.url, "alice", data, *args)
    if outcome in (ONE, TWO, TOO_LONG):
        assert (result.returncode, result.stderr) == (1, error_line(outcome))
        assert control.requests == []
    else:
        assert result.returncode == 0, result.stderr
        assert control.requests[-1].json()["password"] == outcome


def test_https_with_test_ca(home, tmp_path):
    with ControlService(tls=True, cert_dir=str(tmp_path)) as service:
        service.add_user("alice", "alice-pass")
        assert login(home, service.url).stderr == error_line("control service request failed")
        home.extra_env = {"SSL_CERT_FILE": service.ca_file}
        assert login(home, service.url).stdout == b'{"username":"alice"}\n'
        assert json.loads(home.run("account", "nodes").stdout) == {"nodes": []}
        # http to the https port is a transport failure, not a reply.
        home.write_plain_profile(url=service.url.replace("https", "http"), username="alice", token="t")
        assert home.run("account", "nodes").stderr == error_line("control service request failed")


@pytest.mark.skipif(not WINDOWS, reason="Windows trusts its certificate store")
def test_https_trusts_the_windows_root_store(home, tmp_path):
    with ControlService(tls=True, cert_dir=str(tmp_path)) as service:
        service.add_user("alice", "alice-pass")
        assert login(home, service.url).stderr == error_line("control service request failed")
        subprocess.run(program.command(built("root-store"), "add", service.ca_file), check=True)
        try:
            assert login(home, service.url).stdout == b'{"username":"alice"}\n'
        finally:
            subprocess.run(program.command(built("root-store"), "remove", service.ca_file), check=True)
        assert home.run("account", "session").stderr == error_line("control service request failed")


@pytest.mark.skipif(WINDOWS, reason="under Wine every user of a prefix opens its DPAPI blobs")
def test_profile_of_another_user_cannot_be_read(home, control, tmp_path):
    assert login(home, control.url).returncode == 0
    stranger = Home(tmp_path / "stranger")
    for args in (["session"], ["logout"], ["login", "--url", control.url, "--username", "alice"]):
        result = stranger.run("account", *args, "--profile", str(home.profile), input="alice-pass\n")
        assert (result.returncode, result.stderr) == (1, error_line("cannot read account profile"))
    # Another profile is the way out.
    other = tmp_path / "other.json"
    assert stranger.run("account", "login", "--profile", str(other), "--url", control.url, "--username",
                        "alice", input="alice-pass\n").returncode == 0


@pytest.mark.parametrize("content, message", [
    (b"", "cannot read account profile"),
    (b"not json", "cannot read account profile"),
    (b'{"format":"dpapi-v1","data":"AAAA"}\n', "cannot read account profile"),
    (b'{"format":"dpapi-v1","data":"AAA"}\n', "cannot read account profile"),
    (b'{"format":"dpapi-v1","data":"AAB="}\n', "cannot read account profile"),
    (b'{"url":5}', "cannot read account profile"),
    (b'{"format":"DPAPI-V1","data":"AAAA"}\n', "sign in with account login first"),
    (b"{}", "sign in with account login first"),
])
def test_unusable_profile_files(home, content, message):
    home.profile.parent.mkdir(parents=True)
    home.profile.write_bytes(content)
    assert home.run("account", "session").stderr == error_line(message)


def test_plaintext_profile_is_used_and_sealed_on_logout(home, control):
    control.sessions["plain-token"] = "alice"
    home.write_plain_profile(url=control.url, username="alice", token="plain-token", private_key="", public_key="")
    assert json.loads(home.run("account", "session").stdout)["username"] == "alice"
    assert home.run("account", "logout").stdout == b'{"logged_out":true}\n'
    assert ENVELOPE.match(home.profile.read_bytes())
    assert "plain-token" not in control.sessions
    assert home.run("account", "session").stderr == error_line("sign in with account login first")


def test_logout_paths(home, control):
    assert home.run("account", "logout").stderr == error_line("sign in with account login first")
    home.write_plain_profile(username="alice", token="t")
    assert home.run("account", "logout").stderr == error_line("no local account profile")
    # A malformed or empty token is cleared without a call.
    for token in ("", "bad token\t"):
        home.write_plain_profile(url=control.url, username="alice", token=token)
        assert home.run("account", "logout").stdout == b'{"logged_out":true}\n'
    assert control.requests == []


def test_logout_succeeds_locally_when_the_service_is_down(home, tmp_path):
    with ControlService() as service:
        service.add_user("alice", "alice-pass")
        assert login(home, service.url).returncode == 0
    result = home.run("account", "logout")
    assert (result.returncode, result.stdout) == (0, b'{"logged_out":true}\n')
    assert home.run("account", "session").stderr == error_line("sign in with account login first")


def waiting_for_input(process):
    """Returns once the program's main thread blocks on its standard input
    (in read on descriptor 0, or in poll)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        fields = Path(f"/proc/{process.pid}/syscall").read_text().split()
        if fields[:2] == ["0", "0x0"] or fields[:1] in (["7"], ["271"]):
            return
        time.sleep(0.01)
    raise AssertionError("the program never waited for its standard input")


def start(home, *args, user=None):
    """Starts the program with standard input a pipe that stays open."""
    prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"] if user else []
    process = subprocess.Popen(prefix + home.command(*args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=home.env())
    waiting_for_input(process)
    return process


@pytest.mark.skipif(WINDOWS, reason="under Wine standard input is a host pipe, which no wait can watch")
@pytest.mark.parametrize("interrupt", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("command", [
    ["login", "--username", "alice", "--url"],
    ["login", "--username", "alice", "--totp-stdin", "--url"],
    ["create-user", "--username", "carol"],
])
def test_interrupt_while_waiting_for_credentials(signed_in, control, command, interrupt):
    profile = signed_in.profile.read_bytes()
    sent = len(control.requests)
    process = start(signed_in, "account", *command + ([control.url] if command[-1] == "--url" else []))
    try:
        process.send_signal(interrupt)
        # Input stays open: only the interrupt can end the wait.
        assert process.wait(timeout=20) == 1
        assert process.stdout.read() == b""
        assert process.stderr.read() == error_line("interrupted while reading standard input")
    finally:
        process.kill()
        process.communicate()
    assert signed_in.profile.read_bytes() == profile
    assert len(control.requests) == sent


@pytest.fixture
def reachable_folder():
    """A folder any user may enter (pytest's own are private to root)."""
    folder = Path(tempfile.mkdtemp(prefix="halvirvpn-open-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.skipif(WINDOWS, reason="core dumps and /proc are Linux's")
def test_no_core_dump_and_no_readable_memory(home, reachable_folder):
    # Run as "nobody": /proc shows the files of a process that made itself
    # undumpable as root's.
    nobody = pwd.getpwnam("nobody")
    os.chown(reachable_folder, nobody.pw_uid, nobody.pw_gid)
    process = start(home, "account", "login", "--username", "alice", "--url", "http://127.0.0.1:9",
                    "--profile", str(reachable_folder / "account.json"), user=nobody)
    try:
        limits = Path(f"/proc/{process.pid}/limits").read_text()
        assert re.search(r"^Max core file size\s+0\s+0\s+bytes", limits, re.MULTILINE), limits
        assert os.stat(f"/proc/{process.pid}/status").st_uid == 0
    finally:
        process.kill()
        process.communicate()
