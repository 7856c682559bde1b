"""Which build of the program the black-box tests run, and how to start it.

HALVIRVPN_BUILD_DIR names the build (build/ by default). A Windows build
(halvirvpn.exe) runs under Wine: scripts/wine-run starts the build's
user-folders launcher, which gives the program the user's folders that Linux
takes from XDG_CONFIG_HOME and XDG_DATA_HOME as APPDATA and LOCALAPPDATA (Wine
puts its prefix's own in their place for a program started from Linux) and
runs it as its child. An interrupt goes to the whole process group, so that
the program itself receives it (SIGINT arrives as Ctrl+C)."""

import os
import signal
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("HALVIRVPN_BUILD_DIR", ROOT / "build")).resolve()
WINDOWS = (BUILD_DIR / "halvirvpn.exe").exists()
EXE = ".exe" if WINDOWS else ""
# One Wine prefix for every run, whatever HOME a test gives the program (a
# prefix is some 700 MB).
WINE_PREFIX = Path(os.environ.get("HALVIRVPN_WINEPREFIX") or Path(
    os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "halvirvpn" / "wine")


def built(name):
    """A program of the build: halvirvpn, halvirvpn-testkey, ..."""
    return BUILD_DIR / f"{name}{EXE}"


def command(program, *args, wine_prefix=None):
    """The command line that runs `program` with `args` (a Windows program in
    `wine_prefix`, by default the shared one)."""
    if not str(program).endswith(".exe"):
        return [str(program), *args]
    return ["env", f"HALVIRVPN_WINEPREFIX={wine_prefix or WINE_PREFIX}", str(ROOT / "scripts" / "wine-run"),
            str(built("user-folders")), windows_path(program), *args]


def private_wine_prefix(path):
    """A copy of the shared Wine prefix at `path`, for Windows programs in a
    network namespace: Wine makes a program's sockets in its server, so that
    server must run in the program's namespace, apart from the shared one.
    stop_wine(path) ends it."""
    if not (WINE_PREFIX / ".halvirvpn-ready").exists():
        subprocess.run(command(built("halvirvpn"), "version"), capture_output=True, check=True)
    subprocess.run(["cp", "-a", str(WINE_PREFIX), str(path)], check=True)
    return Path(path)


def stop_wine(prefix):
    """Ends the Wine server of `prefix` and the programs it serves."""
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(prefix)), capture_output=True)


def start(cmd, **options):
    """Starts `cmd` (from command()) in a process group of its own."""
    return subprocess.Popen(cmd, start_new_session=True, **options)


def interrupt(process, sig=signal.SIGINT):
    """Sends `sig` to a program started with start()."""
    os.killpg(process.pid, sig)


def windows_path(path):
    """A Linux path as a Windows program under Wine names it."""
    return "Z:" + str(path).replace("/", "\\") if path else ""


def with_user_folders(env):
    """`env` with the user's folders named the way the program looks for them."""
    if WINDOWS:
        env = dict(env, HALVIRVPN_TEST_APPDATA=windows_path(env.get("XDG_CONFIG_HOME")),
                   HALVIRVPN_TEST_LOCALAPPDATA=windows_path(env.get("XDG_DATA_HOME")))
    return env
