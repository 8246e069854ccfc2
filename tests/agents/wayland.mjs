#!/usr/bin/env node
// End to end on Wayland desktops: focus, answer and dismiss of sessions whose terminals are native
// Wayland windows, through the application core (mewlark-harness) running in the desktop's session
// as the application does, the real relay reporting from inside the real terminal, and the real
// compositor, headless. Which window holds the focus is asked of the compositor with its own tools
// (swaymsg; a KWin script of the test's own); the stand-in agent records the first byte typed.
//
//   node wayland.mjs --desktop sway|kwin|gnome|weston --harness PATH --relay PATH
//
// Desktops:
//   sway   sway with foot: focused over sway's IPC socket, the answer refused (X input never
//          reaches it), dismiss closes foot's window over the socket.
//   kwin   kwin_wayland --virtual with kitty: kitty's remote control shows the session's hidden
//          tab, answers and closes it; KWin's scripting activates kitty's window. A kitty whose
//          remote control the session cannot reach is activated and closed through the script, and
//          the answer refused.
//   gnome  mutter --headless with foot and kitty: focus refuses in plain words and the card stays;
//          kitty's remote control still answers and closes; dismiss of foot ends the session's tab.
//   weston Weston's headless backend with kitty: as on GNOME, in words naming no desktop.
// On each, an xterm through XWayland: focused (through sway on sway) and answered by X input, or,
// on Weston, whose XWayland lists its windows to no X client, refused in the same words.
//
// sway refuses to run as root: ctest runs this through run_as_compositor_user.sh. Exit 77
// (skipped) when a program the desktop needs is missing or the compositor does not start here.

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {parseArgs} from 'node:util';

import {Harness, agentCommand, alive, answer, endAll, promptEvent, questionEvent, quote, recorded, reported,
        start} from './session_run.mjs';
import {startBus, startKWin as startKWinOnly} from './kwin.mjs';
import {check, reportRun, skip, sleep, until} from './support.mjs';

const {values: args} = parseArgs({options: {desktop: {type: 'string'}, harness: {type: 'string'}, relay: {type: 'string'}}});
for (const name of ['desktop', 'harness', 'relay']) if (!args[name]) throw new Error(`missing --${name}`);

const GNOME_REFUSAL = 'GNOME does not let other programs raise or close this window';
const NO_KEYS = "the session's terminal is a native Wayland window, which keys sent by other programs never reach; " +
                'nothing was typed';
const IDLE = ['sh', '-c', 'while :; do sleep 1; done'];

const have = (program) => spawnSync('sh', ['-c', `command -v ${program}`], {encoding: 'utf8'}).status === 0;
const run = (program, argv, env) => spawnSync(program, argv, {encoding: 'utf8', env, timeout: 10000});
const exists = (file) => fs.existsSync(file);
// A program's output, kept in the run folder.
const logTo = (ctx, name) => {
  const out = fs.openSync(path.join(ctx.root, `${name}.log`), 'w');
  return ['ignore', out, out];
};

// A session in its terminal: its card's id, the file its stand-in agent records a typed byte in,
// and its events (a prompt, then a question asked in the terminal).
function agentFiles(ctx, id) {
  return {id, record: path.join(ctx.root, `${id}.byte`), events: [promptEvent(ctx, id), questionEvent(ctx, id)]};
}
const agentOf = (ctx, a) => agentCommand(ctx, {events: a.events, record: a.record});
const waiting = (ctx, a, predicate) => reported(ctx, a.id, (s) => s.status === 'awaiting' && predicate(s));

