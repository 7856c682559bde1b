"""The kernel's TCP and ours on either end of a TUN device: connections to
arbitrary addresses reach our forwarder, our dial reaches kernel servers,
and half-close, resets and refused connections behave as the kernel expects."""

import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402
from netns import Lab, require_namespaces  # noqa: E402
from netstack_tun import KERNEL_ADDRESS, TunStack, kernel_socket, pattern, pattern_sha256  # noqa: E402

TIMEOUT = 60
SIZE = 2 << 20


@pytest.fixture
def lab():
    require_namespaces()
    with Lab() as lab:
        yield lab, lab.namespace("k")


def read_all(sock):
    data = bytearray()
    while chunk := sock.recv(1 << 16):
        data += chunk
    return bytes(data)


def echo_round_trip(ns, address, payload):
    with kernel_socket(ns, TIMEOUT) as sock:
        sock.connect(address)
        result = {}
        reader = threading.Thread(target=lambda: result.update(back=read_all(sock)))
        reader.start()
        sock.sendall(payload)
        sock.shutdown(socket.SHUT_WR)
        reader.join(TIMEOUT)
        return result.get("back")


@pytest.mark.parametrize("options", [[], ["--no-sack"]], ids=["sack", "no-sack"])
def test_kernel_clients_reach_forwarder_at_any_address(lab, options):
    lab, ns = lab
    stack = TunStack(lab, ns, ["serve-echo"], promiscuous=True, options=options)
    targets = [("240.1.0.7", 443), ("240.1.200.9", 80), ("240.1.3.4", 65000), ("240.0.0.2", 22)]
    results = {}

    def run(target):
        results[target] = echo_round_trip(ns, target, pattern(SIZE // 4))

    threads = [threading.Thread(target=run, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert all(results.get(t) == pattern(SIZE // 4) for t in targets)
    reports = [stack.report(TIMEOUT) for _ in targets]
    assert sorted(r["local"] for r in reports) == sorted(f"{a}:{p}" for a, p in targets)
    assert all(r["error"] == "" and r["received"] == SIZE // 4 for r in reports)


def test_half_closed_kernel_client_still_receives(lab):
    lab, ns = lab
    stack = TunStack(lab, ns, ["serve-send", str(SIZE)], promiscuous=True)
    with kernel_socket(ns, TIMEOUT) as sock:
        sock.connect(("240.1.9.9", 8080))
        sock.sendall(b"request")
        sock.shutdown(socket.SHUT_WR)  # our side reads end of stream, keeps sending
        assert read_all(sock) == pattern(SIZE)
    report = stack.report(TIMEOUT)
    assert (report["received"], report["error"]) == (7, "")


def test_our_dial_reaches_kernel_server_both_ways(lab):
    lab, ns = lab
    with ns.entered():
        server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    got = {}

    def serve():
        conn, _ = server.accept()
        with conn:
            conn.settimeout(TIMEOUT)
            got["data"] = read_all(conn)  # ends at our half-close
            conn.sendall(pattern(SIZE))    # then the reply flows the other way

    with server:
        server.bind(("0.0.0.0", 7001))
        server.listen(1)
        server.settimeout(TIMEOUT)
        thread = threading.Thread(target=serve)
        thread.start()
        stack = TunStack(lab, ns, ["connect", f"{KERNEL_ADDRESS}:7001", str(SIZE)])
        report = stack.report(TIMEOUT)
        thread.join(TIMEOUT)
    assert got["data"] == pattern(SIZE)
    assert report["error"] == ""
    assert (report["received"], report["sha256"]) == (SIZE, pattern_sha256(SIZE))


def test_our_dial_to_closed_port_is_refused(lab):
    lab, ns = lab
    stack = TunStack(lab, ns, ["connect", f"{KERNEL_ADDRESS}:7999", "10"])
    assert stack.report(TIMEOUT)["error"] == "connection refused"


def test_forwarder_reset_refuses_kernel_client(lab):
    lab, ns = lab
    TunStack(lab, ns, ["serve-reset"], promiscuous=True)
    with kernel_socket(ns, TIMEOUT) as sock:
        with pytest.raises(ConnectionRefusedError):
            sock.connect(("240.1.0.5", 443))


def test_kernel_reset_reaches_our_reader(lab):
    lab, ns = lab
    stack = TunStack(lab, ns, ["serve-discard"], promiscuous=True)
    with kernel_socket(ns, TIMEOUT) as sock:
        sock.connect(("240.1.0.6", 443))
        sock.sendall(b"x" * 1000)
        # Linger 0: close() sends RST instead of FIN.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    assert stack.report(TIMEOUT)["error"] == "connection reset by peer"

