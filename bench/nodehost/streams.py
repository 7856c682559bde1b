#!/usr/bin/python3
"""Many TCP streams and UDP flows at once, one thread at each end.

    streams.py serve ADDRESS PORT
        prints "listening", then serves until terminated: TCP streams, and a
        UDP echo on the same port. The first byte a client sends picks what
        its stream does: "u" the client uploads (the server discards), "d"
        the server sends without end, "s" the client uploads and the server
        never reads, "i" nothing.
    streams.py open ADDRESS PORT STREAMS MODE UDP_FLOWS SECONDS
        opens STREAMS streams one after the other and UDP_FLOWS UDP flows
        (one source port each, opened by a datagram each and given up to
        UDP_OPEN_WAIT seconds to be answered), prints "open", waits for a line on standard
        input (so that several openers can start together), keeps them
        SECONDS, closes them and prints the bytes the streams moved, the echoes the flows
        received and how many flows received any. MODE is what the streams do:
          idle          nothing
          busy          half upload, half download, as fast as they go
          stalled-down  the server sends as fast as it can, the client never reads
          stalled-up    the client sends as fast as it can, the server never reads
          stalled       half stalled-down, half stalled-up
        Each flow sends a datagram every UDP_INTERVAL seconds.
"""

import select
import selectors
import socket
import struct
import sys
import time

CHUNK = b"\0" * 65536
UDP_INTERVAL = 4.0
UDP_OPEN_WAIT = 1.0

# What a stream does at the client: the byte that tells the server, the
# event the client moves data on (None: it never does), and whether it ends
# with a reset. A client gives up on a stalled stream by resetting it: a
# FIN would wait behind the bytes that can never be sent.
STREAM_KINDS = {
    "idle": (b"i", None, False),
    "up": (b"u", selectors.EVENT_WRITE, False),
    "down": (b"d", selectors.EVENT_READ, False),
    "stalled-down": (b"d", None, True),
    "stalled-up": (b"s", selectors.EVENT_WRITE, True),
}
# The kinds of a mode's streams, taken in turn.
MODES = {
    "idle": ["idle"],
    "busy": ["up", "down"],
    "stalled-down": ["stalled-down"],
    "stalled-up": ["stalled-up"],
    "stalled": ["stalled-down", "stalled-up"],
}


def serve(address, port):
    listener = socket.create_server((address, port), backlog=1024)
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind((address, port))
    for sock in (listener, echo):
        sock.setblocking(False)
    poller = select.epoll()
    poller.register(listener, select.EPOLLIN)
    poller.register(echo, select.EPOLLIN)
    print("listening", flush=True)
    streams = {}  # by descriptor: [socket, its first byte or None]
    hangup = select.EPOLLHUP | select.EPOLLRDHUP | select.EPOLLERR
    while True:
        for fd, events in poller.poll():
            if fd == listener.fileno():
                conn, _ = listener.accept()
                conn.setblocking(False)
                streams[conn.fileno()] = [conn, None]
                poller.register(conn, select.EPOLLIN | select.EPOLLRDHUP)
                continue
            if fd == echo.fileno():
                try:
                    data, source = echo.recvfrom(2048)
                    echo.sendto(data, source)
                except OSError:
                    pass
                continue
            stream = streams[fd]
            conn = stream[0]
            try:
                if events & hangup:
                    raise ConnectionError("ended")
                if events & select.EPOLLIN:
                    # Only the first byte of a stream that stalls is read.
                    data = conn.recv(1 if stream[1] is None else 65536)
                    if not data:
                        raise ConnectionError("ended")
                    if stream[1] is None:
                        stream[1] = data
                        if data == b"d":
                            poller.modify(conn, select.EPOLLIN | select.EPOLLOUT | select.EPOLLRDHUP)
                        elif data == b"s":
                            poller.modify(conn, select.EPOLLRDHUP)
                if events & select.EPOLLOUT:
                    conn.send(CHUNK)
            except BlockingIOError:
                pass
            except OSError:
                poller.unregister(conn)
                del streams[fd]
                conn.close()


def open_streams(address, port, count, mode, flows, seconds):
    selector = selectors.DefaultSelector()
    streams = []
    kinds = MODES[mode]
    for n in range(count):
        first, event, reset = STREAM_KINDS[kinds[n % len(kinds)]]
        conn = socket.create_connection((address, port), timeout=30)
        conn.sendall(first)
        conn.setblocking(False)
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if event:
            selector.register(conn, event)
        streams.append(conn)
    datagrams = []
    for _ in range(flows):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.connect((address, port))  # binds a source port of its own
        sock.setblocking(False)
        datagrams.append(sock)
    echoes, answered = open_flows(datagrams)
    for sock in datagrams:
        selector.register(sock, selectors.EVENT_READ)
    print("open", flush=True)
    sys.stdin.readline()
    moved = 0
    now = time.monotonic()
    end, next_send = now + seconds, now + UDP_INTERVAL
    while (now := time.monotonic()) < end:
        if now >= next_send:
            for sock in datagrams:
                try:
                    sock.send(b"flow")
                except OSError:
                    pass  # refused by the ICMP answer to an earlier one: the flow tries again later
            next_send += UDP_INTERVAL
        for key, events in selector.select(min(end, next_send) - now):
            sock = key.fileobj
            try:
                if sock.type == socket.SOCK_DGRAM:
                    sock.recv(2048)
                    echoes += 1
                    answered.add(sock)
                elif events & selectors.EVENT_WRITE:
                    moved += sock.send(CHUNK)
                else:
                    data = sock.recv(65536)
                    if not data:
                        raise ConnectionError("ended")
                    moved += len(data)
            except BlockingIOError:
                pass
            except OSError:
                if sock.type == socket.SOCK_STREAM:
                    selector.unregister(sock)
    for sock in streams + datagrams:
        sock.close()
    print(moved, echoes, len(answered), flush=True)


def open_flows(datagrams):
    """Sends each flow's first datagram and waits until every flow is
    answered or UDP_OPEN_WAIT has passed, so that the flows exist at the far
    end once this returns; the echoes and the flows answered."""
    echoes, answered = 0, set()
    with selectors.DefaultSelector() as selector:
        for sock in datagrams:
            selector.register(sock, selectors.EVENT_READ)
            try:
                sock.send(b"flow")
            except OSError:
                pass
        deadline = time.monotonic() + UDP_OPEN_WAIT
        while len(answered) < len(datagrams) and (left := deadline - time.monotonic()) > 0:
            for key, _ in selector.select(left):
                try:
                    key.fileobj.recv(2048)
                    echoes += 1
                    answered.add(key.fileobj)
                except OSError:
                    pass
    return echoes, answered


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        open_streams(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
                     float(sys.argv[7]))
