#!/usr/bin/env python3
"""Writes the seed archives of fuzz_updater_archive into the folder given:
small valid update archives and the hostile kinds the extractor refuses."""
import os
import sys
import warnings
import zipfile


def entry(name, mode=0o100644, system=3):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = system
    info.external_attr = mode << 16
    return info


def write(folder, name, entries, compression=zipfile.ZIP_DEFLATED, zip64=False):
    with zipfile.ZipFile(os.path.join(folder, name + ".zip"), "w", compression) as archive:
        for info, data in entries:
            if zip64:
                with archive.open(info, "w", force_zip64=True) as stream:
                    stream.write(data)
            else:
                archive.writestr(info, data)


def main(folder):
    warnings.filterwarnings("ignore", "Duplicate name")  # the duplicate is the point
    os.makedirs(folder, exist_ok=True)
    program = b"\x7fELF" + b"\0" * 60
    write(folder, "release", [(entry("halvirvpn", 0o100755), program), (entry("README.txt"), b"notes\n" * 20)])
    write(folder, "stored", [(entry("bin/"), b""), (entry("bin/tool"), b"x")], compression=zipfile.ZIP_STORED)
    write(folder, "zip64", [(entry("big/file.bin"), b"0123456789" * 10)], zip64=True)
    write(folder, "msdos", [(entry("DOC\\", 0x10, system=0), b""), (entry("doc/a.txt", 0x20, system=0), b"a")])
    write(folder, "traversal", [(entry("../escape.txt"), b"out")])
    write(folder, "absolute", [(entry("/tmp/abs.txt"), b"out")])
    write(folder, "symlink", [(entry("link", 0o120777), b"../../etc/passwd")])
    write(folder, "device", [(entry("nul.txt"), b"x")])
    write(folder, "protected", [(entry("update.json"), b"{}")])
    write(folder, "duplicate", [(entry("a.txt"), b"1"), (entry("a.txt"), b"2")])
    write(folder, "empty", [])


if __name__ == "__main__":
    main(sys.argv[1])
