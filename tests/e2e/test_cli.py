"""The top-level words, the help texts, and the account option parser as a
user meets it: diagnostics, usage listings and the resulting error line; and
what every start of the program loads."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from account_cli import PROGRAM, error_line
from program import WINDOWS

TOP_HELP = b"HalvirNet client\n\n  halvirvpn version\n  halvirvpn update [--check]\n  halvirvpn account help\n"
NOT_SIGNED_IN = error_line('sign in with "account login" before using HalvirNet')
INVALID = error_line("invalid account arguments")


def account_help():
    lines = [
        "HalvirNet account commands", "",
        "  halvirvpn account login --url <url> --username <user>  (password on stdin)",
        "  halvirvpn account login --totp-stdin ...              (password and six-digit code on two stdin lines)",
        "  halvirvpn account logout", "  halvirvpn account session", "  halvirvpn account nodes",
        "  halvirvpn account check --node <id>",
        "  halvirvpn account connect --node <id> [--socks <ip:port>] [--http <ip:port>] [--allow-lan] [--quiet]",
        "  halvirvpn account traffic",
        "  halvirvpn account host-node --node-id <id> --name <label> [--endpoint <ip:port>] [--listen-port 51820]",
        "  halvirvpn account users",
        "  halvirvpn account create-user --username <user> [--allow-create]  (password on stdin)",
        "  halvirvpn account permissions --username <user> --nodes <id,id> [--allow-create] [--disabled]",
        "  halvirvpn account create-node --settings <node.json> --token-file <path>", "",
        "All commands accept --profile <path> for an independent user or device.", ""]
    text = "\n".join(lines).encode()
    assert len(text) == 923
    return text


def default_probe_url():
    cache = Path(os.environ.get("HALVIRVPN_BUILD_DIR", "../build")) / "CMakeCache.txt"
    match = re.search(r"^HALVIRVPN_PROBE_URL:STRING=(.*)$", cache.read_text(), re.M)
    return match.group(1)


@pytest.mark.parametrize("args, status, stdout, stderr", [
    ([], 1, b"", NOT_SIGNED_IN),
    (["HELP"], 1, b"", NOT_SIGNED_IN),
    (["Version"], 1, b"", NOT_SIGNED_IN),
    (["anything", "else"], 1, b"", NOT_SIGNED_IN),
    (["help"], 0, TOP_HELP, b""),
    (["help", "me", "--now"], 0, TOP_HELP, b""),
    (["-h", "x"], 0, TOP_HELP, b""),
    (["--help"], 0, TOP_HELP, b""),
    (["version"], 0, b"0.3.3\n", b""),
    (["version", "--check"], 1, b"", error_line("version does not accept arguments")),
    (["check"], 1, b"", error_line('sign in with "account login" before using local tunnel commands')),
    (["keygen", "--out", "x"], 1, b"", error_line('sign in with "account login" before using local tunnel commands')),
    (["update", "--check", "x"], 1, b"", error_line('use "update --check" or "update"')),
    (["update", "-check"], 1, b"", error_line('use "update --check" or "update"')),
    (["update", "--CHECK"], 1, b"", error_line('use "update --check" or "update"')),
    (["account"], 0, account_help(), b""),
    (["account", "help", "login", "--bogus"], 0, account_help(), b""),
    (["account", "Login"], 1, b"", error_line("unknown account command; use account help")),
    (["account", "frobnicate", "--url", "x", "--profile", "p"], 1, b"",
     error_line("unknown account command; use account help")),
])
def test_top_level_words(home, args, status, stdout, stderr):
    result = home.run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


@pytest.mark.skipif(WINDOWS, reason="the Windows program is one self-contained .exe")
def test_program_loads_no_shared_cxx_runtime():
    """The C++ runtime is linked into the program; a shared library that needs
    one of its own would make every start load, relocate and initialise a
    second copy."""
    loaded = subprocess.run(["ldd", str(PROGRAM)], capture_output=True, text=True, check=True).stdout
    assert "libstdc++.so" not in loaded, loaded


def test_write_failures_are_reported(home):
    with open("/dev/full", "wb") as full:
        result = subprocess.run(home.command("version"), stdout=full, stderr=subprocess.PIPE, env=home.env(),
                                timeout=30)
    assert (result.returncode, result.stderr) == (1, error_line("could not write version"))


NODES_USAGE = b"Usage of account nodes:\n  -profile string\n    \tlocal account profile\n"
LOGIN_USAGE = (b"Usage of account login:\n"
               b"  -profile string\n    \tlocal account profile\n"
               b"  -totp-stdin\n    \tread password and TOTP code from two stdin lines\n"
               b"  -url string\n    \tcontrol service HTTPS URL\n"
               b"  -username string\n    \tusername\n")


@pytest.mark.parametrize("args, diagnostic, usage", [
    (["nodes", "--url", "https://x"], b"flag provided but not defined: -url\n", NODES_USAGE),
    (["nodes", "-h"], b"", NODES_USAGE),
    (["nodes", "--help=yes"], b"", NODES_USAGE),
    (["nodes", "---profile", "p"], b"bad flag syntax: ---profile\n", NODES_USAGE),
    (["nodes", "-=p"], b"bad flag syntax: -=p\n", NODES_USAGE),
    (["nodes", "--profile"], b"flag needs an argument: -profile\n", NODES_USAGE),
    (["login", "--totp-stdin=maybe"], b'invalid boolean value "maybe" for -totp-stdin: parse error\n', LOGIN_USAGE),
    (["login", "--totp-stdin=\t"], b'invalid boolean value "\\t" for -totp-stdin: parse error\n', LOGIN_USAGE),
])
def test_option_errors_print_diagnostic_and_usage(home, args, diagnostic, usage):
    result = home.run("account", *args)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == diagnostic + usage + INVALID


def test_host_node_usage_lists_every_option_with_defaults(home):
    result = home.run("account", "host-node", "--listen-port", "http")
    expected = (
        'invalid value "http" for flag -listen-port: parse error\n'
        "Usage of account host-node:\n"
        '  -dns string\n    \ttunnel DNS IPv4 (default "1.1.1.1")\n'
        "  -endpoint string\n    \tpublic or reachable IPv4:port endpoint\n"
        "  -lat string\n    \toptional latitude (-90..90)\n"
        "  -listen-port int\n    \tlocal UDP listen port (default 51820)\n"
        "  -lon string\n    \toptional longitude (-180..180)\n"
        "  -name string\n    \tdisplay name for this computer node\n"
        "  -node-id string\n    \tunique node ID to register or resume\n"
        "  -poll-interval duration\n    \tcontrol-plane sync interval (default 10s)\n"
        f'  -probe-url string\n    \tHTTPS egress probe URL (default "{default_probe_url()}")\n'
        "  -profile string\n    \tlocal account profile\n"
        "  -region string\n    \toptional geographic region label\n"
        "  -state string\n    \tencrypted local state file for this hosted node\n"
        '  -subnet string\n    \ttunnel IPv4 /24 subnet (default "10.244.0.0/24")\n'
        "halvirvpn: invalid account arguments\n")
    assert (result.returncode, result.stderr.decode()) == (1, expected)


@pytest.mark.parametrize("options, diagnostic", [
    (["--listen-port", "99999999999999999999"], 'invalid value "99999999999999999999" for flag -listen-port: value out of range'),
    (["--listen-port", "0x"], 'invalid value "0x" for flag -listen-port: parse error'),
    (["--listen-port", "1__0"], 'invalid value "1__0" for flag -listen-port: parse error'),
    (["--poll-interval", "30"], 'invalid value "30" for flag -poll-interval: parse error'),
    (["--poll-interval=1x"], 'invalid value "1x" for flag -poll-interval: parse error'),
])
def test_invalid_numbers_and_durations(home, options, diagnostic):
    result = home.run("account", "host-node", *options)
    assert result.returncode == 1
    assert result.stderr.startswith(diagnostic.encode() + b"\nUsage of account host-node:\n")
    assert result.stderr.endswith(INVALID)


@pytest.mark.parametrize("options", [
    ["--listen-port", "0x1f90"], ["-listen-port=0o17620"], ["--listen-port", "0b1_0000"], ["--listen-port", "017620"],
    ["--poll-interval", "1m30s"], ["--poll-interval=1.5h"], ["--poll-interval", "0"],
    ["--node-id", "n1", "--node-id=n2", "--"],
])
def test_valid_option_syntax_reaches_the_profile_step(home, options):
    # Parsing succeeded when the command goes on to look for the profile.
    result = home.run("account", "host-node", *options)
    assert (result.returncode, result.stderr) == (1, error_line("sign in with account login first"))


@pytest.mark.parametrize("args", [
    ["check", "--node", "n1", "extra"],
    ["check", "n1"],
    ["check", "--node", "n1", "--", "more"],
    ["session", "-"],
])
def test_leftover_arguments_are_invalid(home, args):
    result = home.run("account", *args)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", INVALID)


def test_profile_location_needs_a_configuration_directory(home):
    home.extra_env = {"HOME": "", "XDG_CONFIG_HOME": ""}
    result = home.run("account", "session")
    assert result.stderr == error_line("cannot locate user configuration directory")
    # An explicit profile does not need it; an empty one is the same as none.
    assert home.run("account", "session", "--profile", str(home.root / "p.json")).stderr == \
        error_line("sign in with account login first")
    assert home.run("account", "session", "--profile=").stderr == \
        error_line("cannot locate user configuration directory")
