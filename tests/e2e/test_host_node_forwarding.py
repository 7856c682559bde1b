"""Our `account host-node` as the exit node between real clients and an
"internet" in private network namespaces (see support/host_node_lab.py):
our own check, and a wireguard-go client with the kernel's TCP, reach
internet hosts through it; what it must not forward never leaves it; flows
end by its time rules; polls neither stall streams nor lose count of bytes.

One lab serves the module; tests run in file order and each leaves the node
with no flow of its own open. The stream-limit test comes first, while no
earlier flow can hold a slot."""

import hashlib
import os
import signal
import socket
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import dns_server  # noqa: E402
import host_node_lab  # noqa: E402
from flow_services import (TAIL_BYTES, BlobHttpServer, TcpService, UdpSink, blob, drain_then_answer,  # noqa: E402
                           echo, hold_until_closed, read_all, stream_end)
from host_node_lab import INTERNET_ADDRESS, NODE_ID, NODE_UPLINK_ADDRESS  # noqa: E402
from program import WINDOWS  # noqa: E402
from tunnel_probe import ACK, RST, SYN, TunnelProbe  # noqa: E402
from wg_lab import udp_probe  # noqa: E402

BUILD = os.environ.get("HALVIRVPN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
# A client holding k streams gets another only while more than k of the
# node's 256 are free: a lone client holds half.
LONE_CLIENT_STREAMS = 128
BIG = 64 << 20


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    with host_node_lab.module_lab(str(tmp_path_factory.mktemp("node-lab")), BUILD, poll_interval="1s") as built:
        yield built


@pytest.fixture(scope="module")
def client(lab):
    return lab.add_go_client()


def connect(lab, port, timeout=30):
    with lab.client.entered():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect((INTERNET_ADDRESS, port))
    return sock


def test_129th_stream_of_a_lone_client_is_reset_until_one_ends(lab, client):
    with TcpService(lab.internet, INTERNET_ADDRESS, 7001, hold_until_closed) as service:
        streams = []
        try:
            for _ in range(LONE_CLIENT_STREAMS):
                streams.append(connect(lab, 7001))
            service.wait_live(lambda n: n == LONE_CLIENT_STREAMS, 30, "every admitted stream reached the server")
            with pytest.raises(ConnectionRefusedError):
                streams.append(connect(lab, 7001))
            assert service.accepted == LONE_CLIENT_STREAMS

            streams.pop(0).close()
            deadline = time.monotonic() + 30
            while True:  # the slot comes back once both directions of the ended stream are done
                try:
                    streams.append(connect(lab, 7001))
                    break
                except ConnectionRefusedError:
                    assert time.monotonic() < deadline, "no stream admitted after one ended"
                    time.sleep(0.2)
            service.wait_live(lambda n: n == LONE_CLIENT_STREAMS, 30, "the new stream reached the server")
        finally:
            for stream in streams:
                stream.close()
        service.wait_live(lambda n: n == 0, 60, "closed streams ended at the server")


def test_our_check_goes_through_the_node(lab):
    result = lab.check()
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f'{{"ok":true,"egress_ip":"{NODE_UPLINK_ADDRESS}"}}\n'


def test_64_mib_each_way_intact_and_half_close_keeps_the_answer(lab, client, tmp_path):
    with BlobHttpServer(lab.internet, INTERNET_ADDRESS, 8080, BIG) as server:
        target = tmp_path / "download"
        lab.client.run(["curl", "-sS", "--max-time", "300", "-o", str(target), f"http://{INTERNET_ADDRESS}:8080/blob"],
                       timeout=320)
        with open(target, "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == server.payload_sha256

    payload = blob(BIG, b"upload")
    with TcpService(lab.internet, INTERNET_ADDRESS, 7002, drain_then_answer):
        with connect(lab, 7002, timeout=120) as sock:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
            answer = read_all(sock)
    line, _, tail = answer.partition(b"\n")
    assert line.decode() == f"{hashlib.sha256(payload).hexdigest()} {BIG}"
    assert tail == blob(TAIL_BYTES, b"tail")


def test_dns_and_udp_echo(lab, client):
    with lab.client.entered():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with sock:
        sock.settimeout(5)
        sock.sendto(dns_server.query(host_node_lab.ECHO_NAME), (INTERNET_ADDRESS, 53))
        reply, source = sock.recvfrom(4096)
    assert source == (INTERNET_ADDRESS, 53)
    assert struct.unpack("!HH", reply[:4]) == (0x4D2, 0x8500)
    assert reply.endswith(socket.inet_aton(INTERNET_ADDRESS))
    assert udp_probe(lab.client, lab.internet, INTERNET_ADDRESS, port=5202)


REFUSED = [
    ("10.1.2.3", "private"), ("172.31.255.254", "private"), ("192.168.0.1", "private"),
    ("10.77.0.1", "node gateway"), ("127.0.0.1", "loopback"), ("169.254.1.1", "link-local"),
    ("0.0.0.0", "unspecified"), ("100.64.0.1", "shared"), ("198.18.0.1", "benchmarking"),
    ("192.0.0.8", "protocol assignments"), ("192.0.2.1", "documentation"), ("203.0.113.1", "documentation"),
    # A SYN to a group address is dropped without an answer: a reset would
    # come from a group address, which no host may send from (RFC 1122).
    ("224.0.0.251", "multicast"), ("239.1.1.1", "multicast"), ("255.255.255.255", "broadcast"),
]
GROUP = {"multicast", "broadcast"}
PROBE_PORT = 4747


@pytest.fixture(scope="module")
def probe(lab, client):
    with TunnelProbe(lab.client, client.interface, client.address) as made:
        yield made


@pytest.fixture(scope="module")
def leaks(lab):
    """Packets the node namespace has sent to the probe port, TCP and UDP."""
    tcp, udp = lab.outbound_counter("tcp", PROBE_PORT), lab.outbound_counter("udp", PROBE_PORT)
    return lambda: (tcp(), udp())


def test_probe_reaches_an_open_public_port(lab, probe):
    with TcpService(lab.internet, INTERNET_ADDRESS, 7003, hold_until_closed):
        answer = probe.tcp_syn(INTERNET_ADDRESS, 7003, timeout=10)
    assert answer is not None and answer.flags & (SYN | ACK) == SYN | ACK


@pytest.mark.parametrize("destination, kind", REFUSED, ids=[f"{d}-{k}" for d, k in REFUSED])
def test_refused_destination_is_reset_and_never_dialled(lab, probe, leaks, destination, kind):
    before = leaks()
    answer = probe.tcp_syn(destination, PROBE_PORT, timeout=5)
    if kind in GROUP:
        assert answer is None
    else:
        assert answer is not None, "no reset"
        assert answer.flags & RST
    assert probe.udp(destination, PROBE_PORT, b"hello?", timeout=1) is None
    assert leaks() == before, "the node sent packets towards a refused destination"


def test_port_zero_is_reset_and_dropped(lab, probe):
    counted = lab.outbound_counter("tcp", 0), lab.outbound_counter("udp", 0)
    assert probe.udp(INTERNET_ADDRESS, 0, b"hello?", timeout=1) is None
    answer = probe.tcp_syn(INTERNET_ADDRESS, 0, timeout=5)
    assert [count() for count in counted] == [0, 0]
    assert answer is not None and answer.flags & RST


def test_closed_port_is_reset_after_the_refusal_and_silent_one_after_8_s(lab, client):
    dialled = lab.outbound_counter("tcp", 7004)
    with pytest.raises(ConnectionRefusedError):
        connect(lab, 7004)
    assert dialled() >= 1, "reset without an outbound attempt"

    silent = ["INPUT", "-p", "tcp", "--dport", "7005", "-j", "DROP"]
    lab.internet.run(["iptables", "-I", *silent])
    try:
        started = time.monotonic()
        with pytest.raises(ConnectionRefusedError):
            connect(lab, 7005, timeout=60)
        waited = time.monotonic() - started
    finally:
        lab.internet.run(["iptables", "-D", *silent])
    assert 7.5 <= waited <= 16, f"reset after {waited:.1f} s"


class PacedStream:
    """Sends 16 KiB every 50 ms for `seconds` on one stream to the echo
    service and times every arrival of echoed bytes."""

    def __init__(self, lab, port, seconds):
        self.sock = connect(lab, port)
        self.seconds = seconds
        self.sent = bytearray()
        self.received = bytearray()
        self.arrivals = []
        self.failure = None

    def run(self):
        receiver = threading.Thread(target=self._receive)
        receiver.start()
        try:
            chunk = os.urandom(16 << 10)
            end = time.monotonic() + self.seconds
            while time.monotonic() < end:
                self.sock.sendall(chunk)
                self.sent += chunk
                time.sleep(0.05)
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as error:
            self.failure = error
        finally:
            receiver.join()
            self.sock.close()

    def _receive(self):
        try:
            while chunk := self.sock.recv(1 << 20):
                self.received += chunk
                self.arrivals.append(time.monotonic())
        except OSError as error:
            self.failure = error

    def longest_gap(self):
        return max(b - a for a, b in zip(self.arrivals, self.arrivals[1:]))


class UdpIdleProbe:
    """Datagrams from one client socket to a sink that never answers, sent at
    fixed times after the first; notes from which node port each arrived.
    The gap before the last is longer than the flow's 30 s idle limit."""

    SCHEDULE = (0, 10, 20, 56)

    def __init__(self, lab, sink):
        with lab.client.entered():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sink = sink

    def run(self):
        start = time.monotonic()
        with self.sock:
            for n, at in enumerate(self.SCHEDULE):
                time.sleep(max(0.0, start + at - time.monotonic()))
                self.sock.sendto(f"datagram {n}".encode(), (INTERNET_ADDRESS, 5300))
            time.sleep(2)

    def ports(self):
        by_payload = {data.decode(): source[1] for _, source, data in self.sink.received}
        return [by_payload.get(f"datagram {n}") for n in range(len(self.SCHEDULE))]


def test_stream_across_60_polls_and_udp_flow_idle_end(lab, client):
    """The two long time rules, side by side: a busy stream keeps flowing
    while the node rebuilds its peer table every second, and a UDP flow
    whose destination never answers ends 30 s after its last datagram."""
    with TcpService(lab.internet, INTERNET_ADDRESS, 7006, echo), \
            UdpSink(lab.internet, INTERNET_ADDRESS, 5300) as sink:
        stream, udp = PacedStream(lab, 7006, seconds=60), UdpIdleProbe(lab, sink)
        polls_before = len(lab.host.events)
        threads = [threading.Thread(target=stream.run), threading.Thread(target=udp.run)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        polls = [e for e in lab.host.events[polls_before:] if e["state"] == "running"]

    assert stream.failure is None, stream.failure
    assert stream.received == stream.sent
    assert len(polls) >= 50 and all(e["peer_count"] >= 1 for e in polls)
    assert stream.longest_gap() <= 1.0, f"the stream stalled for {stream.longest_gap():.2f} s"

    ports = udp.ports()
    assert None not in ports, ports
    assert len(set(ports[:3])) == 1, f"the flow ended while in use: {ports}"
    assert ports[3] != ports[0], "the flow outlived 30 s without a datagram"


def test_events_count_the_bytes_of_each_poll(lab, client):
    """Each running event counts what the clients sent ("tx_bytes") and
    received ("rx_bytes") since the previous poll, as the client counts it,
    and the traffic report of the same poll says the same from the node's side."""
    start = lab.wait_polls()
    rx_before, tx_before = client.transfer()
    download = 16 << 20
    with BlobHttpServer(lab.internet, INTERNET_ADDRESS, 8081, download) as server:
        # Spread over several polls: a burst that fell inside one poll's
        # window between reading the counters and applying the new table
        # would be mostly uncounted, by design.
        fetched = lab.client.run(["curl", "-sS", "--max-time", "120", "--limit-rate", "4M", "-o", "/dev/null",
                                  "-w", "%{size_download}", f"http://{INTERNET_ADDRESS}:8081/blob"],
                                 timeout=150).stdout
        assert int(fetched) == download and server
    end = lab.wait_polls(count=2)
    rx_after, tx_after = client.transfer()

    events = lab.host.events[lab.host.events.index(start) + 1:lab.host.events.index(end) + 1]
    client_received, client_sent = rx_after - rx_before, tx_after - tx_before
    node_sent = sum(e["rx_bytes"] for e in events)
    node_received = sum(e["tx_bytes"] for e in events)
    # The two ends differ by what is lost between them (the node counts
    # what it sent, the client what arrived; a busy machine drops datagrams)
    # and by what crosses between a poll's reading and its new peer table,
    # which no event counts; a counter that did not start again at each poll
    # would count the module's earlier transfers too, many times this one.
    assert node_sent >= 0.8 * download
    assert 0.8 * client_received - 65536 <= node_sent <= 1.25 * client_received + 65536
    assert 0.8 * client_sent - 65536 <= node_received <= 1.25 * client_sent + 65536

    reports = lab.control.reports(NODE_ID)
    for previous, event in zip([start] + events, events):
        (report,) = [r for r in reports if previous.at < r.at < event.at]
        samples = report.body["peers"]
        assert sum(s["received_bytes"] for s in samples) == event["tx_bytes"]
        assert sum(s["sent_bytes"] for s in samples) == event["rx_bytes"]
    assert lab.control.hosted[NODE_ID].violations == []


def test_discovery_finds_the_nodes_public_address(lab, tmp_path):
    home = lab.node_home
    with host_node_lab.start_host_node(home, "--node-id", "found", "--state", str(tmp_path / "found.json"),
                                       "--listen-port", "51999", namespace=lab.node,
                                       program=lab.program) as node:
        first = node.wait_event(lambda e: True, timeout=60, what="the first event")
        node.interrupt()
        assert node.wait_exit(timeout=30) == 0
    assert first["endpoint"] == f"{NODE_UPLINK_ADDRESS}:51999"
    assert lab.control.hosted["found"].registration["endpoint"] == f"{NODE_UPLINK_ADDRESS}:51999"


def test_degraded_node_keeps_serving_its_last_clients(lab, client):
    lab.control.set_agent_outage(500)
    try:
        start = len(lab.host.events)
        lab.host.wait_event(lambda e: e["state"] == "degraded", 30, start, "a degraded event")
        assert udp_probe(lab.client, lab.internet, INTERNET_ADDRESS, port=5205)
        with TcpService(lab.internet, INTERNET_ADDRESS, 7009, echo):
            with connect(lab, 7009) as sock:
                sock.sendall(b"still there")
                assert sock.recv(64) == b"still there"
        assert all(e["state"] == "degraded" for e in lab.host.events[start:])
    finally:
        lab.control.set_agent_outage(None)
    lab.wait_polls(what="a running event after the outage")


def test_removed_client_loses_access_at_the_next_poll(lab, client):
    assert udp_probe(lab.client, lab.internet, INTERNET_ADDRESS, port=5203)
    lab.control.remove_peer(NODE_ID, client.public)
    lab.wait_polls(lambda e: e["peer_count"] == len(lab.control.hosted[NODE_ID].peers), what="the shorter table")
    assert not udp_probe(lab.client, lab.internet, INTERNET_ADDRESS, port=5204, attempts=5)
    with pytest.raises(OSError):
        connect(lab, 7007, timeout=5)


def test_stopping_the_node_ends_its_flows(lab, client):
    """Last: it stops the lab's node. With a stream open through it, SIGTERM
    (Ctrl+C for Windows, which has no such signal) still ends the node well
    within the stream's 60 s idle limit (no flow holds the exit up), and the
    stream is reset at both ends: it was cut, not finished."""
    lab.control.add_peer(NODE_ID, client.public, client.address)
    lab.wait_polls(lambda e: e["peer_count"] == len(lab.control.hosted[NODE_ID].peers), what="the client back")
    with TcpService(lab.internet, INTERNET_ADDRESS, 7008, hold_until_closed) as service:
        with connect(lab, 7008) as sock:
            service.wait_live(lambda n: n == 1, 30, "the stream reached the server")
            lab.host.interrupt(signal.SIGINT if WINDOWS else signal.SIGTERM)
            assert lab.host.wait_exit(timeout=30) == 0
            (server_end,) = service.wait_ends(1, 30, "the node's outbound connection ended with it")
            client_end = stream_end(sock)
    assert lab.host.events[-1]["state"] == "stopped"
    assert isinstance(server_end, ConnectionResetError), f"the server saw {server_end!r}"
    assert client_end == "reset"
