#!/usr/bin/env python3
"""Makes the man page halvirvpn(1) and the bash completion from the program's
own help texts, so neither can say something the program does not.

    help_docs.py --man halvirvpn.1.gz --completion halvirvpn.bash -- [emulator...] program

The program is asked for "version", "help", "account help" and each account
command's "-h" listing; a cross build passes its emulator before the program.
"""

import argparse
import gzip
import re
import subprocess
import sys
from dataclasses import dataclass, field

OPTION = re.compile(r"^  -(\S+)(?: (\S+))?$")
OPTION_HELP = re.compile(r"^    \t(.*)$")


@dataclass
class Option:
    name: str
    value: str  # "" for a switch
    help: str = ""


@dataclass
class Command:
    """One synopsis line of a help text: `halvirvpn <words...> <rest>`."""
    word: str
    synopsis: str
    options: list = field(default_factory=list)


@dataclass
class HelpTexts:
    version: str
    title: str
    top: list          # Command per line of "help"
    account_title: str
    account: list      # Command per line of "account help"
    account_notes: list
    usage: dict        # account command -> [Option]


def run(program, *args):
    return subprocess.run([*program, *args], capture_output=True, text=True, timeout=60)


def synopsis_lines(text, prefix):
    """The title, the commands under `prefix` and the notes after them."""
    title, _, body = text.partition("\n")
    commands, notes = [], []
    for line in body.splitlines():
        if line.startswith("  " + prefix):
            rest = line[2 + len(prefix):]
            commands.append(Command(rest.split()[0], line.strip()))
        elif line.strip():
            notes.append(line.strip())
    return title, commands, notes


def parse_usage(text):
    options = []
    for line in text.splitlines():
        if match := OPTION.match(line):
            options.append(Option(match[1], match[2] or ""))
        elif (match := OPTION_HELP.match(line)) and options:
            options[-1].help = match[1]
    return options


def read_help(program):
    version = run(program, "version").stdout.strip()
    title, top, _ = synopsis_lines(run(program, "help").stdout, "halvirvpn ")
    account_title, account, notes = synopsis_lines(run(program, "account", "help").stdout, "halvirvpn account ")
    usage = {}
    for command in account:
        if command.word not in usage:
            usage[command.word] = parse_usage(run(program, "account", command.word, "-h").stderr)
    for command in top:
        command.options = [Option(t.strip("[]"), "") for t in command.synopsis.split()[2:] if t.strip("[]").startswith("--")]
    if not (version and top and account and all(usage.values())):
        sys.exit("help_docs.py: the program's help texts could not be read")
    return HelpTexts(version, title, top, account_title, account, notes, usage)


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def man_page(texts):
    lines = [
        ".\\\" Made from the program's help texts by dist/help_docs.py.",
        f'.TH HALVIRVPN 1 "" "halvirvpn {texts.version}" "User Commands"',
        ".SH NAME", f"halvirvpn \\- {roff(texts.title)}",
        ".SH SYNOPSIS", ".nf", *(roff(c.synopsis) for c in texts.top), ".fi",
        ".SH ACCOUNT COMMANDS", roff(texts.account_title) + ":", ".PP", ".nf",
        *(roff(c.synopsis) for c in texts.account), ".fi",
        *(line for note in texts.account_notes for line in (".PP", roff(note))),
        ".SH ACCOUNT OPTIONS",
        "Each option may be written with one or two dashes, its value after a space or an equals sign.",
    ]
    for word, options in texts.usage.items():
        lines += [".SS account " + roff(word)]
        for option in options:
            value = f" \\fI{roff(option.value)}\\fR" if option.value else ""
            lines += [".TP", f"\\fB\\-\\-{roff(option.name)}\\fR{value}", roff(option.help)]
    return "\n".join(lines) + "\n"


def bash_words(words):
    return " ".join(sorted(words))


def completion(texts):
    # Keyed by the command words typed so far.
    words = {"halvirvpn": [c.word for c in texts.top] + ["help"]}
    for command in texts.top:
        if command.options:
            words["halvirvpn " + command.word] = [o.name for o in command.options]
    words["halvirvpn account"] = [c.word for c in texts.account] + ["help"]
    takes_value = []
    for word, options in texts.usage.items():
        words["halvirvpn account " + word] = ["--" + o.name for o in options]
        takes_value += [f"halvirvpn account {word} --{o.name}" for o in options if o.value]
    table = "\n".join(f'    ["{key}"]="{bash_words(set(value))}"' for key, value in words.items())
    values = "\n".join(f'    ["{key}"]=1' for key in takes_value)
    return f"""# bash completion for halvirvpn, made from the program's help texts by dist/help_docs.py.

_halvirvpn() {{
  local -A words=(
{table}
  )
  local -A takes_value=(
{values}
  )
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD - 1]}} key=halvirvpn
  (( COMP_CWORD >= 2 )) && key+=" ${{COMP_WORDS[1]}}"
  (( COMP_CWORD >= 3 )) && [[ ${{COMP_WORDS[1]}} == account ]] && key+=" ${{COMP_WORDS[2]}}"
  if [[ -n ${{takes_value["$key $prev"]:-}} ]]; then
    compopt -o default  # an option's value: file names, as bash would offer
    COMPREPLY=()
    return
  fi
  COMPREPLY=($(compgen -W "${{words[$key]:-}}" -- "$cur"))
}}
complete -F _halvirvpn halvirvpn
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--man", required=True, help="gzip-compressed man page to write")
    parser.add_argument("--completion", required=True, help="bash completion script to write")
    parser.add_argument("program", nargs="+", help="the program, after its emulator if any")
    args = parser.parse_args()
    texts = read_help(args.program)
    # mtime 0 and no file name in the header: the same page gives the same bytes.
    with open(args.man, "wb") as out, gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as page:
        page.write(man_page(texts).encode())
    with open(args.completion, "w") as out:
        out.write(completion(texts))


if __name__ == "__main__":
    main()