// Focus, answer and dismiss of a native window without a terminal route, on a desktop that can
// raise and close it: focused through the compositor, the answer refused, the window closed.
async function nativeWithoutTerminalRoute(ctx, a, terminal, bystander, label) {
  ctx.focus(bystander.pid);
  await until(() => ctx.focused() === bystander.pid, 3000);
  const focused = await ctx.harness.call('focus_terminal', {sessionId: a.id});
  check(`${label}: focus succeeds`, 'ok' in focused, JSON.stringify(focused));
  check(`${label}: the compositor gave its window the focus`, ctx.focused() === terminal.pid,
        `focused ${ctx.focused()}, terminal ${terminal.pid}`);
  const answered = await answer(ctx, a.id);
  check(`${label}: the answer is refused, saying why`, answered.err === `question choice input failed: ${NO_KEYS}`,
        JSON.stringify(answered));
  await sleep(500);
  check(`${label}: nothing was typed`, recorded(a.record) === null, recorded(a.record));
  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: a.id});
  check(`${label}: dismiss succeeds`, 'ok' in dismissed, JSON.stringify(dismissed));
  check(`${label}: its window closes`, await until(() => !alive(terminal.pid), 8000));
  check(`${label}: the card is gone`, !(await ctx.harness.session(a.id)));
  check(`${label}: the other window stays`, alive(bystander.pid));
}

// kitty with its remote control on a socket (kitty adds its pid to the path); `tabs` are
// [name, command] pairs, the last one shown.
function kitty(ctx, name, tabs, remoteControl = true) {
  const session = path.join(ctx.root, `${name}.kitty-session`);
  fs.writeFileSync(session, tabs.map(([tab, command]) => `new_tab ${tab}\nlaunch ${command.map(quote).join(' ')}\n`).join('') +
                   'focus\n');
  const options = ['linux_display_server=wayland', 'confirm_os_window_close=0', 'update_check_interval=0',
                   ...(remoteControl ? ['allow_remote_control=yes', `listen_on=unix:${path.join(ctx.root, `${name}.kitty`)}`] : [])];
  return start('kitty', [...options.flatMap((o) => ['-o', o]), '--session', session], {cwd: ctx.root, env: ctx.env});
}

// kitty's own view of its windows, from the socket the session recorded (as `kitty @ ls` tells a user).
function kittyWindows(ctx, listenOn) {
  const listed = run('kitty', ['@', '--to', listenOn, 'ls'], ctx.env);
  if (listed.status !== 0) return [];
  return JSON.parse(listed.stdout).flatMap((w) => w.tabs.flatMap((tab) => tab.windows.map((win) => ({...win, tabActive: tab.is_active_tab}))));
}

// A session in kitty's hidden tab, reached through kitty's remote control: kitty shows the tab and
// the compositor raises kitty's window (or, on GNOME, says it cannot); the answer and dismiss go
// through kitty on any desktop.
async function kittyWithRemoteControl(ctx, label, {raises, bystander, refusal}) {
  const agent = agentFiles(ctx, `${label}-kitty-0123456789`);
  const term = kitty(ctx, `${label}-tabs`, [['agent', agentOf(ctx, agent)], ['other', IDLE]]);
  const card = await waiting(ctx, agent, (s) => s.hostPid === term.pid && s.kittyWindowId && s.kittyListenOn);
  if (!check(`${label}: the session is reported with its kitty window, waiting for its question`, card)) return;
  const own = () => kittyWindows(ctx, card.kittyListenOn).find((w) => String(w.id) === card.kittyWindowId);
  check(`${label}: kitty shows another tab`, own() && !own().tabActive, JSON.stringify(own()));

  if (bystander) {
    ctx.focus(bystander.pid);
    await until(() => ctx.focused() === bystander.pid, 3000);
  }
  const focused = await ctx.harness.call('focus_terminal', {sessionId: agent.id});
  if (raises) {
    check(`${label}: focus succeeds`, 'ok' in focused, JSON.stringify(focused));
    check(`${label}: the compositor gave kitty's window the focus`, ctx.focused() === term.pid,
          `focused ${ctx.focused()}, kitty ${term.pid}`);
    check(`${label}: kitty has the keyboard focus in the session's window`, await until(() => own()?.is_focused, 3000));
  } else {
    check(`${label}: focus says plainly that the desktop cannot raise kitty's window`,
          focused.err === `kitty shows the session's window, but ${refusal}`, JSON.stringify(focused));
    check(`${label}: the card stays`, await ctx.harness.session(agent.id));
  }
  check(`${label}: kitty shows the session's tab`, own()?.tabActive && own()?.is_active_window, JSON.stringify(own()));

  const answered = await answer(ctx, agent.id);
  check(`${label}: the answer is sent through kitty`, 'ok' in answered, JSON.stringify(answered));
  check(`${label}: the digit reaches the session's window`, (await until(() => recorded(agent.record), 5000)) === '32',
        recorded(agent.record));
  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: agent.id});
  check(`${label}: dismiss succeeds`, 'ok' in dismissed, JSON.stringify(dismissed));
  check(`${label}: kitty closed the session's window`, !own(), JSON.stringify(kittyWindows(ctx, card.kittyListenOn)));
  check(`${label}: kitty and its other tab stay`, alive(term.pid) && kittyWindows(ctx, card.kittyListenOn).length === 1);
  check(`${label}: the card is gone`, !(await ctx.harness.session(agent.id)));
}

