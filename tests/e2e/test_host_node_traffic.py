"""Our `account host-node` under the traffic of real clients (wireguard-go
with the kernel's TCP, see support/host_node_lab.py): how streams and UDP
flows end (time rules, resets passed on both ways, half-close kept), which
destinations on the node's own host it refuses, how two clients share its
flow slots, and what removing a client does to its flows.

One lab serves the module, with clients A and B; tests run in file order.
Each leaves no stream open; UDP flows outlive a test by their idle time, so
the test that makes A hold its whole UDP share comes just before the one that
removes A, which ends them."""

import contextlib
import hashlib
import os
import selectors
import socket
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import dns_server  # noqa: E402
import host_node_lab  # noqa: E402
from flow_services import (TcpService, UdpEcho, UdpSink, drain_then_answer, echo, hold_until_closed,  # noqa: E402
                           read_all, stream_end)
from host_node_lab import INTERNET_ADDRESS, NODE_ADDRESS, NODE_ID, NODE_UPLINK_ADDRESS  # noqa: E402
from program import WINDOWS  # noqa: E402
from tunnel_probe import RST, SYN, TunnelProbe  # noqa: E402

BUILD = os.environ.get("HALVIRVPN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
POLL_INTERVAL = 1.0
# A client holding k slots of a protocol gets another only while more than k
# of the node's 256 are free.
SHARE_ALONE = 128
STREAM_IDLE_LIMIT = 60


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    with host_node_lab.module_lab(str(tmp_path_factory.mktemp("traffic-lab")), BUILD, poll_interval="1s") as built:
        yield built


@pytest.fixture(scope="module")
def clients(lab):
    return lab.add_go_client(), lab.add_go_client()


def side_by_side(**scenarios):
    """Runs each scenario in a thread of its own; fails with every failure."""
    failures = {}

    def run(name, scenario):
        try:
            scenario()
        except BaseException as error:
            failures[name] = error

    threads = [threading.Thread(target=run, args=item) for item in scenarios.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, "\n".join(f"{name}: {error!r}" for name, error in failures.items())


def abort(sock):
    """Closes with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def hold_streams(client, port, most=300):
    """Opens streams from client until one is reset; returns the admitted."""
    streams = []
    try:
        while len(streams) < most:
            streams.append(client.tcp(port))
    except ConnectionRefusedError:
        return streams
    except BaseException:
        close_all(streams)
        raise
    return streams


def close_all(socks):
    for sock in socks:
        sock.close()


def ask(sock, payload, destination, timeout):
    """Sends one datagram; the answer, or None after timeout."""
    sock.settimeout(timeout)
    sock.sendto(payload, destination)
    try:
        return sock.recv(4096)
    except socket.timeout:
        return None


# -- destinations on the node's own host

NODE_SELF = [(NODE_UPLINK_ADDRESS, "uplink"), (NODE_ADDRESS, "endpoint")]
SELF_TCP, SELF_UDP = 7200, 5400


@pytest.fixture
def services_on_the_node(lab):
    """A TCP and a UDP service on every address of the node namespace that
    only the node host itself can reach (from outside, their ports are
    dropped), and the same services on the internet host."""
    rules = [["INPUT", "!", "-i", "lo", "-p", protocol, "--dport", str(port), "-j", "DROP"]
             for protocol, port in (("tcp", SELF_TCP), ("udp", SELF_UDP))]
    with contextlib.ExitStack() as stack:
        node_tcp = stack.enter_context(TcpService(lab.node, "0.0.0.0", SELF_TCP, hold_until_closed))
        node_udp = stack.enter_context(UdpEcho(lab.node, "0.0.0.0", SELF_UDP))
        stack.enter_context(TcpService(lab.internet, INTERNET_ADDRESS, SELF_TCP, hold_until_closed))
        stack.enter_context(UdpEcho(lab.internet, INTERNET_ADDRESS, SELF_UDP))
        for rule in rules:
            lab.node.run(["iptables", "-I", *rule])
            stack.callback(lab.node.run, ["iptables", "-D", *rule], check=False)
        yield node_tcp, node_udp


def test_the_node_hosts_own_addresses_are_refused(lab, clients, services_on_the_node):
    client = clients[0]
    node_tcp, node_udp = services_on_the_node
    dialled = lab.outbound_counter("tcp", SELF_TCP), lab.outbound_counter("udp", SELF_UDP)
    with TunnelProbe(lab.client, client.interface, client.address) as probe:
        for address, kind in NODE_SELF:
            answer = probe.tcp_syn(address, SELF_TCP, timeout=5)
            assert answer is not None, f"no answer to a SYN to the {kind} address"
            assert answer.flags & (RST | SYN) == RST, f"the {kind} address was not reset: flags {answer.flags:#x}"
            assert probe.udp(address, SELF_UDP, b"hello?", timeout=1) is None, f"the {kind} address answered UDP"
    assert [count() for count in dialled] == [0, 0], "the node sent packets towards its own addresses"
    assert (node_tcp.accepted, node_udp.received) == (0, [])

    # Not vacuous: the same services answer on the internet host through the
    # node, and on the node's addresses from the node host itself.
    with client.tcp(SELF_TCP, timeout=10), client.udp() as sock:
        assert ask(sock, b"hello?", (INTERNET_ADDRESS, SELF_UDP), timeout=5) == b"hello?"
    for address, _ in NODE_SELF:
        with lab.node.entered():
            socket.create_connection((address, SELF_TCP), timeout=5).close()
            local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with local:
            assert ask(local, b"local", (address, SELF_UDP), timeout=5) == b"local"


# -- how streams end


def greet_then_count(counted):
    """A handler that says hello, half-closes, then counts what it reads to
    the end of the stream into counted."""
    def handle(conn):
        conn.sendall(b"greeting")
        conn.shutdown(socket.SHUT_WR)
        counted.append(len(read_all(conn)))
    return handle


def reset_after_reply(conn):
    """Sends a little, waits for the client's reply, then resets."""
    conn.sendall(b"partial")
    conn.recv(16)
    abort(conn)


def test_resets_pass_both_ways_and_half_close_keeps_the_other_direction(lab, clients):
    client = clients[0]
    counted = []
    payload = os.urandom(256 << 10)
    with TcpService(lab.internet, INTERNET_ADDRESS, 7110, greet_then_count(counted)) as service:
        with client.tcp(7110, timeout=10) as sock:
            assert read_all(sock) == b"greeting"
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
            (end,) = service.wait_ends(1, 10, "the half-closed stream")
    assert end is None and counted == [len(payload)], "the server's FIN did not leave the client's direction open"

    with TcpService(lab.internet, INTERNET_ADDRESS, 7111, reset_after_reply):
        with client.tcp(7111, timeout=10) as sock:
            assert sock.recv(16) == b"partial"
            sock.sendall(b"ok")
            # Under Wine the node's non-blocking receive reads a server's reset
            # as an end of stream (its poll sees the reset first); a known gap
            # of the Windows build under Wine, shown on Linux only.
            expected = ("reset", "clean end") if WINDOWS else ("reset",)
            assert stream_end(sock) in expected, "the server's reset did not reach the client as one"

    with TcpService(lab.internet, INTERNET_ADDRESS, 7112, echo) as service:
        sock = client.tcp(7112, timeout=10)
        sock.sendall(b"hello")
        assert sock.recv(16) == b"hello"
        abort(sock)
        (end,) = service.wait_ends(1, 10, "the stream the client reset")
    assert isinstance(end, ConnectionResetError), f"the client's reset reached the server as {end!r}"


def test_udp_relays_an_empty_datagram(lab, clients):
    with UdpEcho(lab.internet, INTERNET_ADDRESS, 5310), clients[0].udp() as sock:
        assert ask(sock, b"first", (INTERNET_ADDRESS, 5310), timeout=5) == b"first"
        assert ask(sock, b"", (INTERNET_ADDRESS, 5310), timeout=5) == b"", "no empty datagram came back"


# -- sharing the slots


def test_a_client_holds_half_the_streams_and_the_other_gets_in_at_once(lab, clients):
    a, b = clients
    with TcpService(lab.internet, INTERNET_ADDRESS, 7120, echo) as service:
        held = hold_streams(a, 7120)
        try:
            assert len(held) == SHARE_ALONE, f"a lone client held {len(held)} streams"
            service.wait_live(lambda n: n == SHARE_ALONE, 30, "A's streams reached the server")
            started = time.monotonic()
            with b.tcp(7120, timeout=5) as other:
                assert time.monotonic() - started < 2, "B's stream waited"
                other.sendall(b"b")
                assert other.recv(1) == b"b"
            for sock in held[::40]:
                sock.sendall(b"a")
                assert sock.recv(1) == b"a"
        finally:
            close_all(held)
        service.wait_live(lambda n: n == 0, 60, "closed streams ended at the server")


# -- the time rules, side by side

LONG = 90                 # seconds of one-way data, half again the stream idle limit
PACE, CHUNK = 0.1, 40 << 10   # about 400 KiB/s
PUSHES = 45               # datagrams, one a second, half again the UDP idle limit


def paced_send(sock, seconds, digest):
    """Sends CHUNK every PACE for `seconds`; returns the byte count."""
    start, sent = time.monotonic(), 0
    while time.monotonic() - start < seconds:
        data = os.urandom(CHUNK)
        sock.sendall(data)
        digest.update(data)
        sent += len(data)
        time.sleep(max(0.0, start + sent // CHUNK * PACE - time.monotonic()))
    return sent


def test_one_way_streams_and_udp_flows_outlive_the_idle_limits(lab, clients):
    """Each direction carries data or the other does: nothing here may end
    for idleness, while a stream silent both ways is reset at 60 s."""
    client = clients[0]
    served = {}

    def serve_download(conn):
        conn.recv(64)
        digest = hashlib.sha256()
        paced_send(conn, LONG, digest)
        served["download"] = digest.hexdigest()

    with contextlib.ExitStack() as stack:
        stack.enter_context(TcpService(lab.internet, INTERNET_ADDRESS, 7130, serve_download))
        stack.enter_context(TcpService(lab.internet, INTERNET_ADDRESS, 7131, drain_then_answer))
        idle = stack.enter_context(TcpService(lab.internet, INTERNET_ADDRESS, 7132, hold_until_closed))
        pusher = stack.enter_context(UdpSink(lab.internet, INTERNET_ADDRESS, 5330))
        sink = stack.enter_context(UdpSink(lab.internet, INTERNET_ADDRESS, 5331))

        def download():
            with client.tcp(7130) as sock:
                sock.sendall(b"GET\n")
                digest, got, started = hashlib.sha256(), 0, time.monotonic()
                while chunk := sock.recv(1 << 16):
                    digest.update(chunk)
                    got += len(chunk)
            assert "download" in served and digest.hexdigest() == served["download"], \
                f"{got} bytes arrived; the stream ended cleanly after {time.monotonic() - started:.0f} s"

        def upload():
            digest, started = hashlib.sha256(), time.monotonic()
            with client.tcp(7131) as sock:
                try:
                    sent = paced_send(sock, LONG, digest)
                except OSError as error:
                    raise AssertionError(f"cut after {time.monotonic() - started:.0f} s: {error!r}") from error
                sock.shutdown(socket.SHUT_WR)
                line = read_all(sock).partition(b"\n")[0]
            assert line.decode() == f"{digest.hexdigest()} {sent}"

        def silent_stream():
            with client.tcp(7132, timeout=LONG + 60) as sock:
                started = time.monotonic()
                end = stream_end(sock)
                after = time.monotonic() - started
            (server_end,) = idle.wait_ends(1, 10, "the idle stream's server")
            assert end == "reset", f"ended by a {end} after {after:.0f} s"
            assert STREAM_IDLE_LIMIT - 3 <= after <= STREAM_IDLE_LIMIT + 20, f"reset after {after:.0f} s"
            assert isinstance(server_end, ConnectionResetError), f"the server saw {server_end!r}"

        def udp_pushed():
            with client.udp() as sock:
                sock.sendto(b"push to me", (INTERNET_ADDRESS, 5330))
                deadline = time.monotonic() + 10
                while not pusher.received:
                    assert time.monotonic() < deadline, "the request never arrived"
                    time.sleep(0.05)
                source, start = pusher.received[0][1], time.monotonic()
                sock.settimeout(10)
                got = set()
                for n in range(PUSHES):
                    time.sleep(max(0.0, start + n - time.monotonic()))
                    pusher.sock.sendto(f"push {n}".encode(), source)
                with contextlib.suppress(socket.timeout):
                    while len(got) < PUSHES:
                        got.add(sock.recv(64).decode())
            assert len(got) == PUSHES, f"{len(got)} of {PUSHES} pushed datagrams arrived"

        def udp_to_silent_sink():
            with client.udp() as sock:
                start = time.monotonic()
                for n in range(PUSHES + 1):
                    time.sleep(max(0.0, start + n - time.monotonic()))
                    sock.sendto(f"beat {n}".encode(), (INTERNET_ADDRESS, 5331))
            deadline = time.monotonic() + 5
            while len(sink.received) < PUSHES + 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            ports = sorted({source[1] for _, source, _ in sink.received})
            assert len(sink.received) == PUSHES + 1, f"{len(sink.received)} of {PUSHES + 1} arrived"
            assert len(ports) == 1, f"the flow was made again: node ports {ports}"

        side_by_side(download=download, upload=upload, silent_stream=silent_stream, udp_pushed=udp_pushed,
                     udp_to_silent_sink=udp_to_silent_sink)


# -- name lookups, each from a new port

LOOKUPS_PER_SECOND = 20


def lookups(client, seconds, answer_within=5.0):
    """LOOKUPS_PER_SECOND queries a second for `seconds` from client, each
    from a new socket; returns (queries sent, descriptions of the unanswered)."""
    selector = selectors.DefaultSelector()
    pending = {}  # socket -> (query id, deadline)
    unanswered, sent = [], 0
    start = time.monotonic()
    end = start + seconds
    try:
        while (now := time.monotonic()) < end or pending:
            due = start + sent / LOOKUPS_PER_SECOND
            if now < end and now >= due:
                sock = client.udp()
                sock.setblocking(False)
                sock.sendto(dns_server.query(host_node_lab.ECHO_NAME, sent & 0xFFFF), (INTERNET_ADDRESS, 53))
                pending[sock] = (sent & 0xFFFF, now + answer_within)
                selector.register(sock, selectors.EVENT_READ)
                sent += 1
                continue
            wake = min([d for _, d in pending.values()] + ([due] if now < end else []))
            for key, _ in selector.select(max(0.0, wake - now)):
                sock = key.fileobj
                reply = sock.recv(4096)
                if struct.unpack("!H", reply[:2])[0] == pending[sock][0]:
                    selector.unregister(sock)
                    del pending[sock]
                    sock.close()
            now = time.monotonic()
            for sock, (ident, deadline) in list(pending.items()):
                if now >= deadline:
                    unanswered.append(f"query {ident} sent at {deadline - answer_within - start:.1f} s")
                    selector.unregister(sock)
                    del pending[sock]
                    sock.close()
    finally:
        for sock in pending:
            sock.close()
        selector.close()
    return sent, unanswered


def test_dns_lookups_from_new_ports_all_answered_alone_and_beside_another(lab, clients):
    a, b = clients
    outcomes = {}

    def look_up(name, client, delay, seconds):
        time.sleep(delay)
        outcomes[name] = lookups(client, seconds)

    side_by_side(a=lambda: look_up("a", a, 0, 120), b=lambda: look_up("b", b, 60, 60))
    for name, seconds in (("a", 120), ("b", 60)):
        sent, unanswered = outcomes[name]
        assert sent >= 0.9 * LOOKUPS_PER_SECOND * seconds
        assert not unanswered, f"client {name}: {len(unanswered)} of {sent} unanswered, first {unanswered[:3]}"


def test_a_client_holds_half_the_udp_flows_and_the_other_is_served_every_time(lab, clients):
    """Last but one: A's flows outlive it, until the next test removes A."""
    a, b = clients
    echo_at = (INTERNET_ADDRESS, 5340)
    with UdpEcho(lab.internet, *echo_at), contextlib.ExitStack() as stack:
        flows = [stack.enter_context(a.udp()) for _ in range(300)]
        answered, stop = set(), threading.Event()

        def keep_a_busy():
            selector = selectors.DefaultSelector()
            for n, sock in enumerate(flows):
                sock.setblocking(False)
                selector.register(sock, selectors.EVENT_READ, n)
            with selector:
                while not stop.is_set():
                    for sock in flows:
                        sock.sendto(b"a", echo_at)
                    round_end = time.monotonic() + 3
                    while (left := round_end - time.monotonic()) > 0:
                        for key, _ in selector.select(left):
                            key.fileobj.recv(64)
                            answered.add(key.data)

        def serve_b():
            time.sleep(7)  # two rounds of A's: long enough for A to take its share
            failures = []
            for n in range(12):
                with b.udp() as sock:
                    reply = ask(sock, dns_server.query(host_node_lab.ECHO_NAME, n), (INTERNET_ADDRESS, 53), 3)
                    if reply is None or reply[:2] != struct.pack("!H", n):
                        failures.append(f"lookup {n}")
                with b.udp() as sock:
                    if ask(sock, b"b", echo_at, 3) != b"b":
                        failures.append(f"echo {n}")
                time.sleep(0.5)
            stop.set()
            assert not failures, f"B was not served beside A: {failures}"

        side_by_side(a=keep_a_busy, b=serve_b)
    assert len(answered) == SHARE_ALONE, f"A held {len(answered)} UDP flows"


# -- removing a client


def test_removed_client_is_reset_at_once_and_its_slots_serve_the_other(lab, clients):
    """A holds its share of streams (and, from the test before, of UDP
    flows); removing it resets its streams both ways at the poll, and B then
    gets a full share as if A had never been there."""
    a, b = clients
    with TcpService(lab.internet, INTERNET_ADDRESS, 7150, hold_until_closed) as service:
        held = hold_streams(a, 7150)
        taken = []
        try:
            assert len(held) == SHARE_ALONE, f"A held {len(held)} streams"
            service.wait_live(lambda n: n == SHARE_ALONE, 30, "A's streams reached the server")
            ends = {}  # socket -> (how it ended, when)

            def watch_a():
                deadline = time.monotonic() + 30
                with selectors.DefaultSelector() as selector:
                    for sock in held:
                        selector.register(sock, selectors.EVENT_READ)
                    while len(ends) < len(held) and time.monotonic() < deadline:
                        for key, _ in selector.select(1):
                            ends[key.fileobj] = (stream_end(key.fileobj), time.monotonic())
                            selector.unregister(key.fileobj)

            watcher = threading.Thread(target=watch_a)
            watcher.start()
            start = len(lab.host.events)
            lab.control.remove_peer(NODE_ID, a.public)
            wanted = len(lab.control.hosted[NODE_ID].peers)
            shorter = lab.host.wait_event(lambda e: e["state"] == "running" and e["peer_count"] == wanted, 30, start,
                                          "the shorter table").at
            watcher.join()
            kinds = sorted({kind for kind, _ in ends.values()})
            assert len(ends) == SHARE_ALONE and kinds == ["reset"], f"A's streams ended by {kinds}, {len(ends)} of them"
            last = max(at for _, at in ends.values())
            assert last <= shorter + POLL_INTERVAL + 1, f"the last reset came {last - shorter:.1f} s after the poll"
            server_ends = service.wait_ends(SHARE_ALONE, 10, "A's outbound streams")
            assert all(isinstance(e, ConnectionResetError) for e in server_ends), \
                f"the server saw {sorted({repr(e) for e in server_ends})}"

            # Were A's slots still held, B would get only 64.
            taken = hold_streams(b, 7150)
            assert len(taken) == SHARE_ALONE, f"B got {len(taken)} streams right after A went"
        finally:
            close_all(held + taken)
        service.wait_live(lambda n: n == 0, 60, "closed streams ended at the server")

    lab.control.add_peer(NODE_ID, a.public, a.address)
    lab.wait_polls(lambda e: e["peer_count"] == len(lab.control.hosted[NODE_ID].peers), what="A back")
