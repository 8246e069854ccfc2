#!/usr/bin/env python3
# Include arrows run one way, in every include form ("..." and <...>, blanks before and after the
# '#'), and a back arrow anywhere fails:
# - between libraries: base <- platform <- storage, ipc <- terminal <- agents <- hooks, app <- the
#   harness. A library includes its own headers and those of the levels below it, never one of
#   its own level (storage and ipc, hooks and app know nothing of each other). Inside the app, the
#   desktop host (mewlark/host) sits above the app library, which never includes it.
# - inside the terminal library, down its layers: the host programs, the relay context and the
#   top-level windows, the identity, the place, the route interface, the window evidence and
#   program primitives, the routes, the drivers. A driver includes route.h and place.h alone
#   (besides its own header); a public header never includes a private one. A file outside every
#   layer fails too, so that a new file is placed on purpose.
# - the page's modules (ui/src) import each other without a circle, type-only imports included.
# Product files only: tests, benchmarks and fuzz targets may reach anything.
#
# Before it reads the tree, the test shows that it can fail: it plants back arrows (one in each
# include form) in a small tree of its own and checks that each is caught.
#
# Usage: layers_test.py [REPOSITORY]  (default: the checkout holding this file)
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Library folder, the names of its headers (mewlark/<name>/...), its level.
LIBRARIES = [
    ('mewlark-base', ('base',), 0),
    ('platform', ('platform',), 1),
    ('mewlark-storage', ('storage',), 2),
    ('mewlark-ipc', ('ipc',), 2),
    ('mewlark-terminal', ('terminal',), 3),
    ('mewlark-agents', ('agents',), 4),
    ('mewlark-hooks', ('hooks',), 5),
    ('mewlark-app', ('app', 'host'), 5),
    ('tools', (), 6),
]
NOT_PRODUCT = {'tests', 'fuzz', 'bench', 'node_modules'}
SOURCE = ('.h', '.hpp', '.cpp')

TERMINAL_PUB = 'include/mewlark/terminal/'
TERMINAL_LAYERS = [
    [TERMINAL_PUB + 'host.h', TERMINAL_PUB + 'terminal_context.h', TERMINAL_PUB + 'x_windows.h',
     'src/place/host.cpp', 'src/place/terminal_context.cpp', 'src/place/x_windows.cpp'],
    [TERMINAL_PUB + 'identity.h', 'src/place/identity.cpp'],
    [TERMINAL_PUB + 'place.h', 'src/place/resolver.cpp', 'src/place/front.h', 'src/place/front.cpp'],
    [TERMINAL_PUB + 'route.h', TERMINAL_PUB + 'route_timings.h'],
    ['src/window/', TERMINAL_PUB + 'tab_elements.h', TERMINAL_PUB + 'wezterm.h', TERMINAL_PUB + 'ide_bridge.h'],
    ['src/routes/'],
    [TERMINAL_PUB + 'focus.h', TERMINAL_PUB + 'answer.h', TERMINAL_PUB + 'dismiss.h', 'src/drivers/'],
]


def includes(path):
    """(line number, quoted or angled, the included name) of every include of the file."""
    with open(path, encoding='utf-8', errors='replace') as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), match.group(2)


def product_files(folder, suffixes=SOURCE):
    for top, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in NOT_PRODUCT)
        for name in sorted(names):
            if name.endswith(suffixes) and not name.endswith('.d.ts'):
                yield os.path.join(top, name)


def library_faults(repo):
    faults = []
    owner = {name: (folder, level) for folder, names, level in LIBRARIES for name in names}
    for folder, _, level in LIBRARIES:
        root = os.path.join(repo, folder)
        for path in product_files(root):
            shown = os.path.relpath(path, repo)
            in_host = os.path.relpath(path, root).startswith('host' + os.sep)
            for number, _, name in includes(path):
                parts = name.split('/')
                if len(parts) < 3 or parts[0] != 'mewlark' or parts[1] not in owner:
                    continue
                target, target_level = owner[parts[1]]
                if target == folder:
                    if folder == 'mewlark-app' and parts[1] == 'host' and not in_host:
                        faults.append(f'{shown}:{number}: the app library includes the desktop host ({name})')
                elif target_level >= level:
                    faults.append(f'{shown}:{number}: {folder} (level {level}) includes {name} of {target} '
                                  f'(level {target_level})')
    return faults


def terminal_faults(lib):
    def layer_of(path):
        for level, members in enumerate(TERMINAL_LAYERS):
            if any(path == m or (m.endswith('/') and path.startswith(m)) for m in members):
                return level
        return None

    def library_file(name):
        if name.startswith('mewlark/terminal/'):
            return 'include/' + name
        if os.path.exists(os.path.join(lib, 'src', name)):
            return 'src/' + name
        return None  # another library's header, or the system's

    faults = []
    for top in ('include', 'src'):
        for full in product_files(os.path.join(lib, top)):
            path = os.path.relpath(full, lib).replace(os.sep, '/')
            level = layer_of(path)
            if level is None:
                faults.append(f'{path} is in no layer')
                continue
            for number, _, name in includes(full):
                target = library_file(name)
                if target is None:
                    continue
                target_level = layer_of(target)
                if target_level is None or target_level > level:
                    faults.append(f'{path}:{number} (layer {level}) includes {target} (layer {target_level})')
                if path.startswith('include/') and target.startswith('src/'):
                    faults.append(f'{path}:{number}: a public header includes the private {target}')
                own = TERMINAL_PUB + os.path.basename(path).replace('.cpp', '.h')
                if path.startswith('src/drivers/') and target not in (own, TERMINAL_PUB + 'route.h',
                                                                      TERMINAL_PUB + 'place.h'):
                    faults.append(f'driver {path} includes {target}')
    return faults


