"""The HTTP proxy of `account connect` keeps a client's connection across
plain-http requests: curl and raw sockets in the client namespace, the lab's
web server and a server of odd responses in the internet namespace (the
lab and helpers of test_account_connect.py)."""

import os
import signal
import socket
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from flow_services import TcpService, stream_end  # noqa: E402
from netns import INTERNET_ADDRESS, NODE_UPLINK_ADDRESS  # noqa: E402
from program import WINDOWS  # noqa: E402
from test_account_connect import HTTP, WEB_PORT, Connect, lab, proxy, web  # noqa: E402,F401

ODD_PORT = 7001
IDLE_LIMIT = 15  # kKeepAliveIdle
BODY = b"0123456789"
HTTP_PROXY = f"http://{HTTP[0]}:{HTTP[1]}"


def odd_responses(conn):
    """One response per connection, by path: the upstream gets
    "Connection: close" from the proxy."""
    head = b""
    while b"\r\n\r\n" not in head:
        piece = conn.recv(4096)
        if not piece:
            return
        head += piece
    method, path = head.split(b" ")[:2]
    if path == b"/length":
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + (b"" if method == b"HEAD" else BODY)
    elif path == b"/chunked":
        answer = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\nX-Sum: 1\r\n\r\n"
    elif path == b"/until-close":
        answer = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + BODY * 1000
    elif path == b"/short-length":
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + BODY
    elif path == b"/short-chunked":
        answer = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n"
    else:
        answer = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    conn.sendall(answer)


@pytest.fixture(scope="module")
def odd(lab):
    with TcpService(lab.internet, INTERNET_ADDRESS, ODD_PORT, odd_responses) as service:
        yield service


def connect_client(lab, address=HTTP, timeout=30):
    with lab.client.entered():
        return socket.create_connection(address, timeout=timeout)


def request(path, method="GET", port=ODD_PORT, extra=""):
    return (f"{method} http://{INTERNET_ADDRESS}:{port}{path} HTTP/1.1\r\nHost: {INTERNET_ADDRESS}:{port}\r\n"
            f"{extra}\r\n").encode()


def read_response(stream, head_request=False):
    """(status, lowercase fields, body) of one response read from a buffered
    socket file, its body by its framing."""
    status = int(stream.readline().split()[1])
    fields = {}
    while (line := stream.readline()) not in (b"\r\n", b""):
        name, value = line.decode().split(":", 1)
        fields[name.strip().lower()] = value.strip()
    if head_request or status in (204, 304):
        return status, fields, b""
    if fields.get("transfer-encoding", "").endswith("chunked"):
        body = b""
        while (size := int(stream.readline().split(b";")[0], 16)) != 0:
            body += stream.read(size)
            assert stream.read(2) == b"\r\n"
        while stream.readline() not in (b"\r\n", b""):
            pass
        return status, fields, body
    if "content-length" in fields:
        return status, fields, stream.read(int(fields["content-length"]))
    return status, fields, stream.read()


def curl_verbose(lab, *args):
    return lab.client.run(["curl", "-sS", "-v", "--max-time", "30", "--proxy", HTTP_PROXY, *args], check=False,
                          timeout=60)


def test_curl_fetches_several_urls_over_one_connection(lab, web, odd, proxy):
    urls = [f"http://{INTERNET_ADDRESS}:{WEB_PORT}/who", f"http://{INTERNET_ADDRESS}:{ODD_PORT}/chunked",
            f"http://{INTERNET_ADDRESS}:{WEB_PORT}/who"]
    result = curl_verbose(lab, *urls)
    assert result.returncode == 0, result.stderr
    assert result.stdout == NODE_UPLINK_ADDRESS + BODY.decode() + NODE_UPLINK_ADDRESS
    assert result.stderr.count("Re-using existing connection") == 2, result.stderr
    # HTTP/1.0 keeps its connection when it asks to.
    result = curl_verbose(lab, "--http1.0", "-H", "Connection: keep-alive", urls[0], urls[0])
    assert result.returncode == 0, result.stderr
    assert result.stdout == NODE_UPLINK_ADDRESS * 2
    assert result.stderr.count("Re-using existing connection") == 1, result.stderr


