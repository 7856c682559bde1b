"""An exit node run by `halvirvpn account host-node`, with clients and an
"internet", in private network namespaces:

    client  240.0.1.2 ── 240.0.1.1  node  240.0.2.1 ── 240.0.2.2  internet
    (wireguard-go clients,        (halvirvpn account    (HTTPS echo on 443, DNS on 53,
     `account check`)              host-node; default    the tests' own servers)
                                   route to the internet)

The stand-in control service listens on the loopback of the node namespace,
where the node's owner signs in and the node's agent polls, and on the
loopback of the client namespace, where `account check` enrolls. The node is
registered with the echo service and DNS server as its clients' probe URL and
resolver, and polls every `poll_interval`. Nothing but our program is the
node: no kernel forwarding, no NAT. Everything made here is removed by
close(), on every path.

Run as a program it is the demo: both ends of the product through one node.
"""

import argparse
import contextlib
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from account_cli import Home
from control_service import ControlService
from netns import (INTERNET_ADDRESS, INTERNET_NETWORK, NODE_UPLINK_ADDRESS, BuiltLab, client_link, exit_topology,
                   require_namespaces, start_internet_services, unavailable_reason)
from node_process import start_host_node
from program import EXE
from wg_lab import GoPeer

CLIENT_ADDRESS, NODE_ADDRESS = client_link(0)
NODE_PORT = 51820
NODE_ID = "exit-1"
SUBNET = "10.77.0.0/24"
ECHO_NAME = "echo.test"
PROBE_URL = f"https://{ECHO_NAME}/ip"
USER, PASSWORD = "alice", "alice-pass"


