"""A managed installation for black-box update tests, and the pytest
fixtures that go with it.

`Install` is a root folder with "versions" (and optionally "update.json")
whose program is build/halvirvpn-testkey: the program trusting the update
key the build generated in build/update-test-key/. It runs with
HALVIRVPN_HOME at the root and SSL_CERT_FILE at the test server's CA.
"""
import hashlib
import os
import subprocess
from pathlib import Path

import pytest

from program import BUILD_DIR, built, command, start
from update_server import UpdateServer
from update_signing import load_private_key

PROGRAM = built("halvirvpn-testkey")
SIGNING_KEY = BUILD_DIR / "update-test-key" / "update-test-key.pem"
TEMPORARY_PREFIXES = (".update-download-", ".staging-", ".current-version-")

_LEAKY = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "HALVIRVPN_HOME"}


def program_env(ca_file, home=None, extra=None):
    env = {k: v for k, v in os.environ.items() if k.upper() not in _LEAKY}
    env["SSL_CERT_FILE"] = str(ca_file)
    if home is not None:
        env["HALVIRVPN_HOME"] = str(home)
    env.update(extra or {})
    return env


class Install:
    def __init__(self, root, ca_file, program=PROGRAM):
        self.root = Path(root)
        self.versions = self.root / "versions"
        self.versions.mkdir(parents=True)
        self.ca_file = ca_file
        self.program = program

    def configure(self, manifest_url):
        (self.root / "update.json").write_text('{"manifest_url": "%s"}\n' % manifest_url)

    def env(self, **extra):
        return program_env(self.ca_file, self.root, extra)

    def command(self, *args):
        return command(self.program, *args)

    def run(self, *args, timeout=120, **env):
        return subprocess.run(self.command(*args), capture_output=True, env=self.env(**env), timeout=timeout)

    def start(self, *args, **env):
        return start(self.command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(**env))

    def pointer(self):
        path = self.root / "current-version"
        return path.read_bytes() if path.exists() else None

    def temporaries(self):
        """Leftover temporary names in the root and in "versions"."""
        found = []
        for folder in (self.root, self.versions):
            found += [p.name for p in folder.iterdir() if p.name.startswith(TEMPORARY_PREFIXES)]
        return found

    def snapshot(self):
        """Every path under the root except temporary names and the lock file
        (created on first use, never written), with its mode and content
        digest."""
        state = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = [d for d in dirnames if not d.startswith(TEMPORARY_PREFIXES)]
            for name in dirnames + filenames:
                if name.startswith(TEMPORARY_PREFIXES) or name == ".update.lock":
                    continue
                path = Path(dirpath) / name
                st = path.lstat()
                digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None
                state[str(path.relative_to(self.root))] = (st.st_mode, digest)
        return state


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    update_server = UpdateServer(tmp_path_factory.mktemp("pki"))
    yield update_server
    update_server.close()


@pytest.fixture(scope="module")
def signing_key():
    if not PROGRAM.exists() or not SIGNING_KEY.exists():
        pytest.fail(f"{PROGRAM} and {SIGNING_KEY} are built with the program")
    return load_private_key(SIGNING_KEY)


@pytest.fixture
def install(tmp_path, server):
    return Install(tmp_path / "root", server.ca_file)


def error_line(message):
    return f"halvirvpn: {message}\n".encode()
