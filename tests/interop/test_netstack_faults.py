"""Bulk TCP transfers between the kernel and our userspace stack stay intact
when the link between them drops, duplicates and reorders packets (our fault
injector sits in netstack-tun on both directions)."""

import hashlib
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402
from netns import Lab, require_namespaces  # noqa: E402
from netstack_tun import KERNEL_ADDRESS, TunStack, kernel_socket, pattern, pattern_sha256  # noqa: E402

SIZE = 4 << 20
FAULTS = ["--drop", "0.02", "--duplicate", "0.02", "--reorder", "0.05", "--seed", "7"]
TIMEOUT = 120


@pytest.fixture
def lab():
    require_namespaces()
    with Lab() as lab:
        yield lab, lab.namespace("k")


def read_all(sock):
    digest, total = hashlib.sha256(), 0
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            return total, digest.hexdigest()
        digest.update(chunk)
        total += len(chunk)


@pytest.mark.parametrize("mode", ["serve-discard", "serve-echo"])
def test_kernel_client_to_promiscuous_forwarder(lab, mode):
    lab, ns = lab
    stack = TunStack(lab, ns, [mode], promiscuous=True, options=FAULTS)
    with kernel_socket(ns, TIMEOUT) as sock:
        sock.connect(("240.1.3.4", 5001))
        result = {}
        reader = threading.Thread(target=lambda: result.update(back=read_all(sock)))
        reader.start()
        sock.sendall(pattern(SIZE))
        sock.shutdown(socket.SHUT_WR)
        reader.join(TIMEOUT)
        assert not reader.is_alive()
    report = stack.report(TIMEOUT)
    assert report["error"] == ""
    assert (report["received"], report["sha256"]) == (SIZE, pattern_sha256(SIZE))
    echoed = SIZE if mode == "serve-echo" else 0
    assert result["back"] == (echoed, pattern_sha256(echoed))


def test_stack_sends_to_kernel_client(lab):
    lab, ns = lab
    stack = TunStack(lab, ns, ["serve-send", str(SIZE)], promiscuous=True, options=FAULTS)
    with kernel_socket(ns, TIMEOUT) as sock:
        sock.connect(("240.1.3.5", 80))
        assert read_all(sock) == (SIZE, pattern_sha256(SIZE))
    assert stack.report(TIMEOUT)["error"] == ""


def test_stack_dials_kernel_server(lab):
    lab, ns = lab
    with ns.entered():
        server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # The device must exist before the server binds its address.
    stack_args = ["connect", f"{KERNEL_ADDRESS}:7000", str(SIZE)]
    result = {}

    def serve():
        conn, _ = server.accept()
        with conn:
            conn.settimeout(TIMEOUT)
            result["got"] = read_all(conn)
            conn.sendall(pattern(SIZE))

    with server:
        server.bind(("0.0.0.0", 7000))
        server.listen(1)
        server.settimeout(TIMEOUT)
        thread = threading.Thread(target=serve)
        thread.start()
        stack = TunStack(lab, ns, stack_args, options=FAULTS)
        report = stack.report(TIMEOUT)
        thread.join(TIMEOUT)
    assert result["got"] == (SIZE, pattern_sha256(SIZE))
    assert report["error"] == ""
    assert (report["received"], report["sha256"]) == (SIZE, pattern_sha256(SIZE))
