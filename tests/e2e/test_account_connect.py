"""`account connect` end to end: our own node (`account host-node`) in a
private namespace, the proxy's clients (curl, raw sockets, headless Chromium)
in the client namespace, and servers in the "internet" namespace, which the
client namespace cannot reach but through the tunnel."""

import http.server
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import dns_server  # noqa: E402
import host_node_lab  # noqa: E402
from flow_services import TcpService, hold_until_closed  # noqa: E402
from node_process import start_host_node  # noqa: E402
from netns import INTERNET_ADDRESS, NODE_UPLINK_ADDRESS, PYTHON, SUPPORT, wait_for_line  # noqa: E402
from program import BUILD_DIR as BUILD, WINDOWS, interrupt, start  # noqa: E402

SOCKS, HTTP = ("127.0.0.1", 1080), ("127.0.0.1", 8080)
WEB_PORT = 8081  # plain HTTP in the internet namespace
CLOSED_PORT = 9  # nothing listens there: the server resets
ECHO = host_node_lab.ECHO_NAME
PAGE_TEXT = "Reached through the tunnel"


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    with host_node_lab.module_lab(str(tmp_path_factory.mktemp("connect-lab")), BUILD) as built:
        yield built


class WebServer:
    """Plain HTTP in the internet namespace: /who answers the caller's
    address, /page a small HTML page."""

    def __init__(self, ns):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/who":
                    body = self.client_address[0].encode()
                    kind = "text/plain"
                else:
                    body = f"<html><head><title>lab</title></head><body><h1>{PAGE_TEXT}</h1></body></html>".encode()
                    kind = "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        with ns.entered():
            self.server = http.server.ThreadingHTTPServer((INTERNET_ADDRESS, WEB_PORT), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@pytest.fixture(scope="module")
def web(lab):
    server = WebServer(lab.internet)
    yield server
    server.close()


class Connect:
    """`account connect` running in the client namespace; its standard error
    is read line by line as it comes."""

    def __init__(self, lab, name, *args, preexec_fn=None):
        self.home = lab.home(name, lab.client)
        self.process = start(lab.client.program_command(lab.program, "account", "connect", "--node",
                                                        host_node_lab.NODE_ID, *args),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, env=self.home.env(), preexec_fn=preexec_fn)
        lab.lab.processes.append(self.process)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_line(self, pattern, timeout=30):
        with self.changed:
            if not self.changed.wait_for(lambda: any(re.fullmatch(pattern, l) for l in self.lines) or
                                         self.process.poll() is not None, timeout):
                raise AssertionError(f"no line {pattern!r} in {self.lines}")
            if not any(re.fullmatch(pattern, l) for l in self.lines):
                raise AssertionError(f"exited {self.process.returncode} without {pattern!r}: {self.lines}")

    def stop(self, sig=signal.SIGINT, timeout=30):
        interrupt(self.process, sig)
        status = self.process.wait(timeout)
        self.reader.join(10)
        return status


@pytest.fixture(scope="module")
def proxy(lab):
    connect = Connect(lab, "proxy-user", "--http", f"{HTTP[0]}:{HTTP[1]}")
    connect.wait_line(r"serving SOCKS5 on 127\.0\.0\.1:1080")
    connect.wait_line(r"serving HTTP proxy on 127\.0\.0\.1:8080")
    yield connect
    assert connect.stop() == 0, connect.lines


def curl(lab, *args):
    result = lab.client.run(["curl", "-sS", "--max-time", "30", "--cacert", lab.ca_file, *args], check=False,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def local_resolver(lab):
    """The client namespace's own resolver on 127.0.0.1:53, which knows the
    lab's names: a lookup made on the client's side would succeed, and show."""
    folder = f"/etc/netns/{lab.client.name}"
    os.makedirs(folder, exist_ok=True)
    lab.lab.cleanups.append(lambda: shutil.rmtree(folder, ignore_errors=True))
    with open(os.path.join(folder, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    server = lab.client.start([PYTHON, os.path.join(SUPPORT, "dns_server.py"), "--listen", "127.0.0.1:53",
                               "--record", f"{ECHO}={INTERNET_ADDRESS}"], stdout=subprocess.PIPE, text=True)
    wait_for_line(server, "listening", "the client's resolver")


def dns_counter(ns):
    """Counts DNS packets (UDP and TCP to port 53) that namespace ns sends
    itself: returns a function giving the count so far."""
    rules = [["OUTPUT", "-p", proto, "--dport", "53"] for proto in ("udp", "tcp")]
    for rule in rules:
        ns.run(["iptables", "-I", *rule])

    def count():
        table = ns.run(["iptables", "-nvxL", "OUTPUT"]).stdout
        return sum(int(n) for n in re.findall(r"^\s*(\d+)\s+\d+\s+\S*\s*(?:6|17)\s.*dpt:53$", table, re.M))

    return count


def test_curl_reaches_the_internet_from_the_node_with_names_resolved_in_the_tunnel(lab, web, proxy, local_resolver):
    leaked = dns_counter(lab.client)
    socks = f"{SOCKS[0]}:{SOCKS[1]}"
    http_proxy = f"http://{HTTP[0]}:{HTTP[1]}"
    # Every server sees the node's outbound address, names included.
    assert curl(lab, "--socks5-hostname", socks, f"https://{ECHO}/ip").strip() == NODE_UPLINK_ADDRESS
    assert curl(lab, "--socks5-hostname", socks, f"http://{ECHO}:{WEB_PORT}/who") == NODE_UPLINK_ADDRESS
    assert curl(lab, "--proxy", http_proxy, f"https://{ECHO}/ip").strip() == NODE_UPLINK_ADDRESS
    assert curl(lab, "--proxy", http_proxy, f"http://{ECHO}:{WEB_PORT}/who") == NODE_UPLINK_ADDRESS
    assert curl(lab, "--proxy", http_proxy, f"http://{INTERNET_ADDRESS}:{WEB_PORT}/page").count(PAGE_TEXT) == 1
    assert leaked() == 0
    # The count would show a lookup made here: curl's own, with --socks5.
    assert curl(lab, "--socks5", socks, f"http://{ECHO}:{WEB_PORT}/who") == NODE_UPLINK_ADDRESS
    assert leaked() > 0
    proxy.wait_line(r"up: tunnel to node exit-1 at .*")


def socks_request(command, address, port=80):
    """A SOCKS5 request: `address` an IPv4 text, a name, or 16 bytes of IPv6."""
    if isinstance(address, bytes):
        encoded = b"\x04" + address
    elif re.fullmatch(r"[\d.]+", address):
        encoded = b"\x01" + socket.inet_aton(address)
    else:
        encoded = b"\x03" + bytes([len(address)]) + address.encode()
    return bytes([5, command, 0]) + encoded + struct.pack("!H", port)


def socks_reply(lab, request):
    """The reply code the proxy gives `request`."""
    with lab.client.entered():
        sock = socket.create_connection(SOCKS, timeout=30)
    with sock:
        sock.sendall(b"\x05\x01\x00")
        assert sock.recv(2) == b"\x05\x00"
        sock.sendall(request)
        reply = sock.recv(10)
        assert reply[:1] == b"\x05" and len(reply) >= 2, reply
        return reply[1]


def http_status(lab, head):
    with lab.client.entered():
        sock = socket.create_connection(HTTP, timeout=30)
    with sock:
        sock.sendall(head.encode())
        answer = sock.recv(4096).decode()
        return int(answer.split()[1])


@pytest.mark.parametrize("request_bytes, code", [
    (socks_request(1, INTERNET_ADDRESS, CLOSED_PORT), 0x05),          # the target resets: refused
    (socks_request(1, "10.20.30.40"), 0x02),                          # not on the internet: not allowed
    (socks_request(1, "127.0.0.1", 1080), 0x02),                      # nor the client's own loopback
    (socks_request(1, "nowhere.test"), 0x04),                         # no such name: host unreachable
    (socks_request(1, bytes(15) + b"\x01"), 0x08),                    # IPv6: address type not supported
    (socks_request(2, INTERNET_ADDRESS), 0x07),                       # BIND: command not supported
], ids=["refused", "private", "loopback", "unknown-name", "ipv6", "bind"])
def test_socks5_reply_codes(lab, proxy, request_bytes, code):
    assert socks_reply(lab, request_bytes) == code


@pytest.mark.parametrize("head, status", [
    (f"CONNECT {INTERNET_ADDRESS}:{CLOSED_PORT} HTTP/1.1\r\nHost: x\r\n\r\n", 502),
    ("GET http://10.20.30.40/ HTTP/1.1\r\nHost: 10.20.30.40\r\n\r\n", 403),
    ("GET https://echo.test/ HTTP/1.1\r\nHost: echo.test\r\n\r\n", 501),
    ("garbage\r\n\r\n", 400),
], ids=["refused", "private", "https-uri", "garbage"])
def test_http_proxy_statuses(lab, proxy, head, status):
    assert http_status(lab, head) == status


def test_udp_associate_carries_dns_queries_through_the_tunnel(lab, proxy):
    with lab.client.entered():
        control = socket.create_connection(SOCKS, timeout=30)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with control, udp:
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(15)
        control.sendall(b"\x05\x01\x00")
        assert control.recv(2) == b"\x05\x00"
        control.sendall(socks_request(3, "0.0.0.0", 0))
        reply = control.recv(10)
        assert reply[:4] == b"\x05\x00\x00\x01", reply
        relay = (socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[8:10])[0])
        server = b"\x01" + socket.inet_aton(INTERNET_ADDRESS) + struct.pack("!H", 53)
        # To the lab's DNS server by address, then by its name (resolved in the tunnel).
        for destination in (server, b"\x03" + bytes([len(ECHO)]) + ECHO.encode() + struct.pack("!H", 53)):
            udp.sendto(b"\x00\x00\x00" + destination + dns_server.query(ECHO), relay)
            answer, source = udp.recvfrom(4096)
            assert source == relay
            assert answer[:3 + len(server)] == b"\x00\x00\x00" + server  # from where it came, as IPv4
            assert answer.endswith(socket.inet_aton(INTERNET_ADDRESS))   # the A record


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)$", f.read(), re.M).group(1))


def test_garbage_drops_and_many_idle_streams_neither_kill_nor_swell_the_proxy(lab, proxy):
    clients = []

    def connected(address):
        with lab.client.entered():
            sock = socket.create_connection(address, timeout=30)
        clients.append(sock)
        return sock

    try:
        for n in range(300):
            sock = connected(SOCKS if n % 2 else HTTP)
            if n % 3 == 0:
                sock.sendall(os.urandom(1 + n % 700))
            elif n % 3 == 1:
                sock.sendall(b"\x05\x01")  # a greeting cut short
            sock.close()

        # Established streams wait in the relay, not in threads of their own
        # (a hundred: the node gives one client no more than half its slots).
        with TcpService(lab.internet, INTERNET_ADDRESS, 7000, hold_until_closed) as service:
            for _ in range(100):
                sock = connected(SOCKS)
                sock.sendall(b"\x05\x01\x00" + socks_request(1, INTERNET_ADDRESS, 7000))
                assert sock.recv(2) == b"\x05\x00"
                assert sock.recv(10)[1] == 0
            service.wait_live(lambda live: live == 100, timeout=30, what="100 streams at the server")
            if not WINDOWS:  # under Wine the process started is the launcher
                assert thread_count(proxy.process.pid) < 50
    finally:
        for sock in clients:
            sock.close()
    assert curl(lab, "--socks5-hostname", f"{SOCKS[0]}:{SOCKS[1]}", f"https://{ECHO}/ip").strip() == \
        NODE_UPLINK_ADDRESS


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "ctrl-c"])
def test_interrupt_ends_with_status_0_and_disconnected(lab, sig):
    if WINDOWS and sig == signal.SIGTERM:
        pytest.skip("Windows has Ctrl+C (SIGINT under Wine) and no SIGTERM")
    connect = Connect(lab, f"short-run-{sig}", "--socks", "127.0.0.1:1081")
    connect.wait_line(r"serving SOCKS5 on 127\.0\.0\.1:1081")
    assert connect.stop(sig) == 0, connect.lines
    assert connect.lines[-1] == "disconnected"