def test_pipelined_head_and_get_then_another_host_on_one_connection(lab, web, odd, proxy):
    with connect_client(lab) as sock, sock.makefile("rb") as stream:
        sock.sendall(request("/length", "HEAD") + request("/chunked") + request("/length"))
        status, fields, _ = read_response(stream, head_request=True)
        assert (status, fields["content-length"], fields["connection"]) == (200, "10", "keep-alive")
        status, fields, body = read_response(stream)
        assert (status, body, fields["connection"]) == (200, BODY, "keep-alive")
        assert read_response(stream)[2] == BODY
        # The next request opens an upstream of its own, to another server.
        sock.sendall(request("/who", port=WEB_PORT))
        assert read_response(stream)[2] == NODE_UPLINK_ADDRESS.encode()
        assert odd.accepted >= 3


def test_a_body_without_length_ends_with_the_connection(lab, odd, proxy):
    with connect_client(lab) as sock, sock.makefile("rb") as stream:
        sock.sendall(request("/until-close"))
        status, fields, body = read_response(stream)
        assert (status, fields["connection"], body) == (200, "close", BODY * 1000)
        assert stream_end(sock) == "clean end"


@pytest.mark.parametrize("path", ["/short-length", "/short-chunked"])
def test_a_body_cut_short_upstream_is_an_error_for_the_client(lab, odd, proxy, path):
    result = curl_verbose(lab, f"http://{INTERNET_ADDRESS}:{ODD_PORT}{path}")
    assert result.returncode != 0, result.stderr
    # The head came, then the connection was reset, not ended in order.
    with connect_client(lab) as sock:
        sock.sendall(request(path))
        received = b""
        with pytest.raises(ConnectionResetError):
            while piece := sock.recv(65536):
                received += piece
        assert received.startswith(b"HTTP/1.1 200 OK\r\n")


def test_an_idle_client_is_closed_after_the_idle_limit(lab, odd, proxy):
    with connect_client(lab, timeout=5) as sock, sock.makefile("rb") as stream:
        sock.sendall(request("/length"))
        assert read_response(stream)[2] == BODY
        started = time.monotonic()
        assert stream_end(sock) == "nothing yet"  # 5 s
        sock.settimeout(IDLE_LIMIT + 15)
        assert stream_end(sock) == "clean end"
        assert IDLE_LIMIT - 1 <= time.monotonic() - started <= IDLE_LIMIT + 15


def test_idle_clients_hold_no_worker(lab, web, proxy):
    clients = []
    try:
        for _ in range(50):
            sock = connect_client(lab)
            clients.append((sock, sock.makefile("rb")))
            sock.sendall(request("/who", port=WEB_PORT))
        for sock, stream in clients:
            assert read_response(stream)[2] == NODE_UPLINK_ADDRESS.encode()
        # Sixteen workers: were the idle clients holding them, this would wait
        # for them to give up.
        started = time.monotonic()
        result = curl_verbose(lab, f"http://{INTERNET_ADDRESS}:{WEB_PORT}/who")
        assert result.returncode == 0 and result.stdout == NODE_UPLINK_ADDRESS, result.stderr
        assert time.monotonic() - started < 5
        # And every idle client may go on.
        for sock, stream in clients:
            sock.sendall(request("/who", port=WEB_PORT))
        for sock, stream in clients:
            assert read_response(stream)[2] == NODE_UPLINK_ADDRESS.encode()
    finally:
        for sock, stream in clients:
            stream.close()
            sock.close()


def test_stopping_closes_idle_clients(lab, web):
    sig = signal.SIGINT if WINDOWS else signal.SIGTERM
    address = ("127.0.0.1", 8082)
    connect = Connect(lab, "keepalive-stop", "--socks", "127.0.0.1:1085", "--http", f"{address[0]}:{address[1]}")
    connect.wait_line(r"serving HTTP proxy on 127\.0\.0\.1:8082")
    with connect_client(lab, address) as sock, sock.makefile("rb") as stream:
        sock.sendall(request("/who", port=WEB_PORT))
        assert read_response(stream)[2] == NODE_UPLINK_ADDRESS.encode()
        stopped = threading.Thread(target=lambda: connect.stop(sig))
        started = time.monotonic()
        stopped.start()
        sock.settimeout(IDLE_LIMIT - 5)
        assert stream_end(sock) == "clean end"
        assert time.monotonic() - started < IDLE_LIMIT - 5
        stopped.join(30)
    assert connect.process.returncode == 0, connect.lines
