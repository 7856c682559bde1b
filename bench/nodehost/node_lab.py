"""An exit node between its clients and the internet, in private namespaces,
with three kinds of node that can sit in the middle:

    client 1  240.0.1.2 ── 240.0.1.1  node  240.0.2.1 ── 240.0.2.2  internet
    wg-tun 10.77.0.2                  │                     iperf3, stream server
    client 2  240.0.3.2 ── 240.0.3.1 ─┤
    wg-tun 10.77.0.3                  ⋮
    client n  240.0.<n+1>.2 ── 240.0.<n+1>.1
    wg-tun 10.77.0.<n+1>

- "ours": `halvirvpn account host-node` (our engine, userspace stack, flows
  re-created as the host's sockets), registered with the stand-in control
  service that listens on the node namespace's loopback;
- "wireguard-go": wireguard-go on an interface, kernel forwarding and NAT
  (MASQUERADE on the uplink);
- "wg-tun": our engine on a TUN interface, kernel forwarding and NAT.

A client is always our engine on a TUN interface (wg-tun) with a fixed key
of its own, routing the internet's /24 into the tunnel; each has a namespace
of its own, as two of them in one would fight over that route. Every node
listens on port 51820 of all its addresses and knows the `clients` plus
`extra_peers` keys that never connect. Only one node runs at a time; the lab
removes everything it made.
"""

import os
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import netns  # noqa: E402
import wg_lab  # noqa: E402
from account_cli import Home  # noqa: E402
from control_service import ControlService  # noqa: E402
from node_process import NO_WAY_OUT, HostNode  # noqa: E402

from netns import INTERNET_ADDRESS, INTERNET_NETWORK, client_link, wait_for  # noqa: E402,F401 (the benchmarks use them from here)

NODE_PORT = 51820
SUBNET = "10.77.0.0/24"
NODE_TUNNEL_ADDRESS = "10.77.0.1/24"
NODE_ID = "bench-exit"
KINDS = ("ours", "wireguard-go", "wg-tun")


def tunnel_address(n):
    """The tunnel address of the n-th peer the nodes know (from 0): the
    clients first, then the peers that never connect."""
    return f"10.77.0.{n + 2}"


class NodeLab(netns.BuiltLab):
    def __init__(self, build, mtu=1420, clients=1, extra_peers=0):
        self.build = os.path.abspath(build)
        os.environ["HALVIRVPN_BUILD_DIR"] = self.build
        self.mtu = mtu
        super().__init__(clients, extra_peers)

    def _build(self, clients, extra_peers):
        lab = self.lab
        self.workdir = tempfile.TemporaryDirectory(prefix="bench-nodehost-")
        lab.cleanups.append(self.workdir.cleanup)
        self.clients, self.node, self.internet, self.uplink = netns.exit_topology(lab, clients)
        self.client_keys = [wg_lab.generate_key() for _ in range(clients)]
        # Every peer the nodes know, (public key, tunnel address), clients first.
        self.peers = [(key, tunnel_address(n)) for n, key in
                      enumerate([public for _, public in self.client_keys] +
                                [wg_lab.generate_key()[1] for _ in range(extra_peers)])]
        self._start_control_service()

    # -- our node's control service and account

    def _start_control_service(self):
        with self.node.entered():
            self.control = ControlService()
        self.control.start()
        self.lab.cleanups.append(self.control.stop)
        self.control.add_user("bench", "bench-pass", admin=True)
        self.home = Home(os.path.join(self.workdir.name, "home"))
        self.home.extra_env.update(NO_WAY_OUT)
        login = subprocess.run(self.node.command([self._program(), "account", "login", "--url", self.control.url,
                                                  "--username", "bench"]),
                               input="bench-pass\n", capture_output=True, text=True, env=self.home.env(), timeout=60)
        if login.returncode != 0:
            raise RuntimeError(f"login failed: {login.stderr.strip()}")
        self.state_path = os.path.join(self.workdir.name, "node.json")
        self._register()

    def _program(self):
        return os.path.join(self.build, "halvirvpn")

    def _host_node(self):
        return HostNode(self.node.command([self._program(), "account", "host-node", "--node-id", NODE_ID,
                                           "--endpoint", f"{client_link(0)[1]}:{NODE_PORT}", "--subnet", SUBNET,
                                           "--state", self.state_path]), self.home.env())

    def _register(self):
        """Registers the node once and lists its clients, so that every later
        start resumes it and applies the peer table at its first poll."""
        with self._host_node() as node:
            node.wait_event(lambda e: e.get("type") == "status", timeout=60, what="the first event")
            for key, address in self.peers:
                self.control.add_peer(NODE_ID, key, address)
            node.interrupt()
            node.wait_exit(timeout=30)
        self.psk = self.control.hosted[NODE_ID].preshared_key
        self.node_public = self.control.hosted[NODE_ID].registration["server_public_key"]

    # -- nodes

    def start_node(self, kind):
        """Starts a node of that kind; returns it once a client could use it."""
        return {"ours": _OurNode, "wireguard-go": _KernelNode, "wg-tun": _KernelNode}[kind](self, kind)

    def connect_client(self, node, n=0):
        """A fresh tunnel of the n-th client to `node`; returns it once a UDP
        datagram has crossed the node to the internet and back."""
        namespace = self.clients[n]
        client = wg_lab.OurPeer(self.lab, namespace, f"{tunnel_address(n)}/24", mtu=self.mtu)
        client.private, client.public = self.client_keys[n]
        client.configure(peers=[{"public": node.public, "psk": self.psk, "allowed": ["0.0.0.0/0"],
                                 "endpoint": f"{client_link(n)[1]}:{NODE_PORT}"}])
        namespace.ip("route", "replace", INTERNET_NETWORK, "dev", client.name)
        if not wg_lab.udp_probe(namespace, self.internet, INTERNET_ADDRESS):
            self.lab.stop(client.process)
            raise RuntimeError(f"{node.kind}: no datagram from client {n + 1} crossed the node")
        return client


