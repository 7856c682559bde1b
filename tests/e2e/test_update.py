"""Black-box tests of "update --check" and "update" against a local HTTPS
update server, with a managed installation in a temporary folder."""
import bz2
import hashlib
import json
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from program import BUILD_DIR, WINDOWS, command, interrupt  # noqa: E402
from update_archive import (DIRECTORY, PLATFORM, PROGRAM_NAME, SYMLINK, Entry, manifest_bytes, program_entry,  # noqa: E402
                            publish, release_archive, sha256_hex, zip_bytes)
from update_install import Install, error_line, install, program_env, server, signing_key, PROGRAM  # noqa: E402,F401
from update_server import Body  # noqa: E402
from update_signing import signature_document  # noqa: E402

NOT_CONFIGURED = b'{"configured":false,"current_version":"0.3.3","latest_version":"","update_available":false}\n'
MiB = 1024 * 1024


def offer(server, key, prefix, version="0.4.0", archive=None, digest=None):
    """Publishes a signed manifest offering `archive` under /prefix/."""
    archive = release_archive(version) if archive is None else archive
    server.serve(f"/{prefix}/update.zip", archive)
    manifest = manifest_bytes(version, server.url(f"/{prefix}/update.zip"), digest or sha256_hex(archive))
    return publish(server, key, manifest, f"/{prefix}/manifest.json")


def assert_unchanged(install, before):
    assert install.snapshot() == before
    assert install.temporaries() == []


class TestNotInstalledOrConfigured:
    def test_no_root(self, server, tmp_path):
        env = program_env(server.ca_file)
        check = subprocess.run(command(PROGRAM, "update", "--check"), capture_output=True, env=env, cwd=tmp_path)
        assert (check.returncode, check.stdout, check.stderr) == (0, NOT_CONFIGURED, b"")
        update = subprocess.run(command(PROGRAM, "update"), capture_output=True, env=env, cwd=tmp_path)
        assert (update.returncode, update.stdout) == (1, b"")
        assert update.stderr == error_line("update requires a managed installation root")

    def test_missing_root(self, install):
        missing = str(install.root / "missing")
        check = install.run("update", "--check", HALVIRVPN_HOME=missing)
        assert (check.returncode, check.stdout) == (0, NOT_CONFIGURED)
        update = install.run("update", HALVIRVPN_HOME=missing)
        assert (update.returncode, update.stderr) == (1, error_line("update installation root is unavailable"))

    @pytest.mark.parametrize("settings", [None, b"{}", b'{"manifest_url":"   "}\n'])
    def test_not_configured(self, install, settings):
        if settings is not None:
            (install.root / "update.json").write_bytes(settings)
        check = install.run("update", "--check")
        assert (check.returncode, check.stdout) == (0, NOT_CONFIGURED)
        update = install.run("update")
        assert (update.returncode, update.stdout, update.stderr) == (1, b"", error_line("updates are not configured"))

    def test_settings_size_limit(self, install):
        body = b'{"manifest_url":""}'
        (install.root / "update.json").write_bytes(body + b" " * (32768 - len(body)))
        assert install.run("update", "--check").stdout == NOT_CONFIGURED
        (install.root / "update.json").write_bytes(body + b" " * (32769 - len(body)))
        check = install.run("update", "--check")
        assert (check.returncode, check.stderr) == (1, error_line("update settings exceed size limit"))


