"""The man page and the bash completion that the build makes from the help
texts (dist/help_docs.py) against what the program itself says: every command
and every option of its help appears in both, and nothing else does."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from account_cli import PROGRAM

DIST = Path(os.environ.get("HALVIRVPN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build")) / "dist"


def program(*args):
    return subprocess.run([str(PROGRAM), *args], capture_output=True, text=True, timeout=30)


def account_commands():
    return sorted({line.split()[2] for line in program("account", "help").stdout.splitlines()
                   if line.startswith("  halvirvpn account ")})


def options_of(command):
    """The options of `account <command> -h`: name -> value type ("" for a switch)."""
    usage = program("account", command, "-h").stderr
    return {m[1]: m[2] or "" for m in re.finditer(r"^  -(\S+)(?: (\S+))?$", usage, re.M)}


def complete(*words):
    """What the completion offers after `halvirvpn <words>` (the last word is being
    typed), and whether it leaves the choice to bash's file names."""
    script = (f'source "{DIST / "halvirvpn.bash"}"\n'
              'files=no; compopt() { [[ "$*" == "-o default" ]] && files=yes; }\n'
              f'COMP_WORDS=(halvirvpn {" ".join(repr(w) for w in words)}); COMP_CWORD={len(words)}\n'
              '_halvirvpn; echo $files; printf "%s\\n" "${COMPREPLY[@]}"\n')
    lines = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True).stdout.split()
    return lines[1:], lines[0] == "yes"


def test_completion_offers_exactly_the_commands_and_options_of_the_help():
    assert complete("")[0] == ["account", "help", "update", "version"]
    assert complete("up")[0] == ["update"]
    assert complete("update", "")[0] == ["--check"]
    assert complete("account", "")[0] == sorted(account_commands() + ["help"])
    for command in account_commands():
        options = options_of(command)
        assert options, command
        assert complete("account", command, "--")[0] == sorted("--" + name for name in options)
        for name, value in options.items():
            # After an option that takes a value bash offers file names.
            offered, files = complete("account", command, "--" + name, "")
            assert (offered, files) == (([], True) if value else (sorted("--" + n for n in options), False)), name


@pytest.fixture(scope="module")
def page():
    rendered = subprocess.run(["man", "-l", str(DIST / "halvirvpn.1.gz")], capture_output=True, text=True,
                              env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "200", "LANG": "C.UTF-8"})
    assert rendered.returncode == 0 and not rendered.stderr, rendered.stderr
    return rendered.stdout


def test_man_page_holds_every_help_line_and_option(page):
    assert page.startswith("HALVIRVPN(1)")
    assert "halvirvpn - HalvirNet client" in page
    assert f"halvirvpn {program('version').stdout.strip()}" in page
    for line in program("help").stdout.splitlines()[2:] + program("account", "help").stdout.splitlines()[2:]:
        assert line.strip() in page, line
    for command in account_commands():
        section = page.split(f"\n   account {command}\n")[1].split("\n   account ")[0]
        for name, value in options_of(command).items():
            assert re.search(rf"^ +--{re.escape(name)}{' ' + value if value else ''}$", section, re.M), (command, name)
    assert 'tunnel DNS IPv4 (default "1.1.1.1")' in page
