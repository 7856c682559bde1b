"""Private network namespaces for tests that send real packets.

A Lab owns every namespace, link and process it creates and removes them all
when it closes, also when the test fails half-way. Hosts get 240.0.0.0/4
addresses, so nothing a test sends can reach a real network.

    with Lab() as lab:
        a, b = lab.namespace("a"), lab.namespace("b")
        lab.link(a, "240.0.1.1/24", b, "240.0.1.2/24")
        server = b.start(["python3", "-m", "http.server"])
        a.run(["ping", "-c1", "240.0.1.2"])

The labs of the tests and benchmarks build on it: `BuiltLab` and the exit
node's address plan (`exit_topology`), the stand-in internet services, and
the waits they share.
"""

import contextlib
import ctypes
import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time

from program import WINDOWS, command, private_wine_prefix, stop_wine

SUPPORT = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # the services' modules are the system's
_counter = itertools.count()
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns failed")


def unavailable_reason():
    """Why namespace tests cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespace tests need root"
    if not os.path.exists("/dev/net/tun"):
        return "network namespace tests need /dev/net/tun"
    return None


def require_namespaces():
    """Skips the calling test, saying why, when namespaces are unavailable; in
    CI they must run, so there the same reason fails it."""
    import pytest

    reason = unavailable_reason()
    if reason and os.environ.get("CI"):
        pytest.fail(f"{reason} (CI is set, so this is a failure)")
    if reason:
        pytest.skip(reason)


class Namespace:
    def __init__(self, lab, name):
        self.lab = lab
        self.name = name
        self._wine_prefix = None

    def wine_prefix(self):
        """For a Windows build, the Wine prefix of the programs run here: Wine
        makes a program's sockets in its server, so each namespace has a
        server, and a prefix, of its own (a copy, removed with the lab). None
        for a Linux build."""
        if WINDOWS and self._wine_prefix is None:
            folder = tempfile.mkdtemp(prefix="halvirvpn-wine-")
            self._wine_prefix = private_wine_prefix(os.path.join(folder, "prefix"))
            self.lab.cleanups.append(lambda: (stop_wine(self._wine_prefix), shutil.rmtree(folder)))
        return self._wine_prefix

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def program_command(self, program, *args):
        """The command line that runs a build's program (Linux or Windows) here."""
        return self.command(command(program, *args, wine_prefix=self.wine_prefix()))

    def run(self, args, check=True, **kwargs):
        """Runs a command inside the namespace to its end."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("timeout", 60)
        result = subprocess.run(self.command(args), **kwargs)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed in {self.name}: {result.stderr.strip()}")
        return result

    def start(self, args, **kwargs):
        """Starts a background process inside the namespace; the lab stops it."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(self.command(args), start_new_session=True, **kwargs)
        self.lab.processes.append(process)
        return process

    def ip(self, *args):
        return self.run(["ip", *args])

    @contextlib.contextmanager
    def entered(self):
        """Moves the calling thread into the namespace for the block. Sockets
        made inside stay in the namespace, so a server of the test process
        can listen there and be served from any thread."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield self
            finally:
                _setns(own)
        finally:
            os.close(target)
            os.close(own)


class Lab:
    """A set of namespaces, their links and their processes."""

    def __init__(self):
        self.prefix = f"hv{os.getpid()}x{next(_counter)}"
        self.namespaces = []
        self.processes = []
        self.cleanups = []  # callables run first when the lab closes

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def namespace(self, role):
        name = f"{self.prefix}{role}"
        subprocess.run(["ip", "netns", "add", name], check=True)
        ns = Namespace(self, name)
        self.namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def link(self, a, a_address, b, b_address):
        """Connects two namespaces by a veth pair; addresses in CIDR form.
        Returns the interface names (in a, in b)."""
        n = next(_counter)
        a_if, b_if = f"veth{n}a", f"veth{n}b"
        a.ip("link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name)
        a.ip("addr", "add", a_address, "dev", a_if)
        b.ip("addr", "add", b_address, "dev", b_if)
        a.ip("link", "set", a_if, "up")
        b.ip("link", "set", b_if, "up")
        return a_if, b_if

    def stop(self, process, timeout=10):
        """Ends one background process (its whole process group)."""
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if process in self.processes:
            self.processes.remove(process)

    def close(self):
        while self.cleanups:
            self.cleanups.pop()()
        for process in list(reversed(self.processes)):
            self.stop(process)
        for ns in reversed(self.namespaces):
            # Any process still inside (a daemon that escaped its group) would
            # keep the namespace alive; end them before removing it.
            pids = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", ns.name], capture_output=True)
        self.namespaces.clear()


# The address plan of an exit node between clients and an internet:
#
#     client 0  240.0.1.2 ── 240.0.1.1  node  240.0.2.1 ── 240.0.2.2  internet
#     client n  240.0.<n+2>.2 ── 240.0.<n+2>.1 (n >= 1)
NODE_UPLINK_ADDRESS, INTERNET_ADDRESS = "240.0.2.1", "240.0.2.2"
INTERNET_NETWORK = "240.0.2.0/24"


def client_link(n):
    """The n-th client's link (from 0): the client's and the node's address."""
    network = 1 if n == 0 else n + 2
    return f"240.0.{network}.2", f"240.0.{network}.1"


def exit_topology(lab, clients=1):
    """Namespaces for the plan above: returns (clients, node, internet, the
    node's uplink interface)."""
    node, internet = lab.namespace("n"), lab.namespace("i")
    client_namespaces = [lab.namespace("c" if clients == 1 else f"c{n}") for n in range(clients)]
    for n, client in enumerate(client_namespaces):
        client_address, node_address = client_link(n)
        lab.link(client, f"{client_address}/24", node, f"{node_address}/24")
    _, uplink = lab.link(internet, f"{INTERNET_ADDRESS}/24", node, f"{NODE_UPLINK_ADDRESS}/24")
    return client_namespaces, node, internet, uplink


class BuiltLab:
    """A Lab that a subclass fills in its `_build`; close() removes everything
    made, also when building fails half-way."""

    def __init__(self, *build_args):
        self.lab = Lab()
        try:
            self._build(*build_args)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.lab.close()


def wait_for_line(process, prefix, what):
    """The first line a started service prints, which must start with prefix."""
    line = process.stdout.readline()
    if not line.startswith(prefix):
        raise RuntimeError(f"{what} did not start")
    return line


def wait_for(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(interval)


def start_internet_services(ns, address, workdir, names):
    """An HTTPS echo service on address:443 answering for `names` with a
    certificate of a test CA, and a DNS server on address:53 that resolves
    them to address. Returns the CA file that clients must trust."""
    pki = os.path.join(workdir, "pki")
    os.makedirs(pki, exist_ok=True)
    echo = ns.start([PYTHON, os.path.join(SUPPORT, "echo_service.py"), "--listen", f"{address}:443",
                     "--pki-dir", pki, "--ip", address, *(a for n in names for a in ("--name", n))],
                    stdout=subprocess.PIPE, text=True)
    wait_for_line(echo, "listening", "echo service")
    dns = ns.start([PYTHON, os.path.join(SUPPORT, "dns_server.py"), "--listen", f"{address}:53",
                    *(a for n in names for a in ("--record", f"{n}={address}"))], stdout=subprocess.PIPE, text=True)
    wait_for_line(dns, "listening", "DNS server")
    return os.path.join(pki, "ca.pem")