// An X terminal through XWayland, with another xterm the user was in: focus raises the session's
// xterm (through sway on sway, whose XWayland ignores X clients asking to activate another; through
// X11 elsewhere) and the answer goes in as X input, or both say why not.
async function xtermSession(ctx, label, {raises, refusal}) {
  if (!check(`${label}: XWayland serves the desktop`, ctx.env.DISPLAY)) return;
  const xdotool = (...argv) => run('xdotool', argv, ctx.env).stdout.trim();
  const windowOf = (pid) => until(() => Number(xdotool('search', '--onlyvisible', '--pid', String(pid)).split('\n')[0]) || null, 15000);
  const agent = agentFiles(ctx, `${label}-xterm-0123456789`);
  const xterm = start('xterm', ['-e', ...agentOf(ctx, agent)], {cwd: ctx.root, env: ctx.env});
  if (!check(`${label}: the session is reported from the xterm`, await waiting(ctx, agent, (s) => s.hostPid === xterm.pid)))
    return;
  const other = start('xterm', ['-T', 'other', '-e', ...IDLE], {cwd: ctx.root, env: ctx.env});
  // Where the desktop lists no X windows (Weston), the other xterm cannot be activated either.
  const own = raises ? await windowOf(xterm.pid) : null;
  const otherWindow = raises ? await windowOf(other.pid) : null;
  const active = () => Number(xdotool('getactivewindow')) || null;
  const toOther = async () => {
    if (!otherWindow) return;
    if (ctx.focus(other.pid) === undefined) xdotool('windowactivate', String(otherWindow));
    await until(() => active() === otherWindow, 3000);
  };
  await toOther();
  const focused = await ctx.harness.call('focus_terminal', {sessionId: agent.id});
  if (raises) {
    check(`${label}: focus of the xterm succeeds`, 'ok' in focused, JSON.stringify(focused));
    check(`${label}: the xterm holds the focus`, active() === own, `active ${active()}, xterm ${own}`);
  } else {
    check(`${label}: focus of the xterm says why it failed`, focused.err === refusal, JSON.stringify(focused));
  }
  await toOther();
  const answered = await answer(ctx, agent.id);
  if (raises) {
    check(`${label}: the answer to the xterm is sent`, 'ok' in answered, JSON.stringify(answered));
    check(`${label}: the digit reaches the xterm`, (await until(() => recorded(agent.record), 5000)) === '32',
          recorded(agent.record));
  } else {
    check(`${label}: the answer to the xterm says why it failed`, answered.err === refusal, JSON.stringify(answered));
    await sleep(500);
    check(`${label}: nothing was typed into the xterm`, recorded(agent.record) === null, recorded(agent.record));
  }
}

