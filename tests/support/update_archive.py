"""Update archives and signed manifests for tests.

`zip_bytes` writes ZIP files byte by byte, so a test can give any entry the
name, host system, attributes or declared size it wants, including hostile
ones that no archiver would write. Entries are stored unless they bring
their own compressed bytes and method.
"""
import hashlib
import json
import struct
import zlib
from dataclasses import dataclass

from program import EXE, WINDOWS
from update_signing import signature_document

# The program file of a release and the manifest's asset key for this build.
PROGRAM_NAME = f"halvirvpn{EXE}"
PLATFORM = "windows-amd64" if WINDOWS else "linux-amd64"

UNIX = 3
REGULAR = 0o100000
DIRECTORY = 0o040000
SYMLINK = 0o120000


@dataclass
class Entry:
    name: str
    data: bytes = b""
    mode: int = REGULAR | 0o644
    host: int = UNIX
    declared_size: int = None  # default: len(data)
    attributes: int = None      # default: mode in the high 16 bits
    method: int = 0             # Store
    compressed: bytes = None    # the bytes written for another method

    def raw_name(self):
        return self.name.encode("utf-8", "surrogateescape")


def zip_bytes(entries):
    out = bytearray()
    central = bytearray()
    for e in entries:
        name = e.raw_name()
        crc = zlib.crc32(e.data)
        size = len(e.data) if e.declared_size is None else e.declared_size
        attributes = (e.mode << 16) if e.attributes is None else e.attributes
        written = e.data if e.compressed is None else e.compressed
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, e.method, 0, 0x21, crc, len(written), size, len(name), 0)
        out += name + written
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (e.host << 8) | 20, 20, 0, e.method, 0, 0x21,
                               crc, len(written), size, len(name), 0, 0, 0, 0, attributes, offset)
        central += name
    count = len(entries)
    out_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), out_offset, 0)
    return bytes(out)


def program_entry(version, extra=b""):
    """The program file of a release: a small script standing in for it."""
    return Entry(PROGRAM_NAME, b"#!/bin/sh\necho " + version.encode() + b"\n" + extra, mode=REGULAR | 0o755)


def release_archive(version):
    return zip_bytes([program_entry(version), Entry("lib/", mode=DIRECTORY | 0o755),
                      Entry("lib/readme.txt", b"release " + version.encode() + b"\n")])


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def manifest_bytes(version, asset_url=None, sha256=None, platform=PLATFORM):
    manifest = {"version": version, "assets": {}}
    if asset_url is not None:
        manifest["assets"][platform] = {"url": asset_url, "sha256": sha256}
    return json.dumps(manifest).encode()


def publish(server, key, manifest, path="/manifest.json"):
    """Serves `manifest` and its signature document; returns the manifest URL."""
    server.serve(path, manifest)
    server.serve(path + ".sig", signature_document(key, manifest))
    return server.url(path)