def test_a_node_that_never_answers_ends_the_run_with_status_1(lab):
    # What reaches the node's port is dropped there, silently, as on a path
    # that has lost the node (the other clients' sessions outlive the test).
    rule = ["INPUT", "-p", "udp", "--dport", str(host_node_lab.NODE_PORT), "-j", "DROP"]
    lab.node.run(["iptables", "-I", *rule])
    try:
        connect = Connect(lab, "unanswered", "--socks", "127.0.0.1:1084")
        status = connect.process.wait(timeout=90)
        connect.reader.join(10)
    finally:
        lab.node.run(["iptables", "-D", *rule])
    assert status == 1
    assert re.fullmatch(r"halvirvpn: tunnel to node exit-1 lost: no handshake for 3\d s", connect.lines[-1]), connect.lines
    assert not any(line.startswith("up:") for line in connect.lines)


@pytest.mark.skipif(WINDOWS, reason="Windows has no limit on open sockets to raise")
def test_the_proxy_may_hold_as_many_sockets_as_the_system_allows(lab):
    def lower_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    connect = Connect(lab, "many-clients", "--socks", "127.0.0.1:1083", preexec_fn=lower_soft_limit)
    connect.wait_line(r"serving SOCKS5 on 127\.0\.0\.1:1083")
    with open(f"/proc/{connect.process.pid}/limits") as f:
        soft, hard = re.search(r"^Max open files\s+(\S+)\s+(\S+)", f.read(), re.M).groups()
    assert connect.stop() == 0
    assert soft == hard