class TestCheck:
    def test_up_to_date_needs_no_asset_and_no_versions(self, install, server, signing_key):
        install.configure(publish(server, signing_key, manifest_bytes("0.3.3"), "/current/manifest.json"))
        install.versions.rmdir()
        check = install.run("update", "--check")
        assert check.stdout == b'{"configured":true,"current_version":"0.3.3","latest_version":"0.3.3","update_available":false}\n'
        update = install.run("update")
        assert (update.returncode, update.stdout, update.stderr) == (0, b"Already up to date (0.3.3)\n", b"")

    def test_older_manifest(self, install, server, signing_key):
        install.configure(publish(server, signing_key, manifest_bytes("0.3.2"), "/older/manifest.json"))
        check = install.run("update", "--check")
        assert check.stderr == error_line("manifest version 0.3.2 is older than current version 0.3.3")

    def test_signature_must_match_the_exact_bytes(self, install, server, signing_key):
        manifest = manifest_bytes("0.4.0", server.url("/x.zip"), "0" * 64)
        server.serve("/altered/manifest.json", manifest.replace(b"0.4.0", b"0.5.0"))
        server.serve("/altered/manifest.json.sig", signature_document(signing_key, manifest))
        install.configure(server.url("/altered/manifest.json"))
        check = install.run("update", "--check")
        assert check.stderr == error_line(
            "could not verify update manifest: update manifest signature does not match the pinned public key")

    def test_wrapped_signature_document(self, install, server, signing_key):
        manifest = manifest_bytes("0.4.0", server.url("/x.zip"), "A" * 64)
        text = signature_document(signing_key, manifest).strip()
        wrapped = b"\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + b"\r\n"
        server.serve("/wrapped/manifest.json", manifest)
        server.serve("/wrapped/manifest.json.sig", wrapped)
        install.configure(server.url("/wrapped/manifest.json"))
        check = install.run("update", "--check")
        assert json.loads(check.stdout) == {"configured": True, "current_version": "0.3.3",
                                            "latest_version": "0.4.0", "update_available": True}

    def test_document_size_limits(self, install, server, signing_key):
        def manifest_of(size):
            head = b'{"version":"0.3.3","assets":{},"padding":"'
            return head + b"x" * (size - len(head) - 2) + b'"}'

        for size, expected in [(1048576, None), (1048577, "could not read update manifest: response exceeds size limit")]:
            install.configure(publish(server, signing_key, manifest_of(size), f"/limit{size}/manifest.json"))
            check = install.run("update", "--check")
            assert check.stderr == (b"" if expected is None else error_line(expected))

        manifest = manifest_bytes("0.3.3")
        for size, expected in [(4096, None), (4097, "could not verify update manifest: could not read update "
                                                    "manifest signature: response exceeds size limit")]:
            document = signature_document(signing_key, manifest)
            server.serve(f"/sig{size}/manifest.json", manifest)
            server.serve(f"/sig{size}/manifest.json.sig", document + b"\n" * (size - len(document)))
            install.configure(server.url(f"/sig{size}/manifest.json"))
            check = install.run("update", "--check")
            assert check.stderr == (b"" if expected is None else error_line(expected))

    def test_redirects(self, install, server, signing_key):
        manifest = manifest_bytes("0.3.3")
        publish(server, signing_key, manifest, "/hop0/manifest.json")
        for hop in range(1, 11):
            server.redirect(f"/hop{hop}/manifest.json", server.url(f"/hop{hop - 1}/manifest.json"))
            server.redirect(f"/hop{hop}/manifest.json.sig", server.url(f"/hop{hop - 1}/manifest.json.sig"))
        install.configure(server.url("/hop9/manifest.json"))
        assert install.run("update", "--check").returncode == 0

        install.configure(server.url("/hop10/manifest.json"))
        check = install.run("update", "--check")
        assert check.stderr.startswith(b"halvirvpn: could not read update manifest: ")
        assert b"too many redirects" in check.stderr

        server.redirect("/plain/manifest.json", f"http://127.0.0.1:{server.port}/hop0/manifest.json")
        install.configure(server.url("/plain/manifest.json"))
        check = install.run("update", "--check")
        assert check.stderr.startswith(b"halvirvpn: could not read update manifest: ")
        assert b"refusing redirect to a non-HTTPS URL" in check.stderr


