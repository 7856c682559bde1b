"""Small servers for the far end of forwarded flows. Each makes its sockets
inside the given network namespace (they stay there; the serving threads run
from anywhere) and is a context manager that stops its threads and closes
every socket it made.

    with TcpService(internet, "240.0.2.2", 7000, drain_then_answer) as service:
        ...
"""

import hashlib
import http.server
import socket
import threading
import time

TAIL_BYTES = 1 << 20


def blob(size, seed=b"halvirvpn"):
    """`size` bytes that any side can make again from the seed."""
    out = bytearray()
    block = hashlib.sha512(seed).digest()
    while len(out) < size:
        block = hashlib.sha512(block).digest() * 64
        out += block
    return bytes(out[:size])


class TcpService:
    """Accepts connections and runs handler(conn) for each in a thread of its
    own; counts the connections open now and all accepted so far, and notes
    how each handler ended in `ends`: None when it returned, else the
    socket error that stopped it (ConnectionResetError for a reset)."""

    def __init__(self, ns, address, port, handler):
        with ns.entered():
            self.listener = socket.create_server((address, port), backlog=1024)
        self.handler = handler
        self.live = 0
        self.accepted = 0
        self.ends = []
        self.changed = threading.Condition()
        self._conns = set()
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                self.live += 1
                self.accepted += 1
                self._conns.add(conn)
                self.changed.notify_all()
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, conn):
        end = None
        try:
            self.handler(conn)
        except OSError as error:
            end = error
        finally:
            conn.close()
            with self.changed:
                self.live -= 1
                self.ends.append(end)
                self._conns.discard(conn)
                self.changed.notify_all()

    def wait_live(self, predicate, timeout, what):
        with self.changed:
            if not self.changed.wait_for(lambda: predicate(self.live), timeout):
                raise AssertionError(f"{what}: {self.live} connections open after {timeout} s")

    def wait_ends(self, count, timeout, what):
        """The first `count` entries of `ends`, once there are that many."""
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.ends) >= count, timeout):
                raise AssertionError(f"{what}: {len(self.ends)} of {count} connections ended after {timeout} s")
            return self.ends[:count]

    def close(self):
        # A close alone leaves accept() blocked in the acceptor, and the port
        # bound, until a connection comes; shutdown wakes it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self._acceptor.join(10)
        with self.changed:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self._threads:
            thread.join(10)


def read_all(sock):
    """Everything up to the end of the stream."""
    chunks = []
    while chunk := sock.recv(1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


def stream_end(sock):
    """How the other side ended a stream that has nothing more to read:
    "reset", "clean end", or, when it had not, what came instead."""
    try:
        data = sock.recv(1 << 16)
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "nothing yet"
    return "clean end" if data == b"" else f"more data {data[:16]!r}"


def hold_until_closed(conn):
    """Keeps the stream open until the other side ends it."""
    while conn.recv(65536):
        pass


def echo(conn):
    while chunk := conn.recv(65536):
        conn.sendall(chunk)


def drain_then_answer(conn):
    """Reads to the end of the stream, then answers "<sha256> <count>\\n" and
    a tail of TAIL_BYTES: the answer starts only after the client's
    half-close has arrived."""
    digest, count = hashlib.sha256(), 0
    while chunk := conn.recv(1 << 16):
        digest.update(chunk)
        count += len(chunk)
    conn.sendall(f"{digest.hexdigest()} {count}\n".encode() + blob(TAIL_BYTES, b"tail"))


class BlobHttpServer:
    """HTTP on (address, port): GET /blob answers `size` bytes of blob()."""

    def __init__(self, ns, address, port, size):
        payload = blob(size)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                view = memoryview(payload)
                for start in range(0, len(view), 1 << 20):
                    self.wfile.write(view[start:start + (1 << 20)])

            def log_message(self, *args):
                pass

        with ns.entered():
            self.server = http.server.ThreadingHTTPServer((address, port), Handler)
        self.server.daemon_threads = True
        self.payload_sha256 = hashlib.sha256(payload).hexdigest()
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(10)


class UdpSink:
    """Receives datagrams on (address, port) and never answers; keeps the
    arrival time and the sender of each."""

    def __init__(self, ns, address, port):
        with ns.entered():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind((address, port))
        self.sock.settimeout(0.2)
        self.received = []   # (time.monotonic(), (host, port), payload)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while not self._stop.is_set():
            try:
                data, source = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.received.append((time.monotonic(), source, data))
            self._answer(data, source)

    def _answer(self, data, source):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
        self.sock.close()


class UdpEcho(UdpSink):
    """A UdpSink that sends every datagram back to its sender."""

    def _answer(self, data, source):
        self.sock.sendto(data, source)