def default_probe_host(build_dir):
    """Host of the probe URL the build at build_dir was configured with."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        url = re.search(r"^HALVIRVPN_PROBE_URL:STRING=(.*)$", f.read(), re.M).group(1)
    return urllib.parse.urlsplit(url).hostname


class GoClient:
    """A wireguard-go client of the node (the kernel's TCP above it), listed
    at the control service under an address of its own.

    The newest client carries the client namespace's unbound sockets to the
    internet; sockets bound to a client's own address (tcp(), udp(), curl's
    --interface) take that client's tunnel whichever came last, by a routing
    table of its own chosen by source address."""

    def __init__(self, lab, address, table):
        self.lab, self.address = lab, address
        self.peer = GoPeer(lab.lab, lab.client, f"{address}/32")
        self.public, self.interface = self.peer.public, self.peer.name
        self.peer.configure(peers=[{"public": lab.node_public_key, "psk": lab.preshared_key,
                                    "allowed": ["0.0.0.0/0"], "endpoint": f"{NODE_ADDRESS}:{NODE_PORT}"}])
        lab.client.ip("route", "replace", INTERNET_NETWORK, "dev", self.interface)
        lab.client.ip("route", "add", INTERNET_NETWORK, "dev", self.interface, "table", str(table))
        lab.client.ip("rule", "add", "from", address, "table", str(table))

    def tcp(self, port, address=INTERNET_ADDRESS, timeout=30):
        """A stream from this client to (address, port)."""
        with self.lab.client.entered():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((self.address, 0))
            sock.settimeout(timeout)
            sock.connect((address, port))
        except BaseException:
            sock.close()
            raise
        return sock

    def udp(self):
        """A UDP socket of this client on a port of its own."""
        with self.lab.client.entered():
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.address, 0))
        return sock

    def transfer(self):
        """(rx_bytes, tx_bytes) of the node as this client counts them."""
        stats = self.peer.peer_stats(self.lab.node_public_key)
        return stats["rx_bytes"], stats["tx_bytes"]


class HostNodeLab(BuiltLab):
    def __init__(self, workdir, build_dir, poll_interval="1s"):
        self.workdir, self.build_dir = workdir, build_dir
        self.program = os.path.join(os.path.abspath(build_dir), "halvirvpn" + EXE)
        self._clients = 0
        super().__init__(poll_interval)

    def _build(self, poll_interval):
        lab = self.lab
        (self.client,), self.node, self.internet, self.uplink = exit_topology(lab)
        # Every destination has a route out of the node, so what the node
        # refuses to forward is kept in by the node alone.
        self.node.ip("route", "add", "default", "via", INTERNET_ADDRESS)
        self._resolver(self.node)
        self._internet_services()
        self._control_service()
        self.node_home = self.home("node-owner", self.node)
        self.host = start_host_node(self.node_home, "--node-id", NODE_ID, "--name", "lab exit",
                                    "--endpoint", f"{NODE_ADDRESS}:{NODE_PORT}", "--subnet", SUBNET,
                                    "--dns", INTERNET_ADDRESS, "--probe-url", PROBE_URL,
                                    "--poll-interval", poll_interval, namespace=self.node, program=self.program)
        lab.cleanups.append(self.host.close)
        self.host.wait_event(lambda e: True, timeout=60, what="the node's first event")
        hosted = self.control.hosted[NODE_ID]
        self.node_public_key, self.preshared_key = hosted.registration["server_public_key"], hosted.preshared_key

    def _resolver(self, ns):
        """`ip netns exec` puts /etc/netns/<name>/resolv.conf in place of the
        system's: the namespace's programs ask the internet's DNS server."""
        folder = f"/etc/netns/{ns.name}"
        os.makedirs(folder, exist_ok=True)
        self.lab.cleanups.append(lambda: subprocess.run(["rm", "-rf", folder], check=False))
        with open(os.path.join(folder, "resolv.conf"), "w") as f:
            f.write(f"nameserver {INTERNET_ADDRESS}\n")

    def _internet_services(self):
        self.ca_file = start_internet_services(self.internet, INTERNET_ADDRESS, self.workdir,
                                               [ECHO_NAME, default_probe_host(self.build_dir)])

    def _control_service(self):
        with self.node.entered():
            self.control = ControlService()
        with self.client.entered():
            self.client_control_url = self.control.add_listener()
        self.control.start()
        self.lab.cleanups.append(self.control.stop)
        self.control.add_user(USER, PASSWORD, admin=True)

    # -- users of the program

    def home(self, name, ns):
        """A user of the program signed in from namespace ns; the test CA is
        trusted through SSL_CERT_FILE."""
        home = Home(os.path.join(self.workdir, name))
        home.extra_env["SSL_CERT_FILE"] = self.ca_file
        url = self.control.url if ns is self.node else self.client_control_url
        login = self.run(home, ns, "account", "login", "--url", url, "--username", USER, input=PASSWORD + "\n")
        if login.returncode != 0:
            raise RuntimeError(f"login failed: {login.stderr.strip()}")
        return home

    def run(self, home, ns, *args, input="", timeout=60):
        return subprocess.run(ns.program_command(self.program, *args),
                              input=input, capture_output=True, text=True, env=home.env(), timeout=timeout)

    def check(self, name="device"):
        """`account check` through the node by a new device in the client namespace."""
        home = self.home(name, self.client)
        return self.run(home, self.client, "account", "check", "--node", NODE_ID)

    # -- clients and polls

    def add_go_client(self):
        """A wireguard-go client that the node knows from its next poll on.
        Returns once a running event shows it in the peer table."""
        self._clients += 1
        client = GoClient(self, f"10.77.0.{200 + self._clients}", table=100 + self._clients)
        self.control.add_peer(NODE_ID, client.public, client.address)
        wanted = len(self.control.hosted[NODE_ID].peers)
        self.wait_polls(lambda e: e["peer_count"] == wanted, what=f"a peer table of {wanted}")
        return client

    def wait_polls(self, predicate=lambda e: True, count=1, timeout=60, what="a poll"):
        """The count-th running event from now on that satisfies predicate."""
        start = len(self.host.events)
        for _ in range(count):
            event = self.host.wait_event(lambda e: e["state"] == "running" and predicate(e), timeout, start, what)
            start = self.host.events.index(event) + 1
        return event

    def outbound_counter(self, protocol, port):
        """Counts packets that the node namespace sends to any address on this
        port: returns a function giving the count so far."""
        rule = ["OUTPUT", "-p", protocol, "--dport", str(port)]
        self.node.run(["iptables", "-I", *rule])
        self.lab.cleanups.append(lambda: self.node.run(["iptables", "-D", *rule], check=False))
        pattern = re.compile(rf"^\s*(\d+)\s+\d+\s+\S*\s*{'6' if protocol == 'tcp' else '17'}\s.*dpt:{port}$", re.M)

        def count():
            table = self.node.run(["iptables", "-nvxL", "OUTPUT"]).stdout
            return sum(int(n) for n in pattern.findall(table))

        return count


