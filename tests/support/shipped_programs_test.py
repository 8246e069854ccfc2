#!/usr/bin/env python3
# The shipped programs carry no test fake: no symbol of theirs names one (`nm -C`, any case). The
# test bench's own library is read first, as the proof that the reading finds fakes where there
# are some; a program without a symbol table fails too, as nothing could be said of it.
#
# Usage: shipped_programs_test.py TEST_BENCH_LIBRARY PROGRAM...
import re
import subprocess
import sys

FAKE = re.compile(r'fake', re.IGNORECASE)


def symbols(path):
    run = subprocess.run(['nm', '-C', path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f'{path}: nm failed: {run.stderr.strip()}')
    return [line for line in run.stdout.splitlines() if line.strip()]


def main(bench, programs):
    if not programs:
        sys.exit('no program named')
    if not any(FAKE.search(line) for line in symbols(bench)):
        sys.exit(f'{bench}: no fake found in the test bench itself: the reading proves nothing')
    faults = []
    for program in programs:
        lines = symbols(program)
        if not any(re.search(r' [Tt] main$', line) for line in lines):
            faults.append(f'{program}: no symbol table to read (main is not in it)')
            continue
        faults += [f'{program}: {line}' for line in lines if FAKE.search(line)]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2:]))
