"""A running node and its control service: status events, traffic reports and
their numbering, revoked credentials, and outages up to the fail-closed end
of the grace period. The node runs on this machine's network with the
stand-in control service on loopback; clients are keys listed at the control
service, so the node has peers (and reports them) without any traffic."""

import signal
import subprocess
import time

import pytest

from account_cli import Home, error_line
from control_service import ControlService
from node_process import NO_WAY_OUT, event_line, free_udp_port, start_host_node

NODE_ID = "edge-1"
GRACE_SECONDS = 120


@pytest.fixture(autouse=True)
def no_way_out(home):
    home.extra_env.update(NO_WAY_OUT)


def wg_public_key():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    return subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()


def start(home, control=None, poll="1s", listen_port=None):
    """The node, started with a one-second poll; waits for its registration."""
    port = listen_port or free_udp_port()
    node = start_host_node(home, "--node-id", NODE_ID, "--name", "edge <1>", "--endpoint", f"198.51.100.7:{port}",
                           "--poll-interval", poll)
    node.port = port
    if control is not None:
        try:
            control.wait_until(lambda: NODE_ID in control.hosted, timeout=30, what="the registration")
        except BaseException:
            node.close()
            raise
    return node


def shown(node):
    return NODE_ID, "edge <1>", f"198.51.100.7:{node.port}", node.port, "10.244.0.0/24"


def accepted(control):
    return control.hosted[NODE_ID].accepted_reports()


# -- the grace period runs beside the other tests: it is long and needs nothing of theirs

class GraceRun:
    """A node whose control service stops answering right after its first
    successful poll."""

    def __init__(self, root):
        self.control = ControlService().start()
        self.node = None
        try:
            home = Home(root)
            home.extra_env.update(NO_WAY_OUT)
            self.control.add_user("alice", "alice-pass", admin=True)
            login = home.run("account", "login", "--url", self.control.url, "--username", "alice",
                             input="alice-pass\n")
            assert login.returncode == 0, login.stderr
            self.node = start(home, poll="2s")
            self.running = self.node.wait_state("running")
            self.control.set_agent_outage("drop")
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.node:
            self.node.close()
        self.control.stop()


@pytest.fixture(scope="module", autouse=True)
def grace_run(tmp_path_factory):
    """Started before the module's first test; a failure to start belongs to
    the grace test alone."""
    run, failure = None, None
    try:
        run = GraceRun(tmp_path_factory.mktemp("grace"))
    except Exception as error:  # noqa: BLE001 - reported by the test that needs the run
        failure = error
    try:
        yield run or failure
    finally:
        if run:
            run.close()


# -- tests

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_events_from_start_to_interrupt(signed_in, control, sig):
    with start(signed_in, control) as node:
        node.wait_event(lambda e: e.get("state") == "running" and "message" not in e.data, timeout=30,
                        what="a second running event")
        node.interrupt(sig)
        status = node.wait_exit(timeout=30)
    lines = [e.line for e in node.events]
    assert lines[0] == event_line("running", *shown(node), message="node host active")
    assert set(lines[1:-1]) == {event_line("running", *shown(node))}
    assert lines[-1] == event_line("stopped", *shown(node), message="node host stopped")
    assert (status, node.stderr) == (0, "")


PSK_ZERO = "A" * 43 + "="


@pytest.mark.parametrize("answer, message", [
    (dict(status=500, body={"error": "down"}), "control service returned HTTP 500"),
    (dict(status=302, body=b"", headers={"Location": "/v1/agent/peers"}), "control service returned HTTP 302"),
    (dict(status=200, body=b"{not json"), "invalid agent JSON"),
    (dict(status=200, body=b"x" * ((1 << 20) + 1)), "invalid agent response"),
    (dict(status=200, body={"peers": []}), "control service returned an invalid preshared key"),
    (dict(status=200, body={"preshared_key": PSK_ZERO, "peers": []}),
     "control service returned an invalid preshared key"),
    (dict(status=200, body={"preshared_key": "AQ" + "A" * 40 + "B=", "peers": []}),
     "control service returned an invalid preshared key"),
], ids=["500", "redirect", "not-json", "over-1MiB", "no-psk", "zero-psk", "pad-bits-psk"])
def test_failed_poll_is_degraded_and_the_next_runs(signed_in, control, answer, message):
    control.script("GET", "/v1/agent/peers", **answer, times=2)
    with start(signed_in, control) as node:
        recovered = node.wait_event(lambda e: e.get("state") == "running", timeout=30, what="recovery")
        node.interrupt()
        assert node.wait_exit(timeout=30) == 0
    degraded = event_line("degraded", *shown(node), message=message)
    assert [e.line for e in node.events[:3]] == [degraded, degraded, recovered.line]
    assert "message" not in recovered.data


def test_only_usable_clients_enter_the_peer_table(signed_in, control):
    with start(signed_in, control) as node:
        for address in ("10.244.0.1", "10.244.1.2", "::ffff:10.244.0.3", "10.244.0.300", " 10.244.0.4", ""):
            control.add_peer(NODE_ID, wg_public_key(), address)  # gateway, outside, not plain IPv4, not addresses
        for key in ("not a key", "A" * 43 + "=", wg_public_key()[:-1]):
            control.add_peer(NODE_ID, key, "10.244.0.9")
        control.add_peer(NODE_ID, wg_public_key(), "10.244.0.2")
        control.add_peer(NODE_ID, wg_public_key(), "10.244.0.254")
        # The second poll from here has surely seen every client.
        polled = node.wait_state("running", start=len(node.events))
        later = node.wait_state("running", start=node.events.index(polled) + 1)
        node.interrupt()
        assert node.wait_exit(timeout=30) == 0
    assert later["peer_count"] == 2


