"""Runs build/halvirvpn as a user would, inside a private home: HOME,
XDG_CONFIG_HOME and XDG_DATA_HOME point into a temporary folder, so the
default profile and the seal key are the test's own, and no proxy or
certificate variable leaks in from the caller's environment.

HALVIRVPN_PROGRAM names another program to run instead, such as an installed
/usr/bin/halvirvpn. The build's program may be the Windows one; see program.py."""

import json
import os
import subprocess
from pathlib import Path

from program import built, command, with_user_folders

PROGRAM = Path(os.environ.get("HALVIRVPN_PROGRAM") or built("halvirvpn"))

_LEAKY = ("http_proxy", "https_proxy", "no_proxy", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
          "PYTEST_CURRENT_TEST")


class Home:
    """One user of the program: a home folder with its own seal key."""

    def __init__(self, root):
        self.root = Path(root)
        self.config = self.root / "config"
        self.data = self.root / "data"
        for d in (self.root, self.config, self.data):
            d.mkdir(parents=True, exist_ok=True)
        self.extra_env = {}

    @property
    def profile(self):
        """The default profile path."""
        return self.config / "HalvirVPN" / "account.json"

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in _LEAKY and k.upper() not in _LEAKY}
        env.update(HOME=str(self.root), XDG_CONFIG_HOME=str(self.config), XDG_DATA_HOME=str(self.data))
        env.update(self.extra_env)
        return with_user_folders(env)

    def command(self, *args):
        return command(PROGRAM, *args)

    def run(self, *args, input=b"", timeout=60, stdin=None):
        """Runs the program; returns the CompletedProcess with text output."""
        if isinstance(input, str):
            input = input.encode()
        return subprocess.run(self.command(*args), input=None if stdin is not None else input, stdin=stdin,
                              capture_output=True, env=self.env(), timeout=timeout)

    def write_plain_profile(self, path=None, **members):
        """Writes an unsealed profile file (the program reads those as they are)."""
        path = Path(path or self.profile)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(members))
        return path


def error_line(message):
    return f"halvirvpn: {message}\n".encode()
