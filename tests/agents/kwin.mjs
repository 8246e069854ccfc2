// KWin for the end-to-end runs: a private session bus, and kwin_wayland --virtual on it, headless,
// with a way to ask KWin about its windows (a script of the test's own).

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {start} from './session_run.mjs';
import {until} from './support.mjs';

const run = (program, argv, env) => spawnSync(program, argv, {encoding: 'utf8', env, timeout: 10000});
const exists = (file) => fs.existsSync(file);

// A private session bus; its address goes to what starts after it.
export async function startBus(ctx) {
  const socket = path.join(ctx.env.XDG_RUNTIME_DIR, 'bus');
  start('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${socket}`], {env: ctx.env});
  if (!(await until(() => exists(socket), 10000))) return false;
  ctx.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${socket}`;
  return true;
}

// Starts the bus and KWin, sets the desktop's variables in `ctx.env`, and gives KWin's process, or
// the reason it could not start. `ctx.kwinScript(body)` runs `body` (with `all`, KWin's windows)
// and gives what it returns; `ctx.focused()` is the pid of the active window, `ctx.focus(pid)`
// activates that process's first window.
export async function startKWin(ctx) {
  if (!(await startBus(ctx))) return 'no session bus could be started';
  // Debian's kwin_wayland carries a file capability that a container may refuse to run; a copy
  // carries none (and KWin takes its own Qt platform plugin only under its own name).
  const kwinBinary = path.join(ctx.root, 'kwin_wayland');
  fs.copyFileSync(spawnSync('sh', ['-c', 'command -v kwin_wayland'], {encoding: 'utf8'}).stdout.trim(), kwinBinary);
  fs.chmodSync(kwinBinary, 0o755);
  const log = path.join(ctx.root, 'kwin.log');
  const out = fs.openSync(log, 'w');
  const server = start(kwinBinary, ['--virtual', '--no-lockscreen', '--no-global-shortcuts', '--xwayland', '--socket', 'wayland-kwin'],
                       {env: {...ctx.env, QT_LOGGING_RULES: 'kwin_scripting.debug=true'}, stdio: ['ignore', out, out]});
  ctx.env.WAYLAND_DISPLAY = 'wayland-kwin';
  ctx.env.XDG_CURRENT_DESKTOP = 'KDE';
  const dbus = (...argv) => run('dbus-send', ['--session', '--print-reply', ...argv], ctx.env);
  const onBus = () => /boolean true/.test(dbus('--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                                               'org.freedesktop.DBus.NameHasOwner', 'string:org.kde.KWin').stdout);
  if (!(await until(() => exists(path.join(ctx.env.XDG_RUNTIME_DIR, 'wayland-kwin')) && onBus(), 20000)))
    return `kwin_wayland --virtual did not start here (see ${log})`;
  // KWin answers only to scripts: one of the test's own runs `body` and prints its result to
  // KWin's log, where it is read back.
  let scripts = 0;
  const pause = new Int32Array(new SharedArrayBuffer(4));
  ctx.kwinScript = (body) => {
    const name = `mewlark-e2e-${++scripts}`;
    const file = path.join(ctx.root, `${name}.js`);
    fs.writeFileSync(file, `var all = workspace.clientList();\nprint("${name} " + JSON.stringify((function () { ${body} })()));\n`);
    dbus('--dest=org.kde.KWin', '/Scripting', 'org.kde.kwin.Scripting.loadScript', `string:${file}`, `string:${name}`);
    dbus('--dest=org.kde.KWin', '/Scripting', 'org.kde.kwin.Scripting.start');
    const deadline = Date.now() + 3000;
    let line;
    while (!(line = fs.readFileSync(log, 'utf8').split('\n').find((l) => l.includes(`js: ${name} `))) && Date.now() < deadline)
      Atomics.wait(pause, 0, 0, 50);
    dbus('--dest=org.kde.KWin', '/Scripting', 'org.kde.kwin.Scripting.unloadScript', `string:${name}`);
    return line ? JSON.parse(line.slice(line.indexOf(`js: ${name} `) + `js: ${name} `.length)) : undefined;
  };
  ctx.focused = () => ctx.kwinScript('return workspace.activeClient ? workspace.activeClient.pid : null;') ?? null;
  ctx.focus = (pid) =>
    ctx.kwinScript(`for (var i = 0; i < all.length; ++i) if (all[i].pid === ${pid}) { workspace.activeClient = all[i]; return true; } return false;`);
  return server;
}