class TestUpdate:
    def test_installs_a_new_version(self, install, server, signing_key):
        archive = release_archive("0.4.0")
        install.configure(offer(server, signing_key, "new", archive=archive, digest=sha256_hex(archive).upper()))
        first = len(server.requests)

        update = install.run("update")
        assert (update.returncode, update.stdout, update.stderr) == (0, b"Updated to 0.4.0\n", b"")

        target = install.versions / "0.4.0"
        assert (target / ".halvirvpn-version").read_bytes() == b"0.4.0\n"
        assert (target / PROGRAM_NAME).read_bytes().startswith(b"#!/bin/sh\necho 0.4.0")
        if not WINDOWS:  # where a file's mode is only whether it is read-only
            assert stat.S_IMODE((target / PROGRAM_NAME).stat().st_mode) == 0o755
        assert (target / "lib" / "readme.txt").read_bytes() == b"release 0.4.0\n"
        assert install.pointer() == b"0.4.0\n"
        assert install.temporaries() == []
        assert (install.root / ".update.lock").exists()

        # One connection served the manifest, its signature and the archive.
        requests = server.requests[first:]
        assert [path for path, _ in requests] == ["/new/manifest.json", "/new/manifest.json.sig", "/new/update.zip"]
        assert len({client for _, client in requests}) == 1

        check = install.run("update", "--check")
        assert check.stdout == b'{"configured":true,"current_version":"0.4.0","latest_version":"0.4.0","update_available":false}\n'

    def test_complete_target_only_switches_the_pointer(self, install, server, signing_key):
        install.configure(offer(server, signing_key, "complete"))
        target = install.versions / "0.4.0"
        target.mkdir()
        (target / ".halvirvpn-version").write_bytes(b" 0.4.0 \n")
        (target / PROGRAM_NAME).write_bytes(b"installed before")
        update = install.run("update")
        assert (update.returncode, update.stdout) == (0, b"Updated to 0.4.0\n")
        assert (target / PROGRAM_NAME).read_bytes() == b"installed before"
        assert sorted(p.name for p in target.iterdir()) == [".halvirvpn-version", PROGRAM_NAME]
        assert install.pointer() == b"0.4.0\n"
        assert server.paths()[-1] == "/complete/update.zip"

    @pytest.mark.parametrize("marker", [None, b"0.4.1\n"])
    def test_incomplete_target_blocks_the_update(self, install, server, signing_key, marker):
        install.configure(offer(server, signing_key, "incomplete"))
        (install.versions / "0.4.0").mkdir()
        if marker is not None:
            (install.versions / "0.4.0" / ".halvirvpn-version").write_bytes(marker)
        before = install.snapshot()
        update = install.run("update")
        assert update.stderr == error_line("version directory 0.4.0 already exists and is not a complete update")
        assert_unchanged(install, before)

    def test_digest_mismatch(self, install, server, signing_key):
        install.configure(offer(server, signing_key, "digest", digest="ab" * 32))
        before = install.snapshot()
        update = install.run("update")
        assert update.stderr == error_line("update archive SHA-256 mismatch")
        assert_unchanged(install, before)
        assert install.pointer() is None

    @pytest.mark.skipif(WINDOWS, reason="Wine shows a Linux symlink as the folder it points to")
    def test_versions_must_be_a_real_folder(self, install, server, signing_key, tmp_path):
        install.configure(offer(server, signing_key, "versions"))
        install.versions.rmdir()
        (tmp_path / "elsewhere").mkdir()
        install.versions.symlink_to(tmp_path / "elsewhere")
        update = install.run("update")
        assert update.stderr == error_line("managed versions directory is unavailable")

    @pytest.mark.parametrize("size,declare,expected", [
        (100 * MiB, True, "invalid ZIP update archive: "),
        (100 * MiB + 1, False, "update download exceeds 100 MiB limit"),
        (100 * MiB + 1, True, "update download exceeds 100 MiB limit"),
    ])
    def test_download_size_limit(self, install, server, signing_key, size, declare, expected):
        body = Body(size=size, declare=declare)
        digest = hashlib.sha256()
        for chunk in Body(size=size).chunks():
            digest.update(chunk)
        server.serve(f"/big{size}{declare}/update.zip", body)
        manifest = manifest_bytes("0.4.0", server.url(f"/big{size}{declare}/update.zip"), digest.hexdigest())
        install.configure(publish(server, signing_key, manifest, f"/big{size}{declare}/manifest.json"))
        before = install.snapshot()
        update = install.run("update")
        assert update.stderr.startswith(error_line(expected).rstrip(b"\n")), update.stderr
        assert_unchanged(install, before)

    def test_declared_length_is_refused_before_any_file(self, install, server, signing_key):
        server.serve("/declared/update.zip", Body(size=10, declared_length=100 * MiB + 1))
        manifest = manifest_bytes("0.4.0", server.url("/declared/update.zip"), "0" * 64)
        install.configure(publish(server, signing_key, manifest, "/declared/manifest.json"))
        update = install.run("update")
        assert update.stderr == error_line("update download exceeds 100 MiB limit")
        assert install.temporaries() == []

    def test_second_update_fails_at_once(self, install, server, signing_key):
        # The first update stalls in its download while holding the lock.
        stalled = Body(size=1000, stall_after=1)
        server.serve("/busy/stalled.zip", stalled)
        manifest = manifest_bytes("0.4.0", server.url("/busy/stalled.zip"), "0" * 64)
        install.configure(publish(server, signing_key, manifest, "/busy/manifest.json"))
        first = install.start("update")
        try:
            assert stalled.started.wait(60)
            second = install.run("update")
            assert second.returncode == 1
            assert second.stderr.startswith(b"halvirvpn: another update is running: ")
            assert install.run("update", "--check").returncode == 0  # takes no lock
        finally:
            stalled.release.set()
        _, err = first.communicate(timeout=120)
        assert err == error_line("update archive SHA-256 mismatch")

    def test_interrupt_during_download_cleans_up(self, install, server, signing_key):
        stalled = Body(size=1000, stall_after=1)
        server.serve("/interrupted/update.zip", stalled)
        manifest = manifest_bytes("0.4.0", server.url("/interrupted/update.zip"), "0" * 64)
        install.configure(publish(server, signing_key, manifest, "/interrupted/manifest.json"))
        before = install.snapshot()
        process = install.start("update")
        try:
            assert stalled.started.wait(60)
            # The reply's header is in once the download file exists; an
            # interrupt before then ends the request itself instead.
            deadline = time.monotonic() + 60
            while not any(name.startswith(".update-download-") for name in install.temporaries()):
                assert time.monotonic() < deadline, "the download never began"
                time.sleep(0.01)
            interrupt(process)
            _, err = process.communicate(timeout=60)
        finally:
            stalled.release.set()
        assert process.returncode == 1
        assert err.startswith(b"halvirvpn: could not store update download: "), err
        assert_unchanged(install, before)

    def test_root_found_from_the_programs_own_path(self, server, signing_key, tmp_path):
        install = Install(tmp_path / "root", server.ca_file)
        own = install.root / "Versions" / "0.3.3"
        own.mkdir(parents=True)
        shutil.copy(PROGRAM, own / PROGRAM_NAME)
        install.configure(publish(server, signing_key, manifest_bytes("0.3.3"), "/own/manifest.json"))
        env = program_env(server.ca_file)
        check = subprocess.run(command(own / PROGRAM_NAME, "update", "--check"), capture_output=True, env=env)
        assert check.stdout == b'{"configured":true,"current_version":"0.3.3","latest_version":"0.3.3","update_available":false}\n'