// The X display of the XWayland a compositor started (its child, given ":N" and, where the
// compositor keeps one, "-auth FILE"), as the compositor hands it to the programs it starts.
async function useXWaylandOf(ctx, compositorPid) {
  const children = (pid) => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(pid); } catch { return false; }
  });
  const xwayland = await until(() => {
    const below = (pid) => children(pid).flatMap((c) => [c, ...below(c)]);
    for (const pid of below(compositorPid)) {
      let argv;
      try { argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'); } catch { continue; }
      if (!/Xwayland$/.test(argv[0])) continue;
      const display = argv.find((a) => /^:\d+$/.test(a));
      const auth = argv.indexOf('-auth');
      if (display) return {display, auth: auth > 0 ? argv[auth + 1] : null};
    }
    return null;
  }, 15000);
  if (!xwayland) return;
  ctx.env.DISPLAY = xwayland.display;
  if (xwayland.auth) ctx.env.XAUTHORITY = xwayland.auth;
}

// ---- sway ----

async function sway(ctx) {
  const bystander = start('foot', ['-T', 'notes', ...IDLE], {cwd: ctx.root, env: ctx.env});
  const agent = agentFiles(ctx, 'sway-foot-0123456789');
  const term = start('foot', agentOf(ctx, agent), {cwd: ctx.root, env: ctx.env});
  if (!check('sway: the session is reported from foot, waiting for its question',
             await waiting(ctx, agent, (s) => s.hostPid === term.pid)))
    return;
  await nativeWithoutTerminalRoute(ctx, agent, term, bystander, 'sway: foot');

  await xtermSession(ctx, 'sway', {raises: true});
}

