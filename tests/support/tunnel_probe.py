"""Hand-made IPv4 packets into a tunnel interface, and the packets that come
back out of it. The kernel's own sockets cannot send to every destination a
test needs (loopback, multicast, broadcast, 0.0.0.0 never leave a host by an
ordinary route), so the probe writes the packets at the interface itself
(a packet socket bound to it) and reads what the tunnel delivers there.

    with TunnelProbe(client_ns, "gw123n0", "10.77.0.2") as probe:
        reply = probe.tcp_syn("127.0.0.1", 4747, timeout=5)
        assert reply and reply.flags & RST
"""

import itertools
import random
import select
import socket
import struct
import time
from dataclasses import dataclass

ETH_P_IP = 0x0800
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
PROTO_TCP, PROTO_UDP = 6, 17
FIN, SYN, RST, ACK = 0x01, 0x02, 0x04, 0x10


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_packet(source, destination, protocol, payload, ident):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, 64, protocol, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def _with_checksum(source, destination, protocol, segment, offset):
    pseudo = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!BBH", 0, protocol, len(segment))
    value = checksum(pseudo + segment)
    if protocol == PROTO_UDP and value == 0:
        value = 0xFFFF
    return segment[:offset] + struct.pack("!H", value) + segment[offset + 2:]


def tcp_syn_segment(source, destination, sport, dport, seq):
    mss = struct.pack("!BBH", 2, 4, 1200)
    segment = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 6 << 4, SYN, 65535, 0, 0) + mss
    return _with_checksum(source, destination, PROTO_TCP, segment, 16)


def udp_datagram(source, destination, sport, dport, payload):
    segment = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    return _with_checksum(source, destination, PROTO_UDP, segment, 6)


@dataclass
class Packet:
    source: str
    destination: str
    protocol: int
    sport: int
    dport: int
    flags: int      # TCP flags, 0 for UDP
    payload: bytes


def parse(data):
    if len(data) < 20 or data[0] >> 4 != 4:
        return None
    header_length = (data[0] & 0x0F) * 4
    protocol = data[9]
    body = data[header_length:]
    source, destination = socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20])
    if protocol == PROTO_TCP and len(body) >= 20:
        sport, dport, flags = struct.unpack("!HH", body[:4]) + (body[13],)
        return Packet(source, destination, protocol, sport, dport, flags, body[(body[12] >> 4) * 4:])
    if protocol == PROTO_UDP and len(body) >= 8:
        sport, dport = struct.unpack("!HH", body[:4])
        return Packet(source, destination, protocol, sport, dport, 0, body[8:])
    return Packet(source, destination, protocol, 0, 0, 0, body)


class TunnelProbe:
    def __init__(self, ns, interface, source):
        self.interface, self.source = interface, source
        with ns.entered():
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
            self.sock.bind((interface, ETH_P_ALL))
        self._ids = itertools.count(random.randrange(1, 30000))
        self._ports = itertools.count(random.randrange(20000, 40000))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _send(self, destination, protocol, segment):
        self.sock.sendto(ipv4_packet(self.source, destination, protocol, segment, next(self._ids) & 0xFFFF),
                         (self.interface, ETH_P_IP))

    def _reply(self, match, timeout):
        """The first incoming packet that satisfies match, or None."""
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            if not select.select([self.sock], [], [], remaining)[0]:
                break
            data, address = self.sock.recvfrom(65535)
            packet = parse(data)
            if address[2] != PACKET_OUTGOING and packet and match(packet):
                return packet
        return None

    def tcp_syn(self, destination, port, timeout):
        """Sends a SYN from a fresh port; returns the TCP answer, or None."""
        sport = next(self._ports)
        self._send(destination, PROTO_TCP, tcp_syn_segment(self.source, destination, sport, port,
                                                           random.randrange(1 << 32)))
        return self._reply(lambda p: p.protocol == PROTO_TCP and p.source == destination and p.sport == port
                           and p.dport == sport, timeout)

    def udp(self, destination, port, payload, timeout):
        """Sends one datagram from a fresh port; returns any answer from the
        destination to that port within timeout (an ICMP error included)."""
        sport = next(self._ports)
        self._send(destination, PROTO_UDP, udp_datagram(self.source, destination, sport, port, payload))
        return self._reply(lambda p: p.destination == self.source and (
            (p.protocol == PROTO_UDP and p.dport == sport) or p.protocol not in (PROTO_TCP, PROTO_UDP)), timeout)
