"""One running `halvirvpn account host-node` and the status events it writes.

    with HostNode(home.command("account", "host-node", ...), home.env()) as node:
        first = node.wait_event(lambda e: True, timeout=30)
        node.interrupt()
        status = node.wait_exit(timeout=30)

Standard output is read line by line as it arrives; each line is kept with
its arrival time, as text and parsed (None when it is not JSON), so tests can
compare exact lines and time rules. Standard error is collected whole. The
process runs in a session of its own and is killed when the block ends, on
every path.
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass

from program import command


@dataclass
class Event:
    at: float      # time.monotonic() when the line arrived
    line: str      # the line as written, without its line feed
    data: dict     # the line parsed as JSON, None when it is not

    def __getitem__(self, key):
        return self.data[key]

    def get(self, key, default=None):
        return self.data.get(key, default) if isinstance(self.data, dict) else default


def event_line(state, node_id, name, endpoint, listen_port, subnet, peer_count=0, tx_bytes=0, rx_bytes=0,
               message=""):
    """The exact line of a status event, members in their written order."""
    members = {"type": "status", "state": state, "node_id": node_id, "name": name, "endpoint": endpoint,
               "listen_port": listen_port, "subnet": subnet, "peer_count": peer_count, "tx_bytes": tx_bytes,
               "rx_bytes": rx_bytes}
    if message:
        members["message"] = message
    text = json.dumps(members, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def free_udp_port():
    """A UDP port that nothing on this machine's network uses right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class HostNode:
    def __init__(self, command, env):
        self.command = command
        self.events = []
        self._stderr = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, start_new_session=True)
        self._readers = [threading.Thread(target=self._read_events, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_events(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            try:
                data = json.loads(line)
            except ValueError:
                data = None
            with self._changed:
                self.events.append(Event(time.monotonic(), line, data))
                self._changed.notify_all()

    def _read_stderr(self):
        for raw in self.process.stderr:
            self._stderr.append(raw.decode(errors="replace"))

    @property
    def stderr(self):
        """Everything written to standard error so far (complete after wait_exit)."""
        return "".join(self._stderr)

    def wait_event(self, predicate, timeout, start=0, what="an event"):
        """The first event from index `start` on that satisfies predicate.
        Fails (with what the node said) on a time-out or when the node exits
        without writing one."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for event in self.events[start:]:
                    if event.data is not None and predicate(event):
                        return event
                start = len(self.events)
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.process.poll() is not None and not self._readers[0].is_alive()):
                    raise AssertionError(f"no {what} within {timeout} s; events {[e.line for e in self.events]}; "
                                         f"exit status {self.process.poll()}; stderr {self.stderr!r}")
                self._changed.wait(min(remaining, 0.5))

    def wait_state(self, state, timeout=30, start=0):
        return self.wait_event(lambda e: e.get("state") == state, timeout, start, what=f'"{state}" event')

    def interrupt(self, sig=signal.SIGINT):
        os.killpg(self.process.pid, sig)

    def wait_exit(self, timeout):
        """The exit status, once the process and its output readers have ended."""
        status = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        for reader in self._readers:
            reader.join(10)
        self.process.stdout.close()
        self.process.stderr.close()


def start_host_node(home, *args, namespace=None, program=None):
    """`account host-node` with these options, run by `home`'s user, inside
    `namespace` when given (a netns.Namespace). The program is the tests'
    build unless given."""
    from account_cli import PROGRAM

    args = (program or PROGRAM, "account", "host-node", *args)
    return HostNode(namespace.program_command(*args) if namespace else command(*args), home.env())


# Every proxied request of the program goes to a closed loopback port, and
# loopback is never proxied: a node started without --endpoint would look for
# its public address at the built-in echo service; this keeps that lookup,
# and anything else not meant for loopback, on the machine.
NO_WAY_OUT = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
              "http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
              "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"}
