"""Runs netstack-tun (our userspace stack on a TUN device) inside a test
namespace, so the namespace's kernel talks to our stack through the device.

    with Lab() as lab:
        ns = lab.namespace("k")
        stack = TunStack(lab, ns, ["serve-echo"], promiscuous=True)
        # In ns: 240.0.0.1 is the kernel's end of the device, 240.0.0.2 our
        # stack's address; with promiscuous=True every address in
        # 240.1.0.0/16 is routed to our stack too.
        report = stack.report()  # the JSON line of one finished connection

The pattern that the tool sends is byte i = i % 251 (pattern() below).
"""

import hashlib
import json
import os
import queue
import socket
import subprocess
import threading

KERNEL_ADDRESS = "240.0.0.1"
STACK_ADDRESS = "240.0.0.2"
PROMISCUOUS_RANGE = "240.1.0.0/16"
_PERIOD = 251


def tool_path():
    return os.path.join(os.environ.get("HALVIRVPN_BUILD_DIR", "build"), "netstack-tun")


def kernel_socket(ns, timeout):
    """A TCP socket of the kernel inside namespace `ns`."""
    with ns.entered():
        sock = socket.socket()
    sock.settimeout(timeout)
    return sock


def pattern(size):
    block = bytes(range(_PERIOD))
    return (block * (size // _PERIOD + 1))[:size]


def pattern_sha256(size):
    return hashlib.sha256(pattern(size)).hexdigest()


class TunStack:
    """One netstack-tun process on a fresh TUN device in `ns`."""

    def __init__(self, lab, ns, mode, promiscuous=False, device="nst0", mtu=1500, options=()):
        ns.ip("tuntap", "add", "dev", device, "mode", "tun")
        ns.ip("link", "set", device, "mtu", str(mtu))
        ns.ip("addr", "add", f"{KERNEL_ADDRESS}/24", "dev", device)
        ns.ip("link", "set", device, "up")
        args = [tool_path(), "--tun", device, "--address", STACK_ADDRESS, "--mtu", str(mtu), *options]
        if promiscuous:
            ns.ip("route", "add", PROMISCUOUS_RANGE, "dev", device)
            args.append("--promiscuous")
        self.lab = lab
        self.process = ns.start([*args, *mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.line(timeout=20)
        if first != "ready":
            raise RuntimeError(f"netstack-tun did not start: {first!r} {self.process.stderr.read()}")

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.strip())
        self._lines.put(None)

    def line(self, timeout=60):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("netstack-tun printed nothing in time") from None

    def report(self, timeout=60):
        """The next JSON report (one finished connection)."""
        line = self.line(timeout)
        if line is None:
            raise RuntimeError("netstack-tun ended without a report")
        return json.loads(line)

    def stop(self):
        self.lab.stop(self.process)
