"""The download's progress line of "update": drawn on standard error when that
is a terminal (a pseudo-terminal here), never written anywhere when it is
redirected."""
import os
import pty
import re
import subprocess
import sys
import tty
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from update_archive import Entry, manifest_bytes, program_entry, publish, sha256_hex, zip_bytes  # noqa: E402
from update_install import error_line, install, server, signing_key  # noqa: E402,F401
from update_server import Body  # noqa: E402

MiB = 1024 * 1024
SEGMENT = re.compile(rb"^(\d+(?:\.\d)?) (B|KiB|MiB) / (\d+\.\d MiB|\?)  (\d+(?:\.\d)? (?:B|KiB|MiB|GiB)/s|-) *$")


def big_release(version):
    """A release of a few MiB, so the download takes many reads."""
    noise = os.urandom(3 * MiB)  # incompressible, stored as it is
    return zip_bytes([program_entry(version, noise), Entry("lib/", mode=0o40755),
                      Entry("lib/readme.txt", b"release " + version.encode() + b"\n")])


def offer(server, key, prefix, body, digest):
    server.serve(f"/{prefix}/update.zip", body)
    manifest = manifest_bytes("0.4.0", server.url(f"/{prefix}/update.zip"), digest)
    return publish(server, key, manifest, f"/{prefix}/manifest.json")


def run_on_terminal(install):
    """Runs "update" with standard error on a pseudo-terminal; returns the exit
    status, standard output and what reached the terminal."""
    terminal, device = pty.openpty()
    tty.setraw(device)  # the bytes as written, no "\n" to "\r\n"
    process = subprocess.Popen(install.command("update"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=device, env=install.env())
    os.close(device)
    shown = b""
    while True:
        try:
            piece = os.read(terminal, 65536)
        except OSError:  # EIO once the program closed the terminal
            break
        if not piece:
            break
        shown += piece
    os.close(terminal)
    stdout, _ = process.communicate(timeout=120)
    return process.returncode, stdout, shown


@pytest.mark.parametrize("declared", [True, False])
def test_terminal_shows_bytes_total_and_rate_on_one_line(install, server, signing_key, declared):
    archive = big_release("0.4.0")
    body = archive if declared else Body(size=len(archive), declare=False)
    # The generated body is not the archive: the undeclared download ends in a
    # digest mismatch, whose message must start on a line of its own.
    install.configure(offer(server, signing_key, f"progress{declared}", body, sha256_hex(archive)))
    status, stdout, shown = run_on_terminal(install)

    line, newline, after = shown.partition(b"\n")
    assert newline and line.startswith(b"\r"), shown
    figures = [SEGMENT.match(segment) for segment in line[1:].split(b"\r")]
    assert all(figures), shown
    total = f"{len(archive) / MiB:.1f} MiB".encode() if declared else b"?"
    assert {m[3] for m in figures} == {total}
    assert figures[0][1] + b" " + figures[0][2] == b"0 B"
    assert figures[-1][1] + b" " + figures[-1][2] == f"{len(archive) / MiB:.1f} MiB".encode()
    if declared:
        assert (status, stdout, after) == (0, b"Updated to 0.4.0\n", b"")
        assert install.pointer() == b"0.4.0\n"
    else:
        assert (status, stdout, after) == (1, b"", error_line("update archive SHA-256 mismatch"))
    assert install.temporaries() == []


def test_redirected_output_is_unchanged(install, server, signing_key, tmp_path):
    archive = big_release("0.4.0")
    install.configure(offer(server, signing_key, "redirected", archive, sha256_hex(archive)))
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        status = subprocess.run(install.command("update"), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=install.env(), timeout=120).returncode
    assert status == 0
    assert (tmp_path / "out").read_bytes() == b"Updated to 0.4.0\n"
    assert (tmp_path / "err").read_bytes() == b""
    assert install.temporaries() == []
