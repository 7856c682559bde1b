"""WireGuard peers in private network namespaces: our engine (the wg-tun tool
over a TUN interface) and wireguard-go configured with wg.

    with Lab() as lab:
        a, b = lab.namespace("a"), lab.namespace("b")
        lab.link(a, "240.0.1.1/24", b, "240.0.1.2/24")
        ours = OurPeer(lab, a, "10.99.0.1/24")
        theirs = GoPeer(lab, b, "10.99.0.2/24")
        connect(ours, "240.0.1.1", theirs, "240.0.1.2")
        a.run(["ping", "-c1", "10.99.0.2"])
"""

import base64
import itertools
import os
import socket
import subprocess
import time

_names = itertools.count()


def build_dir():
    return os.environ.get("HALVIRVPN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def wg_tun_path():
    return os.path.join(build_dir(), "wg-tun")


def generate_key():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()
    return private, public


def generate_preshared_key():
    return subprocess.run(["wg", "genpsk"], capture_output=True, text=True, check=True).stdout.strip()


def hex_key(b64):
    return base64.b64decode(b64).hex()


def set_go_interface(name, lines):
    """Applies configuration lines to wireguard-go's interface `name` through
    its control socket, as `wg set` does, without starting a process (that
    costs some milliseconds, more on a busy machine)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
        control.connect(f"/var/run/wireguard/{name}.sock")
        control.sendall("".join(f"{line}\n" for line in ["set=1", *lines, ""]).encode())
        reply = b""
        while not reply.endswith(b"\n\n"):
            chunk = control.recv(4096)
            if not chunk:
                break
            reply += chunk
    if reply != b"errno=0\n\n":
        raise RuntimeError(f"wireguard-go {name} refused its configuration: {reply!r}")


def _interface_name(kind):
    # wireguard-go's control socket lives in /var/run/wireguard, shared by all
    # namespaces, so names must be unique across the machine.
    return f"{kind}{os.getpid() % 10000}n{next(_names)}"


def _wait_for(predicate, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def _configure_interface(ns, name, address, mtu):
    _wait_for(lambda: ns.run(["ip", "link", "show", name], check=False).returncode == 0, f"interface {name}")
    ns.ip("addr", "add", address, "dev", name)
    ns.ip("link", "set", name, "mtu", str(mtu), "up")


class OurPeer:
    """Our engine on a TUN interface, driven through wg-tun's standard input."""

    def __init__(self, lab, ns, address, mtu=1420, verbose=False):
        self.lab, self.ns = lab, ns
        self.private, self.public = generate_key()
        self.name = _interface_name("hw")
        args = [wg_tun_path(), self.name, "--mtu", str(mtu)] + (["--verbose"] if verbose else [])
        self.process = ns.start(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None, text=True)
        _configure_interface(ns, self.name, address, mtu)
        self.tunnel_address = address.split("/")[0]

    def _command(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def set(self, text):
        """Applies configuration text; returns "ok" or the error line."""
        self._command(text + "\n")
        return self.process.stdout.readline().strip()

    def up(self):
        self._command("up\n")
        return self.process.stdout.readline().strip()

    def get(self):
        """The configuration text as a list of (key, value) pairs."""
        self._command("get\n")
        pairs = []
        for line in iter(self.process.stdout.readline, ""):
            line = line.rstrip("\n")
            if not line:
                break
            key, _, value = line.partition("=")
            pairs.append((key, value))
        return pairs

    def peer_stats(self, public_b64):
        """The get() lines of one peer as a dict."""
        stats, current = {}, None
        for key, value in self.get():
            if key == "public_key":
                current = value
            elif current == hex_key(public_b64):
                stats[key] = value
        return stats

    def configure(self, listen_port=None, peers=()):
        lines = [f"private_key={hex_key(self.private)}"]
        if listen_port is not None:
            lines.append(f"listen_port={listen_port}")
        lines.append("replace_peers=true")
        for peer in peers:
            lines.append(f"public_key={hex_key(peer['public'])}")
            if peer.get("psk"):
                lines.append(f"preshared_key={hex_key(peer['psk'])}")
            if peer.get("endpoint"):
                lines.append(f"endpoint={peer['endpoint']}")
            if peer.get("keepalive"):
                lines.append(f"persistent_keepalive_interval={peer['keepalive']}")
            lines.append("replace_allowed_ips=true")
            for prefix in peer["allowed"]:
                lines.append(f"allowed_ip={prefix}")
        result = self.set("\n".join(lines) + "\n")
        if result != "ok":
            raise RuntimeError(f"wg-tun refused its configuration: {result}")


class GoPeer:
    """wireguard-go on its own interface, configured with wg."""

    def __init__(self, lab, ns, address, mtu=1420):
        self.lab, self.ns = lab, ns
        self.private, self.public = generate_key()
        self.name = _interface_name("gw")
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        self.process = ns.start(["wireguard-go", "-f", self.name], env=env)
        _wait_for(lambda: os.path.exists(f"/var/run/wireguard/{self.name}.sock"), f"wireguard-go {self.name}")
        _configure_interface(ns, self.name, address, mtu)
        self.tunnel_address = address.split("/")[0]

    def configure(self, listen_port=None, peers=()):
        key_file = os.path.join("/tmp", f"{self.name}.key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.private)
        try:
            args = ["wg", "set", self.name, "private-key", key_file]
            if listen_port is not None:
                args += ["listen-port", str(listen_port)]
            self.ns.run(args)
            for peer in peers:
                args = ["wg", "set", self.name, "peer", peer["public"], "allowed-ips", ",".join(peer["allowed"])]
                if peer.get("endpoint"):
                    args += ["endpoint", peer["endpoint"]]
                if peer.get("keepalive"):
                    args += ["persistent-keepalive", str(peer["keepalive"])]
                psk_file = None
                if peer.get("psk"):
                    psk_file = key_file + ".psk"
                    with open(os.open(psk_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                        f.write(peer["psk"])
                    args += ["preshared-key", psk_file]
                self.ns.run(args)
                if psk_file:
                    os.unlink(psk_file)
        finally:
            os.unlink(key_file)

    def peer_stats(self, public_b64):
        dump = self.ns.run(["wg", "show", self.name, "dump"]).stdout.splitlines()[1:]
        for line in dump:
            fields = line.split("\t")
            if fields[0] == public_b64:
                return {"endpoint": fields[2], "latest_handshake": int(fields[4]), "rx_bytes": int(fields[5]),
                        "tx_bytes": int(fields[6])}
        return None


def connect(a, a_endpoint_host, b, b_endpoint_host, psk=None, a_port=51820, b_port=51821, a_initiates=True):
    """Pairs two peers: each allows the other's tunnel address. The initiating
    side knows the other's endpoint; the other learns it from the handshake."""
    a.configure(listen_port=a_port, peers=[{
        "public": b.public, "psk": psk, "allowed": [b.tunnel_address + "/32"],
        "endpoint": f"{b_endpoint_host}:{b_port}" if a_initiates else None}])
    b.configure(listen_port=b_port, peers=[{
        "public": a.public, "psk": psk, "allowed": [a.tunnel_address + "/32"],
        "endpoint": None if a_initiates else f"{a_endpoint_host}:{a_port}"}])


def generate_psk():
    return subprocess.run(["wg", "genpsk"], capture_output=True, text=True, check=True).stdout.strip()


def tcp_echo(client_ns, server_ns, server_address, size=1 << 20, port=5201, timeout=30):
    """Sends `size` bytes over TCP from client_ns to server_ns and reads them
    back: data crosses the tunnel both ways. Returns the echoed bytes."""
    import socket
    import threading

    with server_ns.entered():
        listener = socket.create_server((server_address, port))
    listener.settimeout(timeout)
    failure = []

    def serve():
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(timeout)
                while chunk := conn.recv(65536):
                    conn.sendall(chunk)
        except OSError as error:
            failure.append(error)

    server = threading.Thread(target=serve)
    server.start()
    payload = os.urandom(size)
    received = bytearray()
    try:
        with client_ns.entered():
            conn = socket.create_connection((server_address, port), timeout=timeout)
        with conn:
            sender = threading.Thread(target=lambda: (conn.sendall(payload), conn.shutdown(socket.SHUT_WR)))
            sender.start()
            while chunk := conn.recv(65536):
                received += chunk
            sender.join()
    finally:
        server.join(timeout)
        listener.close()
    if failure:
        raise failure[0]
    return bytes(received) == payload


def tcp_stream(client_ns, server_ns, server_address, seconds, port=5204, chunk=16384, pause=0.01, timeout=30):
    """Streams paced data over TCP from client_ns to server_ns for `seconds`
    (a chunk, then a pause). Returns the bytes sent, the bytes received and
    the longest time in seconds the receiver went without data; a stream that
    stalls for `timeout` seconds is given up."""
    import socket
    import threading

    with server_ns.entered():
        listener = socket.create_server((server_address, port))
    listener.settimeout(timeout)
    outcome = {"received": 0, "gap": 0.0}

    def receive():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(timeout)
            last = time.monotonic()
            while True:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    data = None
                now = time.monotonic()
                outcome["gap"] = max(outcome["gap"], now - last)
                last = now
                if not data:
                    return
                outcome["received"] += len(data)

    receiver = threading.Thread(target=receive)
    receiver.start()
    sent = 0
    payload = os.urandom(chunk)
    try:
        with client_ns.entered():
            conn = socket.create_connection((server_address, port), timeout=timeout)
        with conn:
            end = time.monotonic() + seconds
            try:
                while time.monotonic() < end:
                    conn.sendall(payload)
                    sent += len(payload)
                    time.sleep(pause)
            except socket.timeout:
                pass
            conn.shutdown(socket.SHUT_WR)
            receiver.join()
    finally:
        listener.close()
        receiver.join()
    return sent, outcome["received"], outcome["gap"]


def udp_probe(client_ns, server_ns, server_address, port=5202, attempts=20, timeout=1.0):
    """True once a UDP datagram crosses the tunnel and its echo returns."""
    import socket
    import threading

    with server_ns.entered():
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind((server_address, port))
    server.settimeout(0.1)
    stop = threading.Event()

    def echo():
        while not stop.is_set():
            try:
                data, source = server.recvfrom(2048)
                server.sendto(data, source)
            except socket.timeout:
                continue
            except OSError:
                return

    thread = threading.Thread(target=echo, daemon=True)
    thread.start()
    with client_ns.entered():
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(timeout)
    try:
        for _ in range(attempts):
            client.sendto(b"probe", (server_address, port))
            try:
                if client.recv(2048) == b"probe":
                    return True
            except socket.timeout:
                continue
        return False
    finally:
        stop.set()
        thread.join()
        client.close()
        server.close()
