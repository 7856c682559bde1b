"""Our WireGuard engine against wireguard-go, each in its own namespace:
handshakes both ways, with and without a preshared key, data both ways, two
of our engines together, a peer that moves, a session that outlives a
rekey, a session that outlives its peer table being applied again, and
hostile datagrams and handshake floods."""

import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402
from netns import Lab, require_namespaces  # noqa: E402
from wg_lab import GoPeer, OurPeer, connect, generate_psk, hex_key, tcp_echo, tcp_stream, udp_probe, wg_tun_path  # noqa: E402

A_HOST, B_HOST = "240.0.1.1", "240.0.1.2"
A_TUNNEL, B_TUNNEL = "10.99.0.1", "10.99.0.2"


@pytest.fixture
def lab():
    require_namespaces()
    if not os.path.exists(wg_tun_path()):
        pytest.fail(f"{wg_tun_path()} is missing: build the wg-tun target")
    with Lab() as lab:
        a, b = lab.namespace("a"), lab.namespace("b")
        lab.link(a, f"{A_HOST}/24", b, f"{B_HOST}/24")
        yield lab, a, b


def make_peer(kind, lab, ns, address):
    return OurPeer(lab, ns, address) if kind == "ours" else GoPeer(lab, ns, address)


def stat(peer, other):
    return peer.peer_stats(other.public)


@pytest.mark.parametrize("initiator", ["ours", "wireguard-go"])
@pytest.mark.parametrize("with_psk", [False, True], ids=["no-psk", "psk"])
def test_interoperates_with_wireguard_go(lab, initiator, with_psk):
    lab, a, b = lab
    other = "wireguard-go" if initiator == "ours" else "ours"
    first = make_peer(initiator, lab, a, f"{A_TUNNEL}/24")
    second = make_peer(other, lab, b, f"{B_TUNNEL}/24")
    connect(first, A_HOST, second, B_HOST, psk=generate_psk() if with_psk else None)

    assert tcp_echo(a, b, B_TUNNEL), "data did not cross the tunnel intact"

    ours, theirs = (first, second) if initiator == "ours" else (second, first)
    mine = stat(ours, theirs)
    assert int(mine["last_handshake_time_sec"]) > 0
    assert int(mine["rx_bytes"]) > 1 << 20 and int(mine["tx_bytes"]) > 1 << 20
    assert stat(theirs, ours)["latest_handshake"] > 0


def test_two_of_our_engines(lab):
    lab, a, b = lab
    first, second = OurPeer(lab, a, f"{A_TUNNEL}/24"), OurPeer(lab, b, f"{B_TUNNEL}/24")
    connect(first, A_HOST, second, B_HOST, psk=generate_psk())
    assert tcp_echo(a, b, B_TUNNEL)
    assert tcp_echo(b, a, A_TUNNEL, port=5203)


def test_wrong_preshared_key_never_completes_a_handshake(lab):
    lab, a, b = lab
    ours, theirs = OurPeer(lab, a, f"{A_TUNNEL}/24"), GoPeer(lab, b, f"{B_TUNNEL}/24")
    ours.configure(listen_port=51820, peers=[{"public": theirs.public, "psk": generate_psk(),
                                              "allowed": [f"{B_TUNNEL}/32"], "endpoint": f"{B_HOST}:51821"}])
    theirs.configure(listen_port=51821, peers=[{"public": ours.public, "psk": generate_psk(),
                                                "allowed": [f"{A_TUNNEL}/32"]}])
    assert not udp_probe(a, b, B_TUNNEL, attempts=3)
    assert stat(ours, theirs)["last_handshake_time_sec"] == "0"


def test_follows_a_peer_whose_endpoint_moves(lab):
    lab, a, b = lab
    ours, theirs = OurPeer(lab, a, f"{A_TUNNEL}/24"), GoPeer(lab, b, f"{B_TUNNEL}/24")
    connect(ours, A_HOST, theirs, B_HOST, a_initiates=False)
    assert udp_probe(b, a, A_TUNNEL)
    assert stat(ours, theirs)["endpoint"] == f"{B_HOST}:51821"

    # wireguard-go's host gets a new address; its next packets come from there
    # and our answers must follow.
    veth = b.run(["ip", "-o", "-4", "addr", "show", "to", f"{B_HOST}/32"]).stdout.split()[1]
    b.ip("addr", "del", f"{B_HOST}/24", "dev", veth)
    b.ip("addr", "add", "240.0.1.3/24", "dev", veth)
    theirs.ns.run(["wg", "set", theirs.name, "peer", ours.public, "endpoint", f"{A_HOST}:51820"])
    assert udp_probe(b, a, A_TUNNEL)
    assert stat(ours, theirs)["endpoint"] == "240.0.1.3:51821"
    assert tcp_echo(b, a, A_TUNNEL)