@pytest.mark.parametrize("route, status, message", [
    ("peers", 401, "control service revoked node credentials"),
    ("peers", 403, "control service revoked node credentials"),
    ("traffic", 401, "control service rejected node credentials"),
    ("traffic", 403, "control service rejected node credentials"),
])
def test_revoked_credentials_end_the_node(signed_in, control, route, status, message):
    with start(signed_in, control) as node:
        control.add_peer(NODE_ID, wg_public_key())
        node.wait_event(lambda e: e.get("peer_count") == 1, timeout=30, what="the client in the peer table")
        control.revoke(NODE_ID, status, route)
        exit_status = node.wait_exit(timeout=30)
    assert (exit_status, node.stderr) == (1, error_line(message).decode())
    assert all(e["state"] == "running" for e in node.events)
    if route == "traffic":
        assert control.reports(NODE_ID)[-1].status == status


def test_revoked_at_the_first_poll_no_event(signed_in, control):
    control.script("GET", "/v1/agent/peers", status=403)
    with start(signed_in, control) as node:
        exit_status = node.wait_exit(timeout=30)
    assert (exit_status, node.stderr) == (1, "halvirvpn: control service revoked node credentials\n")
    assert node.events == []


def test_node_without_clients_sends_no_report(signed_in, control):
    with start(signed_in, control) as node:
        node.wait_event(lambda e: sum(x.get("state") == "running" for x in node.events) >= 4, timeout=30,
                        what="four polls")
        node.interrupt()
        assert node.wait_exit(timeout=30) == 0
    assert control.requests_to("POST", "/v1/agent/traffic") == []


def test_report_numbering_across_failures_409_and_restart(signed_in, control):
    client = wg_public_key()
    with start(signed_in, control) as node:
        port = node.port
        control.add_peer(NODE_ID, client)
        control.wait_until(lambda: len(accepted(control)) >= 2, timeout=30, what="two accepted reports")
        control.script("POST", "/v1/agent/traffic", status=500)
        control.wait_until(lambda: len(accepted(control)) >= 3, timeout=30, what="a report after the failure")
        control.script("POST", "/v1/agent/traffic", status=409)
        control.wait_until(lambda: len(accepted(control)) >= 5, timeout=30, what="two reports after the 409")
        # A poll saves an accepted report's sequence before it asks for the
        # peers; an interrupt before that cuts the poll short, leaves the saved
        # sequence one behind and makes the restart's report a 409.
        asked = len(control.requests_to("GET", "/v1/agent/peers"))
        control.wait_until(lambda: len(control.requests_to("GET", "/v1/agent/peers")) > asked, timeout=30,
                           what="the poll's peer request")
        node.interrupt()
        assert node.wait_exit(timeout=30) == 0
    control.remove_peer(NODE_ID, client)
    before = len(accepted(control))
    with start(signed_in, listen_port=port) as resumed:
        control.wait_until(lambda: len(accepted(control)) > before, timeout=30, what="a report after the restart")
        resumed.interrupt()
        assert resumed.wait_exit(timeout=30) == 0

    reports = [(r.body["generation"], r.body["sequence"], r.status) for r in control.reports(NODE_ID)]
    first, second = reports[0][0], reports[-1][0]
    assert first != second
    assert reports[:6] == [(first, 1, 204), (first, 2, 204), (first, 3, 500), (first, 3, 204), (first, 4, 409),
                           (second, 1, 204)], reports
    assert reports[6:] == [(second, n, 204) for n in range(2, 2 + len(reports) - 6)], reports
    before_restart = [r for r in control.reports(NODE_ID) if r.status == 204][-2].body
    after_restart = control.reports(NODE_ID)[-1].body
    assert after_restart["sequence"] == before_restart["sequence"] + 1
    assert after_restart["peers"] == []
    assert {p["public_key"] for p in before_restart["peers"]} == {client}
    assert control.hosted[NODE_ID].violations == []


def test_interrupt_cuts_a_hanging_poll_short(signed_in, control):
    with start(signed_in, control) as node:
        node.wait_state("running")
        control.set_agent_outage("hang")
        asked = len(control.requests_to("GET", "/v1/agent/peers"))
        control.wait_until(lambda: len(control.requests_to("GET", "/v1/agent/peers")) > asked, timeout=30,
                           what="a poll during the outage")
        node.interrupt()
        # The agent's own limit is 10 s; an interrupt must not wait for it.
        exit_status = node.wait_exit(timeout=8)
    assert (exit_status, node.stderr) == (0, "")
    assert node.events[-1].line == event_line("stopped", *shown(node), message="node host stopped")


def test_unreachable_control_service_fails_closed_after_the_grace_period(grace_run):
    if isinstance(grace_run, Exception):
        raise grace_run
    node = grace_run.node
    exit_status = node.wait_exit(timeout=GRACE_SECONDS + 60)
    ended = time.monotonic()
    assert (exit_status, node.stderr) == (
        1, "halvirvpn: control service unreachable past grace period; fail-closed\n")
    after = node.events[node.events.index(grace_run.running) + 1:]
    assert len(after) >= 2 and {e["state"] for e in after} == {"degraded"}
    assert all(e["message"] and e["peer_count"] == 0 for e in after)
    # The grace period counts from the last successful poll, which came just before its event.
    elapsed = ended - grace_run.running.at
    assert GRACE_SECONDS - 0.5 < elapsed < GRACE_SECONDS + 20, elapsed
    assert after[-1].at - grace_run.running.at <= GRACE_SECONDS + 0.5
