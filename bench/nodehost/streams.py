#!/usr/bin/python3
"""Many TCP streams at once, one thread at each end.

    streams.py serve ADDRESS PORT
        prints "listening", then serves until terminated. The first byte a
        client sends picks what its stream does: "u" the client uploads (the
        server discards), "d" the server sends without end, "i" nothing.
    streams.py open ADDRESS PORT COUNT idle|busy SECONDS
        opens COUNT streams one after the other, prints "open", keeps them
        SECONDS (busy: half upload, half download, as fast as they go), closes
        them and prints the bytes moved.
"""

import selectors
import socket
import sys
import time

CHUNK = b"\0" * 65536


def serve(address, port):
    listener = socket.create_server((address, port), backlog=1024)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    print("listening", flush=True)
    modes = {}
    while True:
        for key, events in selector.select():
            sock = key.fileobj
            if sock is listener:
                conn, _ = listener.accept()
                conn.setblocking(False)
                modes[conn] = None
                selector.register(conn, selectors.EVENT_READ)
                continue
            try:
                if events & selectors.EVENT_READ:
                    data = sock.recv(65536)
                    if not data:
                        raise ConnectionError
                    if modes[sock] is None:
                        modes[sock] = data[:1]
                        if modes[sock] == b"d":
                            selector.modify(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
                if events & selectors.EVENT_WRITE:
                    sock.send(CHUNK)
            except (ConnectionError, BlockingIOError, OSError):
                selector.unregister(sock)
                modes.pop(sock, None)
                sock.close()


def open_streams(address, port, count, mode, seconds):
    streams = []
    for n in range(count):
        conn = socket.create_connection((address, port), timeout=30)
        kind = b"i" if mode == "idle" else (b"u" if n % 2 == 0 else b"d")
        conn.sendall(kind)
        conn.setblocking(False)
        streams.append((conn, kind))
    print("open", flush=True)
    moved = 0
    end = time.monotonic() + seconds
    if mode == "idle":
        time.sleep(seconds)
    else:
        selector = selectors.DefaultSelector()
        for conn, kind in streams:
            selector.register(conn, selectors.EVENT_WRITE if kind == b"u" else selectors.EVENT_READ)
        while (left := end - time.monotonic()) > 0:
            for key, events in selector.select(left):
                try:
                    if events & selectors.EVENT_WRITE:
                        moved += key.fileobj.send(CHUNK)
                    else:
                        data = key.fileobj.recv(65536)
                        if not data:
                            raise ConnectionError("ended")
                        moved += len(data)
                except BlockingIOError:
                    pass
                except OSError:
                    selector.unregister(key.fileobj)
    for conn, _ in streams:
        conn.close()
    print(moved, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        open_streams(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], float(sys.argv[6]))
