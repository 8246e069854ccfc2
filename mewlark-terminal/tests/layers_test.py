#!/usr/bin/env python3
# The terminal library's include arrows run down its layers only: the host programs and relay
# context, the identity, the place, the route interface, the window evidence and program
# primitives, the routes, the drivers. A driver includes route.h and place.h alone (besides its
# own header). A file outside every layer fails too, so that a new file is placed on purpose.
import os
import re
import sys

lib = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
pub = 'include/mewlark/terminal/'
layers = [
    [pub + 'host.h', pub + 'terminal_context.h', pub + 'x_windows.h', 'src/place/host.cpp',
     'src/place/terminal_context.cpp', 'src/window/x_windows.cpp'],
    [pub + 'identity.h', 'src/place/identity.cpp'],
    [pub + 'place.h', 'src/place/resolver.cpp', 'src/place/front.h', 'src/place/front.cpp'],
    [pub + 'route.h'],
    ['src/window/', pub + 'tab_elements.h', pub + 'wezterm.h', pub + 'ide_bridge.h'],
    ['src/routes/'],
    [pub + 'focus.h', pub + 'answer.h', pub + 'dismiss.h', 'src/drivers/'],
]


def layer_of(path):
    for level, members in enumerate(layers):
        if any(path == m or (m.endswith('/') and path.startswith(m)) for m in members):
            return level
    return None


def library_file(include):
    if include.startswith('mewlark/terminal/'):
        return 'include/' + include
    if os.path.exists(os.path.join(lib, 'src', include)):
        return 'src/' + include
    return None  # another library's header


faults = []
for top in ('include', 'src'):
    for folder, _, names in os.walk(os.path.join(lib, top)):
        for name in names:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.relpath(os.path.join(folder, name), lib)
            level = layer_of(path)
            if level is None:
                faults.append(f'{path} is in no layer')
                continue
            with open(os.path.join(lib, path), encoding='utf-8') as source:
                for line in source:
                    match = re.match(r'#include "([^"]+)"', line)
                    target = library_file(match.group(1)) if match else None
                    if target is None:
                        continue
                    target_level = layer_of(target)
                    if target_level is None or target_level > level:
                        faults.append(f'{path} (layer {level}) includes {target} (layer {target_level})')
                    own = pub + name.replace('.cpp', '.h')
                    if path.startswith('src/drivers/') and target not in (own, pub + 'route.h', pub + 'place.h'):
                        faults.append(f'driver {path} includes {target}')
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