async function startSway(ctx) {
  Object.assign(ctx.env, {WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman'});
  const config = path.join(ctx.root, 'sway.config');
  fs.writeFileSync(config, 'xwayland enable\n');
  start('sway', ['-c', config], {env: ctx.env, stdio: logTo(ctx, 'sway')});
  const runtime = ctx.env.XDG_RUNTIME_DIR;
  const socket = await until(() => fs.readdirSync(runtime).find((f) => f.startsWith('sway-ipc.') && f.endsWith('.sock')), 15000);
  const display = await until(() => fs.readdirSync(runtime).find((f) => /^wayland-\d+$/.test(f)), 15000);
  if (!socket || !display) return `headless sway did not start here (see ${ctx.root}/sway.log)`;
  Object.assign(ctx.env, {SWAYSOCK: path.join(runtime, socket), WAYLAND_DISPLAY: display, XDG_CURRENT_DESKTOP: 'sway'});
  const swaymsg = (...argv) => run('swaymsg', argv, ctx.env);
  // The X display sway gives the programs it starts, as the application gets it in a sway session.
  const displayFile = path.join(ctx.root, 'sway.display');
  swaymsg('exec', `printf %s "$DISPLAY" > ${quote(displayFile)}`);
  const x = await until(() => recorded(displayFile), 5000);
  if (x) ctx.env.DISPLAY = x;
  ctx.focus = (pid) => swaymsg(`[pid=${pid}] focus`);
  ctx.focused = () => {
    const find = (node) => (node.focused ? node.pid : [...(node.nodes || []), ...(node.floating_nodes || [])]
                                                          .map(find).find(Boolean));
    const tree = swaymsg('-t', 'get_tree');
    return tree.status === 0 ? find(JSON.parse(tree.stdout)) ?? null : null;
  };
  return null;
}

// ---- KWin ----

async function kwin(ctx) {
  // (foot does not run under KWin's virtual backend here: the bystanders are kitty windows too.)
  const bystander = kitty(ctx, 'notes', [['notes', IDLE]], false);
  await until(() => ctx.focused() === bystander.pid, 10000);
  await kittyWithRemoteControl(ctx, 'kwin', {raises: true, bystander});
  // A kitty window the session cannot reach kitty's remote control from: KWin's script serves.
  const agent = agentFiles(ctx, 'kwin-plain-0123456789');
  const plain = kitty(ctx, 'kwin-plain', [['agent', agentOf(ctx, agent)]], false);
  if (!check('kwin: the second session is reported from kitty, without a kitty window to reach',
             await waiting(ctx, agent, (s) => s.hostPid === plain.pid && !s.kittyWindowId)))
    return;
  await nativeWithoutTerminalRoute(ctx, agent, plain, bystander, 'kwin: kitty through KWin\'s script');
  await xtermSession(ctx, 'kwin', {raises: true});
}

async function startKWin(ctx) {
  const server = await startKWinOnly(ctx);
  if (typeof server === 'string') return server;
  await useXWaylandOf(ctx, server.pid);
  return null;
}

// ---- desktops without a route: GNOME (mutter), Weston ----

// A native terminal without a remote control: focus and answer refuse in the desktop's words and
// the card stays; dismiss ends the session's own tab (the desktop cannot close the window), and
// the terminal closes with it. kitty's remote control still answers and closes; an X terminal is
// reached through X11.
async function routeLess(ctx, label, refusal, startTerminal, xterm) {
  const agent = agentFiles(ctx, `${label}-native-0123456789`);
  const term = startTerminal(agentOf(ctx, agent));
  if (!check(`${label}: the session is reported from its terminal, waiting for its question`,
             await waiting(ctx, agent, (s) => s.hostPid === term.pid)))
    return;
  const focused = await ctx.harness.call('focus_terminal', {sessionId: agent.id});
  check(`${label}: focus says plainly that the desktop cannot raise the window`, focused.err === refusal,
        JSON.stringify(focused));
  check(`${label}: the card stays`, await ctx.harness.session(agent.id));
  const answered = await answer(ctx, agent.id);
  check(`${label}: the answer is refused with the same words`, answered.err === refusal, JSON.stringify(answered));
  await sleep(500);
  check(`${label}: nothing was typed`, recorded(agent.record) === null, recorded(agent.record));
  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: agent.id});
  check(`${label}: dismiss ends the session's tab`, 'ok' in dismissed, JSON.stringify(dismissed));
  check(`${label}: the terminal closes with it`, await until(() => !alive(term.pid), 8000));

  await kittyWithRemoteControl(ctx, label, {raises: false, refusal});
  await xtermSession(ctx, label, xterm);
}

const gnome = (ctx) => routeLess(ctx, 'gnome', GNOME_REFUSAL, (command) => start('foot', command, {cwd: ctx.root, env: ctx.env}),
                                 {raises: true});

async function startMutter(ctx) {
  if (!(await startBus(ctx))) return 'no session bus could be started';
  const mutter = start('mutter', ['--headless', '--wayland', '--virtual-monitor', '1280x800', '--wayland-display', 'wayland-mutter'],
                       {env: ctx.env, stdio: logTo(ctx, 'mutter')});
  if (!(await until(() => exists(path.join(ctx.env.XDG_RUNTIME_DIR, 'wayland-mutter')), 20000)))
    return `mutter --headless did not start here (see ${ctx.root}/mutter.log)`;
  ctx.env.WAYLAND_DISPLAY = 'wayland-mutter';
  ctx.env.XDG_CURRENT_DESKTOP = 'GNOME';
  await useXWaylandOf(ctx, mutter.pid);
  return null;
}

// Weston sets no desktop name: the refusal speaks of "This Wayland desktop". foot needs a seat,
// which headless Weston has not: the native terminal is a kitty without remote control. Weston's
// XWayland lists no windows to X clients either, so an xterm gets the same refusal.
const WESTON_REFUSAL = 'This Wayland desktop does not let other programs raise or close this window';
const weston = (ctx) => routeLess(ctx, 'weston', WESTON_REFUSAL, (command) => kitty(ctx, 'weston-plain', [['agent', command]], false),
                                  {raises: false, refusal: WESTON_REFUSAL});

