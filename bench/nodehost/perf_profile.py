"""Where a process spends its time under load: perf samples of every thread
(user and kernel), the hottest functions, a split by kind of work, what each
busy thread does, and, over a second window, the system calls it makes
(strace -c, which slows it, so that window's throughput is not a figure)."""

import collections
import os
import re
import subprocess
import tempfile
import threading
import time

import node_lab

# Kinds of work, tried in order on "dso symbol"; the first match wins.
CATEGORIES = [
    # Debian's libcrypto is stripped: perf names its assembly after the
    # nearest exported function, so names inside it are not to be trusted.
    ("crypto (libcrypto: ChaCha20-Poly1305 and its per-call set-up)", re.compile(r"libcrypto|libsodium", re.I)),
    ("copies", re.compile(r"memcpy|memmove|copy_user|_copy_to_iter|_copy_from_iter|copy_from_user"
                          r"|copy_to_user", re.I)),
    ("thread hand-offs (scheduler, futex, locks, condition variables)",
     re.compile(r"finish_task_switch|schedule|try_to_wake_up|futex|mutex|pthread_cond|__lll_|spin_lock"
                r"|spin_unlock|pv_queued|condition_variable|rwlock|native_write_msr|switch_to", re.I)),
    ("allocation", re.compile(r"malloc|_int_free|cfree|\bfree\b|operator new|operator delete|kmem_cache"
                              r"|kmalloc|kfree|skb_release|__alloc_skb|slab", re.I)),
    ("userspace stack", re.compile(r"halvirvpn::netstack", re.I)),
    ("wireguard engine", re.compile(r"halvirvpn::wireguard", re.I)),
    ("node forwarding", re.compile(r"halvirvpn::nodehost", re.I)),
    ("kernel: other syscall and network work", re.compile(r"^\[kernel")),
]
PERF_START_SECONDS = 2
ROW = re.compile(r"\s*([\d.]+)%\s+(?:(\d+):\S+\s+)?(\S+)\s+\[(.)\]\s+(.*)")


def _perf_rows(data, sort):
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                             "--sort", sort, "--percent-limit", "0"], capture_output=True, text=True, check=True)
    rows = []
    for line in report.stdout.splitlines():
        found = ROW.match(line)
        if found:
            share, tid, dso, where, symbol = found.groups()
            rows.append((float(share), tid, "[kernel]" if where == "k" else dso, symbol.strip()))
    return rows


def _kind(dso, symbol):
    text = f"{dso} {symbol}"
    return next((name for name, pattern in CATEGORIES if pattern.search(text)), "other user code")


def _syscalls(pid, workload):
    """strace's summary of the system calls of every thread during workload()."""
    with tempfile.NamedTemporaryFile(prefix="bench-strace-", mode="r") as out:
        strace = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out.name, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            result = workload()
        finally:
            strace.send_signal(2)
            strace.wait(timeout=30)
        return result, out.read()


def record(pid, workload, seconds, what):
    """Runs workload() (`what`, returning Gbit/s, lasting `seconds`) twice:
    once while perf samples pid, once under strace. Returns the report as
    text."""
    with tempfile.TemporaryDirectory(prefix="bench-perf-") as workdir:
        data = os.path.join(workdir, "perf.data")
        outcome = {}
        runner = threading.Thread(target=lambda: outcome.update(result=workload()))
        runner.start()
        # perf follows only the threads that exist when it attaches: the
        # flow's threads start with the workload's connections.
        time.sleep(PERF_START_SECONDS)
        cpu, started = node_lab.cpu_seconds(pid), time.monotonic()
        subprocess.run(["perf", "record", "-q", "-g", "-F", "999", "-p", str(pid), "-o", data,
                        "--", "sleep", str(seconds - PERF_START_SECONDS - 1)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cores = (node_lab.cpu_seconds(pid) - cpu) / (time.monotonic() - started)
        runner.join()
        result = outcome.get("result", 0.0)
        rows = _perf_rows(data, "dso,sym")
        thread_rows = _perf_rows(data, "pid,dso,sym")  # perf names threads "pid"
    traced, syscalls = _syscalls(pid, workload)
    return _describe(what, result, cores, seconds, rows, thread_rows, traced, syscalls)


def _describe(what, result, cores, seconds, rows, thread_rows, traced, syscalls):
    shares = collections.Counter()
    for share, _, dso, symbol in rows:
        shares[_kind(dso, symbol)] += share
    lines = [f"profile of our node during a {seconds} s {what} ({result:.2f} Gbit/s under perf; "
             f"the node used {cores:.2f} cores):",
             "  share of samples by kind of work:"]
    lines += [f"    {share:5.1f}%  {kind}" for kind, share in shares.most_common()]
    lines.append("  hottest functions (self time):")
    lines += [f"    {share:5.1f}%  {dso:<18.18} {symbol[:110]}" for share, _, dso, symbol in rows[:30]]
    threads = collections.defaultdict(list)
    for share, tid, dso, symbol in thread_rows:
        threads[tid].append((share, dso, symbol))
    busiest = sorted(threads.items(), key=lambda item: -sum(s for s, _, _ in item[1]))
    lines.append(f"  busiest threads of {len(threads)} sampled (share of all samples; its top functions):")
    for tid, functions in busiest[:8]:
        top = ", ".join(f"{symbol.split('(')[0][-48:]} {share:.1f}" for share, _, symbol in functions[:4])
        lines.append(f"    {sum(s for s, _, _ in functions):5.1f}%  thread {tid}: {top}")
    lines.append(f"  system calls during another {seconds} s {what} under strace -c -f "
                 f"({traced:.2f} Gbit/s while traced):")
    lines += ["    " + line for line in syscalls.strip().splitlines()[:16]]
    return "\n".join(lines)