@contextlib.contextmanager
def module_lab(workdir, build_dir, poll_interval="1s"):
    """A lab for a test module (skipped where namespaces are unavailable);
    fails the module's end if one of its namespaces outlived it."""
    require_namespaces()
    with HostNodeLab(workdir, build_dir, poll_interval) as built:
        ours = {ns.name for ns in built.lab.namespaces}
        yield built
    left = set(subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split())
    assert not ours & left, "a namespace was left behind"


def demo(build_dir):
    """Both ends of the product: our node, our check through it, and a
    wireguard-go client with the kernel's TCP downloading through it."""
    from flow_services import BlobHttpServer

    reason = unavailable_reason()
    if reason:
        print(f"(skipped: {reason})")
        return
    with tempfile.TemporaryDirectory() as work, HostNodeLab(work, build_dir, poll_interval="2s") as lab:
        print(f"node {NODE_ADDRESS}:{NODE_PORT}: halvirvpn account host-node --node-id {NODE_ID} "
              f"--endpoint {NODE_ADDRESS}:{NODE_PORT} --subnet {SUBNET} --dns {INTERNET_ADDRESS} "
              f"--probe-url {PROBE_URL} --poll-interval 2s")
        print(f"          its outbound connections leave from {NODE_UPLINK_ADDRESS}")
        print(f"internet {INTERNET_ADDRESS}: HTTPS echo service ({ECHO_NAME}), DNS, and a file over HTTP")
        print("client   240.0.1.2: halvirvpn account check, then wireguard-go with the kernel's TCP\n")

        check = lab.check()
        print(f"$ halvirvpn account check --node {NODE_ID}")
        print((check.stdout + check.stderr).rstrip())
        print(f"  (exit status {check.returncode})\n")

        client = lab.add_go_client()
        size = 32 << 20
        with BlobHttpServer(lab.internet, INTERNET_ADDRESS, 8080, size) as server:
            target = os.path.join(work, "download")
            started = time.monotonic()
            curl = lab.client.run(["curl", "-sS", "--max-time", "120", "-o", target,
                                   f"http://{INTERNET_ADDRESS}:8080/blob"], check=False, timeout=180)
            seconds = time.monotonic() - started
            with open(target, "rb") if curl.returncode == 0 else open(os.devnull, "rb") as f:
                intact = hashlib.sha256(f.read()).hexdigest() == server.payload_sha256
        print(f"wireguard-go client {client.address}: curl http://{INTERNET_ADDRESS}:8080/blob "
              f"({size >> 20} MiB) {'intact' if intact else 'FAILED ' + curl.stderr.strip()}"
              f" in {seconds:.1f} s\n")

        lab.wait_polls()
        lab.host.interrupt()
        status = lab.host.wait_exit(timeout=30)
        print("node events:")
        for event in lab.host.events:
            print(f"  {event.line}")
        print(f"  (exit status {status})")
        if check.returncode != 0 or not intact or status != 0:
            sys.exit(1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Runs the exit node demo in private network namespaces.")
    parser.add_argument("--build", default="build")
    demo(parser.parse_args().build)