def test_session_outlives_a_rekey(lab):
    lab, a, b = lab
    ours, theirs = OurPeer(lab, a, f"{A_TUNNEL}/24"), GoPeer(lab, b, f"{B_TUNNEL}/24")
    connect(ours, A_HOST, theirs, B_HOST)
    assert udp_probe(a, b, B_TUNNEL)
    first = int(stat(ours, theirs)["last_handshake_time_sec"])
    # Sessions are renewed two minutes after they begin, while data flows.
    deadline = time.monotonic() + 200
    while time.monotonic() < deadline:
        assert udp_probe(a, b, B_TUNNEL), "the tunnel broke"
        if int(stat(ours, theirs)["last_handshake_time_sec"]) > first:
            break
        time.sleep(2)
    else:
        pytest.fail("no new handshake within 200 seconds")
    assert tcp_echo(a, b, B_TUNNEL)
    assert tcp_echo(b, a, A_TUNNEL, port=5203)


def test_stream_flows_while_the_peer_table_is_applied_every_second(lab):
    # Our engine stands where a hosting node does: it learns the client's
    # endpoint, and every poll applies the whole peer table again.
    lab, a, b = lab
    ours, theirs = OurPeer(lab, a, f"{A_TUNNEL}/24"), GoPeer(lab, b, f"{B_TUNNEL}/24")
    psk = generate_psk()
    connect(ours, A_HOST, theirs, B_HOST, psk=psk, a_initiates=False)
    assert udp_probe(b, a, A_TUNNEL)
    handshake = stat(theirs, ours)["latest_handshake"]
    table = (f"replace_peers=true\npublic_key={hex_key(theirs.public)}\npreshared_key={hex_key(psk)}\n"
             f"replace_allowed_ips=true\nallowed_ip={B_TUNNEL}/32\n")

    answers, stop = [], threading.Event()

    def poll():
        while not stop.wait(1.0):
            answers.append(ours.set(table))

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        sent, received, gap = tcp_stream(b, a, A_TUNNEL, seconds=12)
    finally:
        stop.set()
        poller.join()

    assert len(answers) >= 10 and set(answers) == {"ok"}, answers
    assert gap <= 1.0, f"the stream stalled for {gap:.1f} s"
    assert received == sent
    # wireguard-go renews a session only after two minutes: no handshake here.
    assert stat(theirs, ours)["latest_handshake"] == handshake


def mac1_for(public_b64, message):
    import base64
    key = hashlib.blake2s(b"mac1----" + base64.b64decode(public_b64)).digest()
    return hashlib.blake2s(message, key=key, digest_size=16).digest()


def test_hostile_datagrams_and_handshake_floods(lab):
    lab, a, b = lab
    ours, theirs = OurPeer(lab, a, f"{A_TUNNEL}/24"), GoPeer(lab, b, f"{B_TUNNEL}/24")
    connect(ours, A_HOST, theirs, B_HOST)
    assert udp_probe(a, b, B_TUNNEL)

    with b.entered():
        attacker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with attacker:
        attacker.bind((B_HOST, 40000))
        target = (A_HOST, 51820)
        # Truncated, oversized and malformed messages of every type, and
        # transport messages for sessions that do not exist.
        for kind in range(0, 6):
            for size in (0, 1, 4, 16, 31, 32, 63, 64, 91, 92, 93, 147, 148, 149, 1500, 65000):
                attacker.sendto(struct.pack("<I", kind) + os.urandom(max(0, size - 4)) if size >= 4 else b"\x01" * size, target)
        # A flood of initiations that pass MAC1: the engine must answer with
        # cookie replies rather than spend a Diffie-Hellman on each.
        cookies = 0
        attacker.setblocking(False)
        for i in range(3000):
            body = struct.pack("<II", 1, i) + os.urandom(32 + 48 + 28)
            attacker.sendto(body + mac1_for(ours.public, body) + bytes(16), target)
            try:
                while True:
                    reply = attacker.recv(2048)
                    cookies += len(reply) == 64 and reply[0] == 3
            except BlockingIOError:
                pass
        attacker.settimeout(2)
        try:
            while True:
                reply = attacker.recv(2048)
                cookies += len(reply) == 64 and reply[0] == 3
        except socket.timeout:
            pass
    assert cookies > 0, "no cookie reply under a handshake flood"
    assert tcp_echo(a, b, B_TUNNEL), "the tunnel did not survive"