async function startWeston(ctx) {
  // A bus of its own, so that no program in it autolaunches one that outlives the run.
  if (!(await startBus(ctx))) return 'no session bus could be started';
  const log = path.join(ctx.root, 'weston.log');
  // Weston gives up when an X server starting at the same moment takes the display it chose for
  // its XWayland: it is started again then.
  for (let attempt = 1; ; ++attempt) {
    const server = start('weston', ['--backend=headless-backend.so', '--socket=wayland-weston', '--idle-time=0', '--xwayland'],
                         {env: ctx.env, stdio: logTo(ctx, 'weston')});
    let exited = false;
    server.on('exit', () => { exited = true; });
    // Weston starts its XWayland when the first X client connects, on the display it logged.
    const display = await until(() => exited || /xserver listening on display (:\d+)/.exec(fs.readFileSync(log, 'utf8'))?.[1],
                                20000);
    if (typeof display === 'string' && exists(path.join(ctx.env.XDG_RUNTIME_DIR, 'wayland-weston'))) {
      ctx.env.WAYLAND_DISPLAY = 'wayland-weston';
      ctx.env.DISPLAY = display;
      return null;
    }
    if (!exited || attempt === 3) return `weston with its XWayland did not start here (see ${log})`;
    fs.copyFileSync(log, `${log}.${attempt}`);
  }
}

// ---- set-up ----

async function main() {
  const desktops = {
    sway: {needs: ['sway', 'swaymsg', 'foot', 'xterm', 'xdotool'], start: startSway, run: sway},
    kwin: {needs: ['kwin_wayland', 'dbus-daemon', 'dbus-send', 'kitty', 'xterm', 'xdotool'], start: startKWin, run: kwin},
    gnome: {needs: ['mutter', 'dbus-daemon', 'foot', 'kitty', 'xterm', 'xdotool'], start: startMutter, run: gnome},
    weston: {needs: ['weston', 'kitty', 'xterm', 'xdotool'], start: startWeston, run: weston},
  };
  const desktop = desktops[args.desktop];
  if (!desktop) throw new Error(`unknown desktop ${args.desktop}`);
  for (const program of desktop.needs) if (!have(program)) skip(`${program} is not installed`);
  if (process.getuid() === 0) skip('a desktop is a user\'s (sway refuses root): run through run_as_compositor_user.sh');

  const root = fs.mkdtempSync(path.join(os.tmpdir(), `mewlark-e2e-wayland-${args.desktop}-`));
  for (const dir of ['home', 'local', 'tmp', 'run']) fs.mkdirSync(path.join(root, dir), {mode: 0o700});
  // The desktop's session: what its programs, the application among them, get from it.
  const env = {
    PATH: process.env.PATH, HOME: path.join(root, 'home'), USERPROFILE: path.join(root, 'home'),
    LOCALAPPDATA: path.join(root, 'local'), TMPDIR: path.join(root, 'tmp'), XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_SESSION_TYPE: 'wayland', USER: 'tester', USERNAME: 'tester', LANG: 'C.UTF-8', MEWLARK_CONSOLE_MIRROR: '0',
  };
  const ctx = {root, env, relay: path.resolve(args.relay), harness: null, focus: () => {}, focused: () => null};
  try {
    const refused = await desktop.start(ctx);
    if (refused) {
      await endAll();
      skip(refused);
    }
    ctx.harness = new Harness(args.harness, env, path.join(root, 'harness.err'));
    if (!check('the harness serves the pipe', await until(() => ctx.harness.find((l) => l.ready === true), 20000))) return;
    await desktop.run(ctx);
  } finally {
    await endAll();
    if (ctx.harness) await ctx.harness.stop();
    reportRun(root);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
