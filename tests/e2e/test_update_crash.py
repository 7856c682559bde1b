"""An update killed with SIGKILL while it downloads or while it extracts
leaves the installation as it was (temporary names aside), and the next
update completes."""
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from update_archive import Entry, manifest_bytes, program_entry, publish, sha256_hex, zip_bytes  # noqa: E402
from update_install import install, server, signing_key  # noqa: E402,F401
from update_server import Body  # noqa: E402

HANG_GUARD_SECONDS = 60


def wait_until(condition, what):
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.001)


def many_files_archive(count):
    """Slow to extract: thousands of small files."""
    return zip_bytes([program_entry("0.4.0")] + [Entry(f"data/{i // 1000}/f{i}", b"x") for i in range(count)])


def staged_entries(install):
    for staging in install.versions.glob(".staging-*"):
        data = staging / "data"
        return sum(len(files) for _, _, files in os.walk(data)) if data.exists() else 0
    return 0


def kill_and_check(install, process, before):
    process.send_signal(signal.SIGKILL)
    process.wait(timeout=HANG_GUARD_SECONDS)
    assert install.pointer() == b"0.3.3\n"
    assert install.snapshot() == before


def prepare(install, server, key, prefix, archive):
    (install.root / "current-version").write_bytes(b"0.3.3\n")
    manifest = manifest_bytes("0.4.0", server.url(f"/{prefix}/update.zip"), sha256_hex(archive))
    install.configure(publish(server, key, manifest, f"/{prefix}/manifest.json"))
    return install.snapshot()


def finish(install, server, prefix, archive):
    server.serve(f"/{prefix}/update.zip", archive)
    update = install.run("update")
    assert (update.returncode, update.stdout, update.stderr) == (0, b"Updated to 0.4.0\n", b"")
    assert install.pointer() == b"0.4.0\n"
    assert (install.versions / "0.4.0" / "halvirvpn").exists()


def test_killed_while_downloading(install, server, signing_key):
    archive = many_files_archive(10)
    before = prepare(install, server, signing_key, "kill-download", archive)
    stalled = Body(size=len(archive), stall_after=4096)
    server.serve("/kill-download/update.zip", stalled)
    process = install.start("update")
    try:
        assert stalled.started.wait(HANG_GUARD_SECONDS)
        wait_until(lambda: list(install.root.glob(".update-download-*.tmp")), "the download file")
        kill_and_check(install, process, before)
    finally:
        stalled.release.set()
    finish(install, server, "kill-download", archive)


def test_killed_while_extracting(install, server, signing_key):
    archive = many_files_archive(15000)
    before = prepare(install, server, signing_key, "kill-extract", archive)
    server.serve("/kill-extract/update.zip", archive)
    process = install.start("update")
    wait_until(lambda: staged_entries(install) >= 100, "extraction to begin")
    kill_and_check(install, process, before)
    finish(install, server, "kill-extract", archive)
