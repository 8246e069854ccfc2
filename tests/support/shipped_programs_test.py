#!/usr/bin/env python3
# What ships is only the product. The shipped programs are linked with only the sections their own
# code reaches (one section per function, --gc-sections), so a function that only tests call is in
# no program although its library defines it. In a tree built without optimisation (every product
# call is a real call that keeps its callee) this test reads the symbols and fails on:
#   - a global symbol that a product library defines and a test, tool or benchmark of the build
#     uses, but that no shipped program holds: code that exists for tests alone;
#   - a global symbol of the test bench's library (fakes, fixtures) in a shipped program;
#   - a preset that builds what ships (release) with the tests configured.
# It proves its reading first: every program has its main, the programs hold some but not every
# function of the objects they take from the libraries (they were linked per function), the tests
# use product symbols, and the test bench defines some.
#
# A destructor counts as the product's when a program constructs its type: destroying what it made
# is the type's own contract, even in a program that keeps the object until it ends.
#
# What it cannot see: a virtual method (its vtable keeps it in the program), a process-wide knob or
# seam that the product reads and only tests set, and data members or parameters only tests fill.
#
# Usage: shipped_programs_test.py INPUTS PRESETS
#   INPUTS: lines "program PATH", "library PATH" (a product library), "bench PATH" (the test
#   bench's library) and "test PATH" (an object of a test, tool or benchmark program).
#   PRESETS: CMakePresets.json.
import json
import re
import subprocess
import sys
from collections import defaultdict

# Strong global definitions; weak and unique ones (inline functions, templates, inline variables)
# are made wherever they are used.
GLOBAL_DEFINED = set('TDBR')
DESTRUCTOR = re.compile(r'^(_ZN.*)D[012]Ev$')


def run_nm(args, paths):
    out = []
    for start in range(0, len(paths), 200):
        run = subprocess.run(['nm', '-P', '-A', *args, *paths[start:start + 200]], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f'nm failed: {run.stderr.strip()}')
        out += run.stdout.splitlines()
    return out


def split_line(line):
    # "file: name type value size", or "lib.a[member.o]: name type value size"; names hold no blank.
    where, _, rest = line.rpartition(': ')
    fields = rest.split()
    return (where, fields[0], fields[1]) if len(fields) >= 2 else None


def defined_globals(paths):
    found = defaultdict(set)  # symbol -> where it is defined
    for line in run_nm(['--defined-only'], paths):
        parts = split_line(line)
        if parts and parts[2] in GLOBAL_DEFINED:
            found[parts[1]].add(parts[0])
    return found


def demangle(names):
    if not names:
        return {}
    run = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True)
    readable = run.stdout.splitlines() if run.returncode == 0 else names
    return dict(zip(names, readable))


def read_inputs(path):
    inputs = defaultdict(list)
    with open(path) as f:
        for line in f:
            kind, _, value = line.strip().partition(' ')
            if value:
                inputs[kind].append(value)
    return inputs


def release_preset_fault(presets_path):
    with open(presets_path) as f:
        presets = {p['name']: p for p in json.load(f)['configurePresets']}
    preset, tests = presets.get('release'), None
    while preset is not None and tests is None:
        tests = preset.get('cacheVariables', {}).get('MEWLARK_BUILD_TESTS')
        parent = preset.get('inherits')
        preset = presets.get(parent[0] if isinstance(parent, list) else parent)
    if tests != 'OFF':
        return f'{presets_path}: the release preset (make run, make package) configures the tests'
    return None


def main(inputs_path, presets_path):
    inputs = read_inputs(inputs_path)
    for kind in ('program', 'library', 'bench', 'test'):
        if not inputs[kind]:
            sys.exit(f'{inputs_path}: no {kind} named')
    faults = []

    held = defaultdict(set)  # symbol -> programs
    for line in run_nm(['--defined-only'], inputs['program']):
        parts = split_line(line)
        if parts:
            held[parts[1]].add(parts[0])
    for program in inputs['program']:
        if program not in held.get('main', set()):
            faults.append(f'{program}: no symbol table to read (main is not in it)')

    product = defined_globals(inputs['library'])
    taken = {where for name, places in product.items() if name in held for where in places}
    if not any(name not in held for name, places in product.items() if places & taken):
        faults.append('the programs hold every function of the objects they take: they were not linked per function, '
                      'so the reading proves nothing')

    used = set()
    for line in run_nm(['--undefined-only'], inputs['test']):
        parts = split_line(line)
        if parts:
            used.add(parts[1])
    used_product = used & product.keys()
    if not used_product:
        faults.append('the tests use no product symbol: the reading proves nothing')

    def constructed(name):
        match = DESTRUCTOR.match(name)
        return match and any(held_name.startswith((match[1] + 'C1', match[1] + 'C2')) for held_name in held)

    readable = demangle(sorted(name for name in used_product - held.keys() if not constructed(name)))
    for name, shown in sorted(readable.items(), key=lambda item: item[1]):
        places = ', '.join(sorted(product[name]))
        faults.append(f'only tests use {shown} (defined in {places}; in no shipped program)')

    bench = defined_globals(inputs['bench'])
    if not bench:
        faults.append(f'{inputs["bench"][0]}: the test bench defines nothing: the reading proves nothing')
    for name, shown in sorted(demangle(sorted(bench.keys() & held.keys())).items(), key=lambda item: item[1]):
        faults.append(f'{", ".join(sorted(held[name]))}: carries {shown} of the test bench')

    if fault := release_preset_fault(presets_path):
        faults.append(fault)

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit('usage: shipped_programs_test.py INPUTS PRESETS')
    sys.exit(main(sys.argv[1], sys.argv[2]))
