"""Secrets live only in folders that no other user controls. The program
runs here as a throwaway user; "nobody" plays the other user, who owns,
may write or has linked the configuration or data folder, and plants a
plaintext profile there."""

import os
import pwd
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path

import pytest

from account_cli import PROGRAM, Home, error_line

STRANGER = pwd.getpwnam("nobody")


@pytest.fixture
def user():
    """A user made for the test and removed after it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to add a user")
    name = "hv" + uuid.uuid4().hex[:12]
    subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run(["userdel", name], check=True)


class UserHome(Home):
    """A home that belongs to `user`, with the program run as that user."""

    def __init__(self, root, user):
        super().__init__(root)
        self.user = user
        for folder in (self.root, self.config, self.data):
            give(folder, user, 0o700)

    def run(self, *args, input=b"", timeout=60):
        setpriv = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups", "--"]
        return subprocess.run(setpriv + [str(PROGRAM), *args], input=input, capture_output=True, env=self.env(),
                              timeout=timeout)


def give(path, owner, mode):
    os.lchown(path, owner.pw_uid, owner.pw_gid)
    if not path.is_symlink():
        path.chmod(mode)


@pytest.fixture
def home(user):
    # The user must be able to reach its home: a folder of its own in /tmp.
    base = Path(tempfile.mkdtemp(prefix="halvirvpn-foreign-"))
    base.chmod(0o755)
    try:
        yield UserHome(base / "home", user)
    finally:
        shutil.rmtree(base)


def planted_profile(folder, control):
    """The other user's plaintext profile, with a token the service knows."""
    control.sessions["planted-token"] = "alice"
    profile = folder / "account.json"
    profile.write_text(f'{{"url":"{control.url}","username":"alice","token":"planted-token"}}')
    give(profile, STRANGER, 0o644)


def login(home, control):
    return home.run("account", "login", "--url", control.url, "--username", "bob", input=b"bob-pass\n")


def test_private_folders_keep_working(home, control):
    assert login(home, control).returncode == 0
    assert home.profile.stat().st_uid == home.user.pw_uid
    key = home.data / "halvirvpn" / "seal.key"
    assert key.stat().st_uid == home.user.pw_uid
    session = home.run("account", "session")
    assert session.returncode == 0, session.stderr


def foreign_folder(home, control):
    folder = home.profile.parent
    folder.mkdir()
    planted_profile(folder, control)
    give(folder, STRANGER, 0o755)
    return folder, "owned by another user"


def open_folder(home, control):
    folder = home.profile.parent
    folder.mkdir()
    planted_profile(folder, control)
    give(folder, home.user, 0o777)
    return folder, "writable by other users"


def foreign_link(home, control):
    target = home.root.parent / "planted"
    target.mkdir()
    planted_profile(target, control)
    give(target, STRANGER, 0o755)
    home.profile.parent.symlink_to(target)
    give(home.profile.parent, STRANGER, 0)
    return home.profile.parent, "a symbolic link owned by another user"


@pytest.mark.parametrize("arrange", [foreign_folder, open_folder, foreign_link])
def test_configuration_folder_of_another_user_is_refused(home, control, arrange):
    folder, reason = arrange(home, control)
    planted = sorted(p.name for p in folder.iterdir())
    for args in (["account", "session"], ["account", "logout"]):
        result = home.run(*args)
        assert (result.returncode, result.stderr) == (1, error_line(f"unsafe folder {folder}: {reason}")), args
    result = login(home, control)
    assert (result.returncode, result.stderr) == (1, error_line(f"unsafe folder {folder}: {reason}"))
    assert control.requests == []
    assert sorted(p.name for p in folder.iterdir()) == planted


def test_seal_key_folder_of_another_user_is_refused(home, control):
    folder = home.data / "halvirvpn"
    folder.mkdir()
    give(folder, STRANGER, 0o777)
    result = login(home, control)
    assert (result.returncode, result.stderr) == (1, error_line("cannot save local account profile"))
    assert list(folder.iterdir()) == []
    assert not home.profile.exists()