@pytest.mark.skipif(not WINDOWS, reason="the release archive is the Windows program's")
def test_release_archive_updates_the_windows_program(install, server, signing_key):
    archive = (BUILD_DIR / "dist" / f"halvirvpn-{PLATFORM}.zip").read_bytes()
    install.configure(offer(server, signing_key, "release", archive=archive))
    update = install.run("update")
    assert (update.returncode, update.stdout, update.stderr) == (0, b"Updated to 0.4.0\n", b"")
    # The release's program runs (it pins the release key, not the test's).
    installed = install.versions / "0.4.0" / PROGRAM_NAME
    version = subprocess.run(command(installed, "version"), capture_output=True)
    assert (version.returncode, version.stdout) == (0, subprocess.run(command(PROGRAM, "version"),
                                                                      capture_output=True).stdout)
    assert install.pointer() == b"0.4.0\n"


HOSTILE = [
    ("traversal", [Entry("../evil", b"x")], 'unsafe archive path "../evil"'),
    ("absolute", [Entry("/etc/evil", b"x")], 'unsafe archive path "/etc/evil"'),
    ("drive", [Entry("C:/evil", b"x")], 'unsafe archive path "C:/evil"'),
    ("backslash", [Entry("dir\\evil", b"x")], 'unsafe archive path "dir\\\\evil"'),
    ("device", [Entry("sub/con", b"x")], 'unsafe archive path "sub/con"'),
    ("device-extension", [Entry("NUL.txt", b"x")], 'unsafe archive path "NUL.txt"'),
    ("protected", [Entry("Update.JSON", b"{}")], 'archive path "Update.JSON" would overwrite updater state'),
    ("marker", [Entry(".halvirvpn-version", b"9.9.9\n")], 'archive path ".halvirvpn-version" would overwrite updater state'),
    ("symlink", [Entry("link", b"/etc/passwd", mode=SYMLINK | 0o777)], 'unsupported update archive entry type for "link"'),
    ("duplicate", [Entry("a", b"1"), Entry("a", b"2")], 'could not create update file "a": '),
    ("too-many", [Entry("/", mode=DIRECTORY | 0o755)] * 20001, "update archive has too many entries"),
    # The program's own bytes and one more count against the 250 MiB.
    ("too-large", [Entry("b", b"", declared_size=250 * MiB + 1 - len(program_entry("0.4.0").data))],
     "update archive exceeds extraction size limit"),
    ("nul-in-name", [Entry("lib\0evil", b"x")], 'unsafe archive path "lib\\x00evil"'),
    ("bzip2", [Entry("lib.txt", b"hi there", method=12, compressed=bz2.compress(b"hi there"))],
     'could not read update archive entry "lib.txt": unsupported compression method 12'),
    # Deeper than any stack would take folder by folder.
    ("deep", [Entry("d/" * 30000 + "x", b"x")], "could not create update directory: mkdir: path nests more than 256 folders"),
    ("nested-program", [Entry(f"bin/{PROGRAM_NAME}", b"x")], f"update archive is missing {PROGRAM_NAME}"),
    ("program-folder", [Entry(f"{PROGRAM_NAME}/", mode=DIRECTORY | 0o755)], f"update archive is missing {PROGRAM_NAME}"),
]
WITHOUT_PROGRAM = {"nested-program", "program-folder"}


@pytest.mark.parametrize("name,entries,message", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_archives_change_nothing(install, server, signing_key, name, entries, message):
    archive = zip_bytes(entries if name in WITHOUT_PROGRAM else [program_entry("0.4.0")] + entries)
    install.configure(offer(server, signing_key, f"hostile-{name}", archive=archive))
    before = install.snapshot()
    update = install.run("update")
    assert update.returncode == 1
    assert update.stderr.startswith(error_line(message).rstrip(b"\n")), update.stderr
    assert_unchanged(install, before)
    assert not (install.root.parent / "evil").exists()
