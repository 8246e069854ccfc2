#!/usr/bin/env python3
"""The command table and the shared protocol cannot drift apart: command_table.cpp is compiled
(syntax only, with the build's own command line) against the header generated from the real
protocol, which must compile, and from altered copies of it, which must not.

    command_protocol_test.py COMPILE_COMMANDS_JSON COMMAND_TABLE_CPP
"""

import copy
import json
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "protocol"))
import generate  # noqa: E402
import host_commands  # noqa: E402


def compile_command(compile_commands, source):
    for entry in json.loads(Path(compile_commands).read_text()):
        if Path(entry["file"]).resolve() == Path(source).resolve():
            args = entry.get("arguments") or shlex.split(entry["command"])
            return args, entry["directory"]
    sys.exit(f"{source} is not in {compile_commands}")


def syntax_only(args, include_first):
    """The build's command for the file, checking syntax only, with `include_first` searched first."""
    out, skip = [args[0], f"-I{include_first}"], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD"):
            out.append(arg)
    return out + ["-fsyntax-only"]


def with_extra_command(spec):
    spec["commands"]["application shell"].append({"name": "nobody_wired_this", "result": "null", "guard": "none"})


def without_ping(spec):
    spec["commands"]["application shell"] = [c for c in spec["commands"]["application shell"] if c["name"] != "ping"]


def swapped(spec):
    shell = spec["commands"]["application shell"]
    shell[0], shell[1] = shell[1], shell[0]


# What is done to the protocol, and a text the compiler's refusal must hold (None: it compiles).
CASES = [
    ("the protocol as it is", None, None),
    ("a protocol command the table lacks", with_extra_command, "must list every command"),
    ("a table entry the protocol does not know", without_ping, "Ping"),
    ("the table out of the protocol's order", swapped, "must list every command"),
]


def main():
    compile_commands, source = sys.argv[1:3]
    args, directory = compile_command(compile_commands, source)
    spec = generate.host_commands_definition()
    failures = []
    for name, change, refusal in CASES:
        altered = copy.deepcopy(spec)
        if change:
            change(altered)
        with tempfile.TemporaryDirectory() as include:
            header = Path(include) / "mewlark/app/commands/command_protocol.h"
            header.parent.mkdir(parents=True)
            header.write_text(host_commands.cpp(altered))
            run = subprocess.run(syntax_only(args, include), cwd=directory, capture_output=True, text=True)
        if refusal is None and run.returncode != 0:
            failures.append(f"{name}: does not compile:\n{run.stderr[-3000:]}")
        elif refusal is not None and run.returncode == 0:
            failures.append(f"{name}: compiles")
        elif refusal is not None and refusal not in run.stderr:
            failures.append(f"{name}: refused without {refusal!r}:\n{run.stderr[-3000:]}")
        else:
            print(f"ok: {name}")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