PAGE_IMPORT = re.compile(r'''^\s*(?:import|export)\b[^;]*?\bfrom\s+["'](\.{1,2}/[^"']+)["']''', re.M)


def page_faults(repo):
    """Every circle of imports among the page's modules, as the list of its modules."""
    root = os.path.join(repo, 'ui', 'src')
    modules = {os.path.relpath(path, root).replace(os.sep, '/'): path
               for path in product_files(root, ('.ts', '.tsx'))}

    def resolve(module, spec):
        base = os.path.normpath(os.path.join(os.path.dirname(module), spec)).replace(os.sep, '/')
        for candidate in (base, base + '.ts', base + '.tsx', base + '/index.ts', base + '/index.tsx'):
            if candidate in modules:
                return candidate
        return None

    graph = {}
    for module, path in modules.items():
        with open(path, encoding='utf-8', errors='replace') as source:
            specs = PAGE_IMPORT.findall(source.read())
        graph[module] = sorted({target for target in (resolve(module, spec) for spec in specs) if target})
    # A module on the path being walked that is reached again closes a circle.
    faults, done = [], set()

    def walk(module, path):
        if module in path:
            circle = path[path.index(module):] + [module]
            faults.append('ui/src: the page\'s imports run in a circle: ' + ' -> '.join(circle))
            return
        if module in done:
            return
        for target in graph[module]:
            walk(target, path + [module])
        done.add(module)

    for module in sorted(graph):
        walk(module, [])
    return faults


def all_faults(repo):
    return library_faults(repo) + terminal_faults(os.path.join(repo, 'mewlark-terminal')) + page_faults(repo)


def planted_arrows_are_caught():
    """A tree whose every file holds one back arrow, each in another include form: every one must
    be reported, and the one clean file must not."""
    files = {
        'mewlark-base/src/a.cpp': '#include "mewlark/platform/windows.h"\n',
        'platform/linux/b.cpp': '  #  include <mewlark/terminal/host.h>\n',
        'mewlark-storage/src/c.cpp': '#include <mewlark/ipc/server.h>\n',
        'mewlark-terminal/include/mewlark/terminal/host.h': '#include "mewlark/agents/hook_event.h"\n',
        'mewlark-agents/src/d.cpp': '#\tinclude "mewlark/hooks/relay.h"\n',
        'mewlark-hooks/src/e.cpp': '#include <mewlark/app/app_state.h>\n',
        'mewlark-app/src/f.cpp': '# include "mewlark/host/app.h"\n',
        'mewlark-terminal/src/place/host.cpp': '#  include <mewlark/terminal/route.h>\n',
        'mewlark-terminal/include/mewlark/terminal/route.h': '#include "routes/routes.h"\n',
        'mewlark-terminal/src/routes/routes.h': '',
        'mewlark-terminal/src/drivers/focus.cpp': '#include "window/evidence.h"\n',
        'mewlark-terminal/src/window/evidence.h': '',
        'mewlark-terminal/src/stray.cpp': '',
        'ui/src/bar/a.ts': 'import { b } from "./b";\n',
        'ui/src/bar/b.ts': 'import type { C } from "../c";\n',
        'ui/src/c.tsx': 'export { a } from "./bar/a";\n',
        # Clean: down the levels, and a test may reach anything.
        'mewlark-app/host/src/ok.cpp': '#include <mewlark/app/app_state.h>\n#include "mewlark/terminal/wezterm.h"\n',
        'mewlark-base/tests/ok_test.cpp': '#include "mewlark/app/app_state.h"\n',
    }
    expected = {'mewlark-base/src/a.cpp', 'platform/linux/b.cpp', 'mewlark-storage/src/c.cpp',
                'mewlark-terminal/include/mewlark/terminal/host.h', 'mewlark-agents/src/d.cpp',
                'mewlark-hooks/src/e.cpp', 'mewlark-app/src/f.cpp', 'src/place/host.cpp',
                'include/mewlark/terminal/route.h', 'driver src/drivers/focus.cpp', 'src/stray.cpp',
                "ui/src: the page's imports run in a circle"}
    with tempfile.TemporaryDirectory() as repo:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
            with open(os.path.join(repo, path), 'w', encoding='utf-8') as out:
                out.write(text)
        faults = all_faults(repo)
    missed = sorted(e for e in expected if not any(f.startswith(e) for f in faults))
    wrong = sorted(f for f in faults if f.startswith(('mewlark-app/host/src/ok.cpp', 'mewlark-base/tests/')))
    for path in missed:
        print(f'self-check: the planted back arrow in {path} was not caught')
    for fault in wrong:
        print(f'self-check: a clean file was reported: {fault}')
    return not missed and not wrong


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    if not planted_arrows_are_caught():
        return 1
    faults = all_faults(os.path.abspath(repo))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
