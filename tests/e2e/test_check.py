"""`account check` end to end: a real wireguard-go node with forwarding and NAT,
an HTTPS echo service and a DNS server, all in private network namespaces."""

import json
import os
import subprocess
import sys
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import check_lab  # noqa: E402
import netns  # noqa: E402

from program import BUILD_DIR as BUILD, built, interrupt  # noqa: E402

PROGRAM = str(built("halvirvpn"))
ECHO_IP_URL = f"https://{check_lab.INTERNET_ADDRESS}/ip"
NODE_EGRESS = check_lab.NODE_PUBLIC_ADDRESS


def say(body):
    """An echo URL whose reply body is `body`."""
    return f"https://{check_lab.ECHO_NAME}/say?b={urllib.parse.quote(body)}"


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    netns.require_namespaces()
    workdir = tmp_path_factory.mktemp("check-lab")
    with check_lab.CheckLab(str(workdir), check_lab.second_echo_host(BUILD)) as made:
        ours = {ns.name for ns in made.lab.namespaces}
        yield made
    left = set(subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split())
    assert not ours & left, "a namespace was left behind"
    assert not os.path.exists(f"/var/run/wireguard/{made.interface}.sock"), "the node was left running"


def account(lab, tmp_path, **kwargs):
    return lab.signed_in_account(PROGRAM, str(tmp_path / "home"), **kwargs)


def assert_ok(result, egress=NODE_EGRESS):
    assert result.returncode == 0, result.stderr
    assert result.stdout == json.dumps({"ok": True, "egress_ip": egress}, separators=(",", ":")) + "\n"
    assert result.stderr == ""


def assert_fails(result, message):
    assert result.returncode == 1
    assert result.stderr == f"halvirvpn: {message}\n"
    assert result.stdout == ""


@pytest.mark.parametrize("probe_url", [ECHO_IP_URL, f"https://{check_lab.ECHO_NAME}/ip"], ids=["ipv4", "dns-name"])
@pytest.mark.parametrize("preshared", [False, True], ids=["no-psk", "psk"])
def test_check_reports_the_node_egress_address(lab, tmp_path, probe_url, preshared):
    assert_ok(account(lab, tmp_path, probe_url=probe_url, preshared=preshared).check())


def test_second_echo_service_reply_is_parsed(lab, tmp_path):
    url = f"https://{check_lab.second_echo_host(BUILD)}/"
    assert_ok(account(lab, tmp_path, probe_url=url).check())


@pytest.mark.parametrize("probe_url, message", [
    (f"https://{check_lab.ECHO_NAME}/status/302", "egress check returned an unexpected HTTP status"),
    (say(NODE_EGRESS + " " * 56), "egress check response is too large"),
    (say("10.0.0.1"), "egress check did not return a public IPv4 address"),
    (say("127.0.0.1"), "egress check did not return a public IPv4 address"),
    ("https://unknown.test/ip", "egress check request failed"),
], ids=["redirect", "oversized", "private", "loopback", "unresolvable"])
def test_bad_echo_replies_fail_with_their_message(lab, tmp_path, probe_url, message):
    assert_fails(account(lab, tmp_path, probe_url=probe_url).check(), message)


def test_invalid_config_fails_before_any_tunnel(lab, tmp_path):
    session = account(lab, tmp_path, probe_url=ECHO_IP_URL, endpoint=f"{check_lab.NODE_ADDRESS}:0")
    assert_fails(session.check(), "endpoint must be an IPv4 address and UDP port")


def test_silent_node_times_out_after_the_check_deadline(lab, tmp_path):
    session = account(lab, tmp_path, probe_url=ECHO_IP_URL, admit=False)
    start = time.monotonic()
    result = session.check()
    elapsed = time.monotonic() - start
    assert_fails(result, "check timed out")
    # The one 12-second deadline covers setup and probe; it must not be cut short.
    assert elapsed >= 11, f"gave up after {elapsed:.1f} s"


def test_interrupt_cancels_the_check(lab, tmp_path):
    session = account(lab, tmp_path, probe_url=ECHO_IP_URL, admit=False)
    process = session.start_check()
    try:
        session.wait_for_tunnel(process)
        interrupt(process)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 1
    assert stderr == "halvirvpn: check canceled\n"
    assert stdout == ""
