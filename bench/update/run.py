#!/usr/bin/python3
"""Installs a 90 MiB update archive from the local HTTPS test server with
`halvirvpn-testkey update`, next to the same job done by
`curl` + `sha256sum` + `unzip`, and prints wall time and peak memory of both.

    /usr/bin/python3 bench/update/run.py [BUILD_DIR] [--rounds N]
"""
import argparse
import hashlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

ARCHIVE_MIB = 90


def make_archive(path):
    """90 MiB in a release-like mix: incompressible payloads and text."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(zipfile.ZipInfo("halvirvpn"), os.urandom(8 << 20))
        for i in range(40):
            archive.writestr(f"lib/blob{i}.bin", os.urandom(2 << 20))
        text = b"".join(b"line %d of the release notes\n" % i for i in range(200000))
        archive.writestr("doc/notes.txt", text)
    size = path.stat().st_size
    pad = (ARCHIVE_MIB << 20) - size
    if pad > 0:  # top up with one more incompressible file
        with zipfile.ZipFile(path, "a", zipfile.ZIP_STORED) as archive:
            archive.writestr("lib/pad.bin", os.urandom(pad - 200))


def timed(command, env):
    """Wall seconds and peak resident KiB of a command (and its children)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *command], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed: {result.stderr}")
    wall, peak = re.findall(r"^([\d.]+) (\d+)$", result.stderr, re.M)[-1]
    return float(wall), int(peak)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.build_dir:
        os.environ["HALVIRVPN_BUILD_DIR"] = str(Path(args.build_dir).resolve())
    # The helpers find the program through HALVIRVPN_BUILD_DIR when imported.
    from update_archive import manifest_bytes, publish
    from update_install import Install, PROGRAM, SIGNING_KEY
    from update_server import UpdateServer
    from update_signing import load_private_key

    with tempfile.TemporaryDirectory(prefix="update-bench-") as work:
        work = Path(work)
        archive = work / "release.zip"
        make_archive(archive)
        digest = hashlib.sha256(archive.read_bytes()).hexdigest()
        server = UpdateServer(work)
        server.serve("/release.zip", str(archive))
        manifest_url = publish(server, load_private_key(SIGNING_KEY),
                               manifest_bytes("0.4.0", server.url("/release.zip"), digest))

        ours, reference = [], []
        for round_number in range(args.rounds):
            install = Install(work / f"root{round_number}", server.ca_file, PROGRAM)
            install.configure(manifest_url)
            ours.append(timed(install.command("update"), install.env()))

            out = work / f"ref{round_number}"
            pipeline = (f"curl -sSf --cacert {server.ca_file} -o {out}.zip {server.url('/release.zip')} && "
                        f"sha256sum {out}.zip >/dev/null && unzip -q {out}.zip -d {out}")
            reference.append(timed(["bash", "-c", pipeline], dict(os.environ)))
        server.close()

    def summary(runs):
        return statistics.median(w for w, _ in runs), max(p for _, p in runs) / 1024

    our_wall, our_peak = summary(ours)
    ref_wall, ref_peak = summary(reference)
    print(f"archive {ARCHIVE_MIB} MiB, {args.rounds} rounds, medians of wall time, max of peak RSS")
    print(f"halvirvpn update            wall {our_wall:6.2f} s   peak {our_peak:6.1f} MiB")
    print(f"curl + sha256sum + unzip    wall {ref_wall:6.2f} s   peak {ref_peak:6.1f} MiB")
    print(f"ratio (update / pipeline)   wall {our_wall / ref_wall:6.2f}")


if __name__ == "__main__":
    main()