class _OurNode:
    def __init__(self, lab, kind):
        self.lab, self.kind = lab, kind
        self.public = lab.node_public
        self.host = lab._host_node()
        try:
            wanted = len(lab.peers)
            self.host.wait_event(lambda e: e.get("state") == "running" and e.get("peer_count") == wanted,
                                 timeout=60, what="a running event with the peer table")
        except BaseException:
            self.host.close()
            raise
        self.pid = self.host.process.pid

    def stop(self):
        self.host.interrupt(signal.SIGTERM)
        try:
            self.host.wait_exit(timeout=30)
        finally:
            self.host.close()


class _KernelNode:
    """A node interface that the kernel forwards from, with NAT to the uplink."""

    def __init__(self, lab, kind):
        self.lab, self.kind = lab, kind
        peer_type = wg_lab.GoPeer if kind == "wireguard-go" else wg_lab.OurPeer
        self.peer = peer_type(lab.lab, lab.node, NODE_TUNNEL_ADDRESS, mtu=lab.mtu)
        self.public, self.pid = self.peer.public, self.peer.process.pid
        self.nat = ["POSTROUTING", "-s", SUBNET, "-o", lab.uplink, "-j", "MASQUERADE"]
        try:
            peers = [{"public": key, "psk": lab.psk, "allowed": [f"{address}/32"]} for key, address in lab.peers]
            self.peer.configure(listen_port=NODE_PORT, peers=peers)
            lab.node.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
            lab.node.run(["iptables", "-t", "nat", "-A", *self.nat])
        except BaseException:
            lab.lab.stop(self.peer.process)
            raise

    def stop(self):
        self.lab.node.run(["iptables", "-t", "nat", "-D", *self.nat], check=False)
        self.lab.lab.stop(self.peer.process)


def process_status(pid):
    """The members of /proc/<pid>/status as a dict of texts."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def kib(text):
    return int(text.split()[0])


def cpu_seconds(pid):
    """utime + stime of the whole process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_switches(pid):
    """Voluntary and involuntary context switches of each live thread (by
    id): how often each one woke up."""
    switches = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            status = process_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        switches[tid] = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
    return switches


# The calls a thread of these programs sleeps in, by x86-64 number.
_SLEEPING_CALLS = {"0": "read", "7": "poll", "23": "select", "35": "nanosleep", "45": "recvfrom", "47": "recvmsg",
                   "202": "futex", "230": "clock_nanosleep", "232": "epoll_wait", "271": "ppoll",
                   "281": "epoll_pwait", "299": "recvmmsg"}


def blocked_in(pid, tid):
    """The system call the thread waits in now (with its timeout argument for
    futex: 0x0 means none), or "running"."""
    try:
        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
            fields = f.read().split()
    except FileNotFoundError:
        return "gone"
    if not fields or not fields[0].isdigit():
        return "running"
    name = _SLEEPING_CALLS.get(fields[0], f"syscall {fields[0]}")
    return f"{name} (timeout {fields[4]})" if name == "futex" else name


def machine_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
