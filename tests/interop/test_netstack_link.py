"""The kernel talks to our userspace stack through a TUN device: ICMP echo of
the stack's own address, and UDP through the promiscuous forwarder in both
directions, including datagrams that cross the link in fragments."""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402
from netns import Lab, require_namespaces  # noqa: E402
from netstack_tun import STACK_ADDRESS, TunStack  # noqa: E402


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ping(ns, address, size):
    """Sends one ICMP echo request with `size` payload bytes from the
    namespace; True when the matching reply comes back."""
    payload = bytes(i % 256 for i in range(size))
    header = struct.pack("!BBHHH", 8, 0, 0, 0x4856, 1)
    message = struct.pack("!BBHHH", 8, 0, checksum(header + payload), 0x4856, 1) + payload
    with ns.entered():
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    with sock:
        sock.settimeout(2)
        for _ in range(3):
            sock.sendto(message, (address, 0))
            try:
                while True:
                    packet, source = sock.recvfrom(65535)
                    reply = packet[(packet[0] & 0x0F) * 4:]
                    if source[0] == address and reply[0] == 0 and reply[4:8] == message[4:8]:
                        return reply[8:] == payload
            except socket.timeout:
                continue
    return False


@pytest.fixture
def udp_echo():
    require_namespaces()
    with Lab() as lab:
        ns = lab.namespace("k")
        TunStack(lab, ns, ["udp-echo"], promiscuous=True)
        yield ns


def test_ping_is_answered_for_own_address_only(udp_echo):
    ns = udp_echo
    assert ping(ns, STACK_ADDRESS, 56)
    assert ping(ns, STACK_ADDRESS, 4000), "a fragmented echo request is reassembled and answered"
    assert not ping(ns, "240.1.0.9", 56), "addresses accepted only by promiscuous mode do not answer echo"


@pytest.mark.parametrize("size", [1, 1200, 3000, 9000])
def test_udp_datagrams_echo_from_any_destination(udp_echo, size):
    ns = udp_echo
    payload = bytes((i * 7) % 256 for i in range(size))
    with ns.entered():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with sock:
        sock.settimeout(2)
        target = ("240.1.2.3", 4000 + size)
        for _ in range(5):  # UDP: the first datagram may race the device coming up
            sock.sendto(payload, target)
            try:
                data, source = sock.recvfrom(65535)
                break
            except socket.timeout:
                continue
        else:
            pytest.fail("no echo")
        assert source == target, "the reply comes from the address the client sent to"
        assert data == payload
        # Later datagrams of the same flow reach the same endpoint.
        sock.sendto(b"again", target)
        assert sock.recvfrom(65535)[0] == b"again"
