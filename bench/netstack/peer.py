"""The kernel-side end of the throughput benchmark; the same program runs on
both paths so that only the stack on the other end differs.

    peer.py client-send HOST PORT N   send N bytes, half-close, wait for the end
    peer.py client-recv HOST PORT     read to the end
    peer.py serve-discard PORT        accept one connection, read to the end
    peer.py serve-send PORT N         accept one, send N bytes, half-close, read to the end

Clients print the seconds from connect to the peer's end of stream."""

import socket
import sys
import time

CHUNK = 1 << 20


def drain(sock):
    buffer = bytearray(CHUNK)
    total = 0
    while n := sock.recv_into(buffer):
        total += n
    return total


def send(sock, count):
    block = memoryview(bytes(CHUNK))
    while count > 0:
        n = min(count, CHUNK)
        sock.sendall(block[:n])
        count -= n
    sock.shutdown(socket.SHUT_WR)


def main(mode, *args):
    if mode.startswith("client"):
        start = time.perf_counter()
        sock = socket.create_connection((args[0], int(args[1])))
        if mode == "client-send":
            send(sock, int(args[2]))
        received = drain(sock)
        print(f"{time.perf_counter() - start:.6f} {received}", flush=True)
        return
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", int(args[0])))
    server.listen(1)
    print("ready", flush=True)
    conn, _ = server.accept()
    with conn:
        if mode == "serve-send":
            send(conn, int(args[1]))
        drain(conn)


if __name__ == "__main__":
    main(*sys.argv[1:])
