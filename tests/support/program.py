"""Which build of the program the black-box tests run, and how to start it.

HALVIRVPN_BUILD_DIR names the build (build/ by default). A Windows build
(halvirvpn.exe) runs under Wine through scripts/wine-run, which becomes the
program's own process, so a signal sent to it reaches the program: SIGINT
arrives as Ctrl+C. The user's folders, which Linux takes from XDG_CONFIG_HOME
and XDG_DATA_HOME, are named for a Windows program as APPDATA and
LOCALAPPDATA; Wine itself still puts its prefix's folders in their place for
a program started from Linux."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("HALVIRVPN_BUILD_DIR", ROOT / "build"))
WINDOWS = (BUILD_DIR / "halvirvpn.exe").exists()
EXE = ".exe" if WINDOWS else ""


def built(name):
    """A program of the build: halvirvpn, halvirvpn-testkey, ..."""
    return BUILD_DIR / f"{name}{EXE}"


def command(program, *args):
    """The command line that runs `program` with `args`."""
    runner = [str(ROOT / "scripts" / "wine-run")] if str(program).endswith(".exe") else []
    return [*runner, str(program), *args]


def windows_path(path):
    """A Linux path as a Windows program under Wine names it."""
    return "Z:" + str(path).replace("/", "\\") if path else ""


def with_user_folders(env):
    """`env` with the user's folders named the way the program looks for them."""
    if WINDOWS:
        env = dict(env, APPDATA=windows_path(env.get("XDG_CONFIG_HOME")),
                   LOCALAPPDATA=windows_path(env.get("XDG_DATA_HOME")))
    return env
