"""A minimal UDP DNS server for tests: answers A queries from a fixed table.

    dns_server.py --listen 240.0.2.2:53 --record echo.test=240.0.2.2

A name in the table gets its address (class IN, TTL 60); other A queries get
NXDOMAIN, and other query types of a known name an empty answer. Prints
"listening <port>" once it serves.
"""

import argparse
import ipaddress
import socket
import struct
import sys

TYPE_A = 1
CLASS_IN = 1
RCODE_FORMERR, RCODE_NXDOMAIN, RCODE_NOTIMP = 1, 3, 4


def parse_question(message):
    """Returns (id, flags, name, qtype, qclass, end of question) or None."""
    if len(message) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    if qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(message):
            return None
        length = message[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(message):
            return None
        labels.append(message[pos:pos + length].decode("ascii", "replace").lower())
        pos += length
    if pos + 4 > len(message):
        return None
    qtype, qclass = struct.unpack("!HH", message[pos:pos + 4])
    return ident, flags, ".".join(labels), qtype, qclass, pos + 4


def query(name, ident=0x4D2):
    """A standard recursive A query for name."""
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", TYPE_A, CLASS_IN)


def answer(message, table):
    question = parse_question(message)
    if question is None:
        if len(message) < 2:
            return None
        return message[:2] + struct.pack("!HHHHH", 0x8000 | RCODE_FORMERR, 0, 0, 0, 0)
    ident, flags, name, qtype, qclass, end = question
    rd = flags & 0x0100
    rcode, answers = 0, b""
    if flags & 0x7800:  # only standard queries
        rcode = RCODE_NOTIMP
    elif name not in table:
        rcode = RCODE_NXDOMAIN
    elif qtype == TYPE_A and qclass == CLASS_IN:
        # The name as a pointer to the question (offset 12).
        answers = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + table[name]
    header = struct.pack("!HHHHHH", ident, 0x8000 | 0x0400 | rd | rcode, 1, 1 if answers else 0, 0, 0)
    return header + message[12:end] + answers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--record", action="append", default=[], help="name=IPv4")
    args = parser.parse_args()
    table = {}
    for record in args.record:
        name, address = record.split("=", 1)
        table[name.lower().rstrip(".")] = ipaddress.IPv4Address(address).packed

    host, port = args.listen.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, int(port)))
    print(f"listening {sock.getsockname()[1]}", flush=True)
    while True:
        message, peer = sock.recvfrom(4096)
        reply = answer(message, table)
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
