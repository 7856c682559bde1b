"""The world a tunnel check needs, built in private network namespaces.

    client  240.0.1.2 ── 240.0.1.1  node  240.0.2.1 ── 240.0.2.2  internet
    (halvirvpn,                   (wireguard-go wg,       (HTTPS echo on 443,
     control service               10.77.0.1/24,           DNS on 53)
     on 127.0.0.1)                 forwarding + NAT)

The node forwards the tunnel's traffic to the internet namespace with its own
address (240.0.2.1), which is what the echo service reports. The echo
service's certificate comes from a test CA that the program trusts through
SSL_CERT_FILE.
"""

import os
import re
import subprocess
import threading
import time

from account_cli import Home
from control_service import ControlService
from netns import INTERNET_ADDRESS, BuiltLab, client_link, exit_topology, start_internet_services, wait_for
from netns import NODE_UPLINK_ADDRESS as NODE_PUBLIC_ADDRESS
from program import start
from wg_lab import generate_key, generate_preshared_key, hex_key, set_go_interface

CLIENT_ADDRESS, NODE_ADDRESS = client_link(0)
NODE_PORT = 51820
TUNNEL_NETWORK = "10.77.0.0/24"
NODE_TUNNEL_ADDRESS = "10.77.0.1/24"
CLIENT_TUNNEL_ADDRESS = "10.77.0.2"
ECHO_NAME = "echo.test"
NODE_ID = "n1"
USER, PASSWORD = "alice", "alice-pass"


def second_echo_host(build_dir):
    """The second echo service's host as the build at build_dir was configured."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        found = re.search(r"^HALVIRVPN_SECOND_ECHO_HOST:STRING=(.*)$", f.read(), re.M)
    return found.group(1)


class CheckLab(BuiltLab):
    """Namespaces, node, echo service and DNS server; `close()` removes all."""

    def __init__(self, workdir, second_echo_host):
        self.workdir = workdir
        super().__init__(second_echo_host)

    def _build(self, second_echo_host):
        lab = self.lab
        (self.client,), self.node, self.internet, node_uplink = exit_topology(lab)
        self.ca_file = start_internet_services(self.internet, INTERNET_ADDRESS, self.workdir,
                                               [ECHO_NAME, second_echo_host])

        # The node: wireguard-go with kernel forwarding and NAT to the uplink.
        self.node_private_key, self.node_public_key = generate_key()
        self.interface = f"hw{os.getpid() % 100000}{lab.prefix[-2:]}"[:15]
        self.node.start(["wireguard-go", "-f", self.interface], env={**os.environ, "LOG_LEVEL": "error"})
        wait_for(lambda: self.node.run(["ip", "link", "show", self.interface], check=False).returncode == 0,
                 timeout=5, what="wireguard-go's interface")
        key_file = os.path.join(self.workdir, "node.key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.node_private_key + "\n")
        self.node.run(["wg", "set", self.interface, "private-key", key_file, "listen-port", str(NODE_PORT)])
        self.node.ip("addr", "add", NODE_TUNNEL_ADDRESS, "dev", self.interface)
        self.node.ip("link", "set", self.interface, "up")
        self.node.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self.node.run(["iptables", "-t", "nat", "-A", "POSTROUTING", "-s", TUNNEL_NETWORK, "-o", node_uplink,
                       "-j", "MASQUERADE"])

    def add_client(self, public_key, preshared_key=None):
        """Lets a client key into the node (what the control service arranges,
        with no process of its own per device)."""
        lines = [f"public_key={hex_key(public_key)}"]
        if preshared_key:
            lines.append(f"preshared_key={hex_key(preshared_key)}")
        lines += ["replace_allowed_ips=true", f"allowed_ip={CLIENT_TUNNEL_ADDRESS}/32"]
        set_go_interface(self.interface, lines)

    def config(self, probe_url, preshared_key=""):
        """The enrollment reply pointing at this node."""
        config = {
            "local_ipv4": CLIENT_TUNNEL_ADDRESS,
            "server_public_key": self.node_public_key,
            "endpoint": f"{NODE_ADDRESS}:{NODE_PORT}",
            "dns_ipv4": INTERNET_ADDRESS,
            "probe_url": probe_url,
        }
        if preshared_key:
            config["preshared_key"] = preshared_key
        return config

    def signed_in_account(self, program, home, probe_url, preshared=False, endpoint=None, admit=True):
        """A control service in the client namespace whose node n1 is this node,
        and a user of the program signed in to it. With admit=False the node
        never learns the device's key, so it never answers the handshake."""
        preshared_key = generate_preshared_key() if preshared else ""
        config = self.config(probe_url, preshared_key)
        if endpoint:
            config["endpoint"] = endpoint

        def admit_device(public_key):
            if admit:
                self.add_client(public_key, preshared_key)

        with self.client.entered():
            service = _EnrollingService(admit_device)
        service.start()
        self.lab.cleanups.append(service.stop)
        service.add_user(USER, PASSWORD)
        service.add_node(NODE_ID, enrollment=config, granted_to=[USER])
        account = Account(self, program, Home(home), service)
        account.login = account.run("account", "login", "--url", service.url, "--username", USER,
                                    input=PASSWORD + "\n")
        if account.login.returncode != 0:
            raise RuntimeError(f"login failed: {account.login.stderr.strip()}")
        return account


class _EnrollingService(ControlService):
    """Admits each enrolled device key at the node before answering, as the
    real control service does."""

    def __init__(self, on_enroll):
        super().__init__()
        self.on_enroll = on_enroll
        self.enrolled = threading.Event()

    def _enroll(self, user, node_id, body):
        answer = super()._enroll(user, node_id, body)
        if answer.status == 200:
            self.on_enroll(body["public_key"])
            self.enrolled.set()
        return answer


class Account:
    """The program run by one user inside the client namespace."""

    def __init__(self, lab, program, home, service):
        self.lab, self.program, self.home, self.service = lab, program, home, service

    def env(self):
        return {**self.home.env(), "SSL_CERT_FILE": self.lab.ca_file}

    def command(self, *args):
        return self.lab.client.program_command(self.program, *args)

    def run(self, *args, input="", timeout=60):
        return subprocess.run(self.command(*args), input=input, capture_output=True, text=True, env=self.env(),
                              timeout=timeout)

    def check(self):
        return self.run("account", "check", "--node", NODE_ID)

    def start_check(self):
        """Starts a check in the background; the caller waits for it."""
        return start(self.command("account", "check", "--node", NODE_ID), stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())

    def wait_for_tunnel(self, process, timeout=30):
        """Waits until the check has enrolled and its engine has bound its UDP
        socket, that is, until it is handshaking with the node. The socket's
        owner is the program's process group (under Wine, the program is a
        child of its launcher)."""
        if not self.service.enrolled.wait(timeout):
            raise RuntimeError("the program never enrolled")
        deadline = time.monotonic() + timeout
        while process.pid not in _process_groups(self.lab.client.run(["ss", "-Hunap"]).stdout):
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("the check never brought its tunnel up")
            time.sleep(0.05)


def _process_groups(sockets):
    """The process groups of the owners in `ss -p` output."""
    groups = set()
    for pid in re.findall(r"pid=(\d+),", sockets):
        try:
            groups.add(os.getpgid(int(pid)))
        except ProcessLookupError:
            pass
    return groups