def test_quiet_prints_nothing_but_errors(lab):
    connect = Connect(lab, "quiet-run", "--socks", "127.0.0.1:1082", "--quiet")
    with lab.client.entered():
        # The listener is there once a connection is taken.
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", 1082), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
    assert connect.stop(signal.SIGINT) == 0
    assert connect.lines == []


def test_headless_chromium_loads_a_page_through_the_socks_proxy(lab, web, proxy, tmp_path):
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed (scripts/bootstrap installs it)")
    # By name, which the browser leaves to the proxy (its own resolver finds
    # nothing): Chromium will not ask a proxy for an address in 240.0.0.0/4.
    url = f"http://{ECHO}:{WEB_PORT}/page"
    common = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              f"--user-data-dir={tmp_path / 'profile'}", f"--proxy-server=socks5://{SOCKS[0]}:{SOCKS[1]}",
              "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"]
    dom = lab.client.run([*common, "--dump-dom", url], timeout=120)
    assert PAGE_TEXT in dom.stdout
    shot = tmp_path / "page.png"
    lab.client.run([*common, f"--screenshot={shot}", "--window-size=800,600", url], timeout=120)
    print(f"screenshot: {shot}")
    assert shot.stat().st_size > 0


def test_the_tunnel_recovers_when_the_node_restarts(lab, proxy):
    """Last in the file: it restarts the lab's node."""
    socks = f"{SOCKS[0]}:{SOCKS[1]}"
    assert curl(lab, "--socks5-hostname", socks, f"https://{ECHO}/ip").strip() == NODE_UPLINK_ADDRESS
    lab.host.interrupt()
    assert lab.host.wait_exit(timeout=30) == 0
    lab.host = start_host_node(lab.node_home, "--node-id", host_node_lab.NODE_ID, namespace=lab.node,
                               program=lab.program)
    lab.lab.cleanups.append(lab.host.close)
    lab.host.wait_event(lambda e: e["state"] == "running", timeout=60, what="the restarted node running")
    # The node has forgotten the session; the client's engine finds that out
    # from unanswered packets and shakes hands again (some 15 s).
    deadline = time.monotonic() + 90
    while True:
        result = lab.client.run(["curl", "-sS", "--max-time", "5", "--cacert", lab.ca_file, "--socks5-hostname",
                                 socks, f"https://{ECHO}/ip"], check=False)
        if result.returncode == 0:
            break
        assert time.monotonic() < deadline, result.stderr
    assert result.stdout.strip() == NODE_UPLINK_ADDRESS
    assert proxy.process.poll() is None
