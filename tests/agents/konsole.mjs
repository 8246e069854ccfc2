#!/usr/bin/env node
// End to end with the real Konsole: focus, answer and dismiss reach the session's own tab, and
// nothing else, through the application core (mewlark-harness) as the bar drives it. Each session
// is a stand-in agent (stand_in_agent.mjs) started from the shell of a Konsole tab as a user
// starts an agent, running the real relay as Claude Code runs its hooks (`setsid`, pipes for all
// three streams) and recording the first byte typed into its tab.
//
//   node konsole.mjs --desktop x11|kwin --harness PATH --relay PATH
//
// Cases, on each desktop:
//   one window   a Konsole of its own with the session's tab only: focus shows it, the answer
//                reaches it, dismiss closes the tab and with it the window and that Konsole.
//   two tabs     the session's tab behind a bystander tab in one window: focus shows the
//                session's tab, the answer reaches it alone, dismiss closes it and leaves the
//                bystander's tab and the window.
//   two windows  a second window of the same Konsole (UseSingleInstance) holds the session: that
//                window comes forward; dismiss closes it and leaves the first.
//   dead window  a window whose tab's shell was hung up ("Program 'bash' crashed") beside the live
//                one holding the session behind the bystander: the live window and the session's
//                tab are reached, the dead window is left as it is.
// After every dismiss: no tab of the session is left (also no "crashed" one) and no dialog shows.
//
// x11 runs on a private display with a window manager and a session bus (with-desktop.sh); kwin
// runs kwin_wayland --virtual as an ordinary user (run_as_compositor_user.sh). Exit 77 (skipped)
// when a program a desktop needs is missing or the compositor does not start here.

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {parseArgs} from 'node:util';

import {startKWin} from './kwin.mjs';
import {Harness, agentCommand, alive, answer, endAll, promptEvent, questionEvent, quote, recorded, reported,
        start} from './session_run.mjs';
import {check, reportRun, skip, sleep, until} from './support.mjs';

// (--register is given to every desktop scenario; this one registers no agent.)
const {values: args} = parseArgs({options: {desktop: {type: 'string'}, harness: {type: 'string'}, relay: {type: 'string'},
                                            register: {type: 'string'}}});
for (const name of ['desktop', 'harness', 'relay']) if (!args[name]) throw new Error(`missing --${name}`);

const have = (program) => spawnSync('sh', ['-c', `command -v ${program}`], {encoding: 'utf8'}).status === 0;
const run = (program, argv, env) => spawnSync(program, argv, {encoding: 'utf8', env, timeout: 10000});

// ---- Konsole over its bus, as the test sees it ----

// One Konsole process on the bus: `service` is its name there.
class Konsole {
  constructor(ctx, service) {
    this.ctx = ctx;
    this.service = service;
  }
  call(object, method, ...argv) {
    const out = run('gdbus', ['call', '--session', '--dest', this.service, '--object-path', object, '--method', method, ...argv],
                    this.ctx.env);
    return out.status === 0 ? out.stdout.trim() : null;
  }
  children(object) {
    const out = run('gdbus', ['introspect', '--session', '--dest', this.service, '--object-path', object], this.ctx.env);
    return out.status === 0 ? [...out.stdout.matchAll(/^\s*node (\S+) \{/gm)].map((m) => m[1]).filter((n) => !n.startsWith('/')) : [];
  }
  // The numbers of a reply such as "(['1', '2'],)" or "(int64 6291463,)" (the type names' digits aside).
  numbers(reply) { return reply ? [...reply.matchAll(/(?<![\w])-?\d+/g)].map((m) => Number(m[0])) : []; }
  windows() { return this.children('/Windows').map(Number); }
  mainWindows() { return this.children('/konsole').filter((n) => n.startsWith('MainWindow_')); }
  tabs(window) { return this.numbers(this.call(`/Windows/${window}`, 'org.kde.konsole.Window.sessionList')); }
  current(window) { return this.numbers(this.call(`/Windows/${window}`, 'org.kde.konsole.Window.currentSession'))[0] ?? null; }
  show(window, tab) { this.call(`/Windows/${window}`, 'org.kde.konsole.Window.setCurrentSession', String(tab)); }
  newTab(window) { return this.numbers(this.call(`/Windows/${window}`, 'org.kde.konsole.Window.newSession'))[0] ?? null; }
  shell(tab) { return this.numbers(this.call(`/Sessions/${tab}`, 'org.kde.konsole.Session.processId'))[0] ?? null; }
  front(tab) { return this.numbers(this.call(`/Sessions/${tab}`, 'org.kde.konsole.Session.foregroundProcessId'))[0] ?? null; }
  type(tab, text) { return this.call(`/Sessions/${tab}`, 'org.kde.konsole.Session.sendText', JSON.stringify(text)) !== null; }
  title(tab) { return /\('(.*)',\)/.exec(this.call(`/Sessions/${tab}`, 'org.kde.konsole.Session.title', '1') ?? '')?.[1] ?? ''; }
  setTitle(tab, text) { this.call(`/Sessions/${tab}`, 'org.kde.konsole.Session.setTitle', '1', JSON.stringify(text)); }
  widget(main, property) {
    return this.call(`/konsole/${main}`, 'org.freedesktop.DBus.Properties.Get', 'org.qtproject.Qt.QWidget', property);
  }
  active(main) { return /true/.test(this.widget(main, 'isActiveWindow') ?? ''); }
  xId(main) { return this.numbers(this.call(`/konsole/${main}`, 'org.kde.KMainWindow.winId'))[0] ?? null; }
  // The top-level window showing a tab list: its current tab is given a mark for a moment, and
  // the window whose title shows it is the one.
  mainOf(window) {
    const tab = this.current(window);
    const old = this.title(tab);
    const mark = `[test-${window}-${Date.now()}]`;
    this.setTitle(tab, mark);
    const main = this.mainWindows().find((m) => (this.widget(m, 'windowTitle') ?? '').includes(mark)) ?? null;
    this.setTitle(tab, old);
    return main;
  }
}

// Waits for a tab's shell to be at its prompt, then starts the agent from it as a user would.
async function startAgent(konsole, tab, command) {
  const shell = await until(() => konsole.shell(tab), 15000);
  if (!shell) return null;
  await sleep(700);  // the shell reads its start-up files before it reads input
  konsole.type(tab, `${command.map(quote).join(' ')}\n`);
  return until(() => {
    const front = konsole.front(tab);
    return front && front !== shell ? {shell, agent: front} : null;
  }, 15000);
}

function agentFiles(ctx, id) {
  return {id, record: path.join(ctx.root, `${id}.byte`), events: [promptEvent(ctx, id), questionEvent(ctx, id)]};
}
// The session's card, once it waits for the question asked in its tab in Konsole `pid`.
const waitingIn = (ctx, a, pid) => reported(ctx, a.id, (s) => s.status === 'awaiting' && s.hostPid === pid);
const agentOf = (ctx, a) => agentCommand(ctx, {events: a.events, record: a.record, detached: true});
const bystanderOf = (ctx, record) => agentCommand(ctx, {record});

// Starts Konsole with `argv` and gives its bus name once it is there (`separate`: a process of its
// own, named org.kde.konsole-PID; else the single instance, org.kde.konsole).
async function startKonsole(ctx, argv, name) {
  const child = start('konsole', argv, {cwd: ctx.root, env: ctx.env, stdio: ctx.logTo('konsole')});
  const service = name ?? `org.kde.konsole-${child.pid}`;
  const owned = await until(() => /true/.test(run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                                                            '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
                                                            service], ctx.env).stdout), 20000);
  if (!owned) return null;
  const konsole = new Konsole(ctx, service);
  return (await until(() => konsole.windows().length > 0, 10000)) ? konsole : null;
}

function ownerPid(ctx, service) {
  const out = run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
                            '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', service], ctx.env);
  return Number(/uint32 (\d+)/.exec(out.stdout)?.[1]) || null;
}

// The three commands on a session whose tab is `tab` in `window`, while `bystander` (a tab that
// must get nothing) is shown there and another window (`away`, when given) is active.
async function actOnSession(ctx, konsole, {label, agent, tab, window, bystander, away}) {
  const main = konsole.mainOf(window);
  const makeAway = async () => {
    if (bystander !== undefined) konsole.show(window, bystander.tab);
    if (away) await ctx.activate(konsole, away);
    await sleep(300);
  };
  await makeAway();
  const focused = await ctx.harness.call('focus_terminal', {sessionId: agent.id});
  check(`${label}: focus succeeds`, 'ok' in focused, JSON.stringify(focused));
  check(`${label}: the session's tab is shown`, konsole.current(window) === tab, `current ${konsole.current(window)}, tab ${tab}`);
  check(`${label}: the session's window is the active one`, await until(() => ctx.isActive(konsole, main), 3000),
        `${main} active: ${konsole.active(main)}`);

  await makeAway();
  const answered = await answer(ctx, agent.id);
  check(`${label}: the answer is sent`, 'ok' in answered, JSON.stringify(answered));
  check(`${label}: the digit reaches the session's tab`, (await until(() => recorded(agent.record), 5000)) === '32',
        recorded(agent.record));
  if (bystander) check(`${label}: nothing reaches the bystander tab`, recorded(bystander.record) === null, recorded(bystander.record));
}

async function dismissed(ctx, konsole, {label, agent, tab, window, windowGoes, pids}) {
  const before = konsole.windows();
  const result = await ctx.harness.call('dismiss_session', {sessionId: agent.id});
  check(`${label}: dismiss succeeds`, 'ok' in result, JSON.stringify(result));
  check(`${label}: the session's tab is gone from every window`,
        await until(() => konsole.windows().every((w) => !konsole.tabs(w).includes(tab)), 5000));
  const expected = windowGoes ? before.filter((w) => w !== window) : before;
  check(`${label}: ${windowGoes ? 'its window closed, the others stay' : 'every window stays'}`,
        await until(() => JSON.stringify(konsole.windows()) === JSON.stringify(expected), 5000),
        `windows ${konsole.windows()}, expected ${expected}`);
  check(`${label}: the agent and its shell have ended`, await until(() => pids.every((p) => !alive(p)), 5000));
  await sleep(500);
  check(`${label}: no dialog shows`, ctx.dialogs(konsole) === 0, `${ctx.dialogs(konsole)} dialog windows`);
  check(`${label}: the card is gone`, !(await ctx.harness.session(agent.id)));
}

// ---- the cases ----

async function oneWindow(ctx) {
  const konsole = await startKonsole(ctx, ['--separate']);
  if (!check('one window: Konsole starts', konsole)) return;
  const window = konsole.windows()[0];
  const tab = konsole.tabs(window)[0];
  const agent = agentFiles(ctx, 'konsole-one-0123456789');
  const started = await startAgent(konsole, tab, agentOf(ctx, agent));
  if (!check('one window: the agent runs in the tab', started)) return;
  const pid = ownerPid(ctx, konsole.service);
  if (!check('one window: the session is reported from Konsole', await waitingIn(ctx, agent, pid),
             JSON.stringify(await ctx.harness.session(agent.id))))
    return;
  await actOnSession(ctx, konsole, {label: 'one window', agent, tab, window});
  await dismissed(ctx, konsole, {label: 'one window', agent, tab, window, windowGoes: true, pids: [started.agent, started.shell]});
  check('one window: that Konsole has ended with its last window', await until(() => !alive(pid), 5000));
}

async function singleInstance(ctx) {
  fs.mkdirSync(path.join(ctx.env.HOME, '.config'), {recursive: true});
  fs.writeFileSync(path.join(ctx.env.HOME, '.config', 'konsolerc'), '[KonsoleWindow]\nUseSingleInstance=true\n');
  const konsole = await startKonsole(ctx, [], 'org.kde.konsole');
  if (!check('Konsole starts as the single instance', konsole)) return;
  const pid = ownerPid(ctx, konsole.service);
  const [w1] = konsole.windows();
  // The bystander: the first tab of window 1, recording whatever is typed into it.
  const bystander = {tab: konsole.tabs(w1)[0], record: path.join(ctx.root, 'bystander.byte')};
  if (!check('the bystander tab runs', await startAgent(konsole, bystander.tab, bystanderOf(ctx, bystander.record)))) return;
  const waiting = (a) => waitingIn(ctx, a, pid);

  // Two tabs: the session's tab behind the bystander's.
  {
    const label = 'two tabs';
    const agent = agentFiles(ctx, 'konsole-tabs-0123456789');
    const tab = konsole.newTab(w1);
    const started = await startAgent(konsole, tab, agentOf(ctx, agent));
    if (!check(`${label}: the session is reported from Konsole`, started && (await waiting(agent)),
               JSON.stringify(await ctx.harness.session(agent.id))))
      return;
    await actOnSession(ctx, konsole, {label, agent, tab, window: w1, bystander});
    await dismissed(ctx, konsole, {label, agent, tab, window: w1, windowGoes: false, pids: [started.agent, started.shell]});
    check(`${label}: the bystander's tab still runs`, konsole.tabs(w1).includes(bystander.tab) && konsole.shell(bystander.tab) > 0);
  }

  // Two windows of one process: the session in the second.
  {
    const label = 'two windows';
    const before = konsole.windows();
    start('konsole', [], {cwd: ctx.root, env: ctx.env, stdio: ctx.logTo('konsole-2')});
    const w2 = await until(() => konsole.windows().find((w) => !before.includes(w)), 15000);
    if (!check(`${label}: the second window belongs to the same Konsole`, w2 && ownerPid(ctx, konsole.service) === pid)) return;
    const agent = agentFiles(ctx, 'konsole-windows-0123456789');
    const tab = konsole.tabs(w2)[0];
    const started = await startAgent(konsole, tab, agentOf(ctx, agent));
    if (!check(`${label}: the session is reported from Konsole`, started && (await waiting(agent)),
               JSON.stringify(await ctx.harness.session(agent.id))))
      return;
    await actOnSession(ctx, konsole, {label, agent, tab, window: w2, away: w1});
    await dismissed(ctx, konsole, {label, agent, tab, window: w2, windowGoes: true, pids: [started.agent, started.shell]});
    check(`${label}: the first window and its bystander stay`, konsole.tabs(w1).includes(bystander.tab) && alive(pid));
  }

  // A dead window beside the live one: its tab's shell was hung up and Konsole keeps the tab.
  {
    const label = 'dead window';
    const before = konsole.windows();
    start('konsole', [], {cwd: ctx.root, env: ctx.env, stdio: ctx.logTo('konsole-3')});
    const w3 = await until(() => konsole.windows().find((w) => !before.includes(w)), 15000);
    const deadTab = w3 && konsole.tabs(w3)[0];
    const deadShell = w3 && (await until(() => konsole.shell(deadTab), 10000));
    if (deadShell) process.kill(deadShell, 'SIGHUP');
    if (!check(`${label}: the third window's tab is dead`, deadShell && (await until(() => konsole.shell(deadTab) === 0, 5000)) &&
               konsole.tabs(w3).includes(deadTab)))
      return;
    const agent = agentFiles(ctx, 'konsole-dead-0123456789');
    const tab = konsole.newTab(w1);
    const started = await startAgent(konsole, tab, agentOf(ctx, agent));
    if (!check(`${label}: the session is reported from Konsole`, started && (await waiting(agent)),
               JSON.stringify(await ctx.harness.session(agent.id))))
      return;
    await actOnSession(ctx, konsole, {label, agent, tab, window: w1, bystander, away: w3});
    await dismissed(ctx, konsole, {label, agent, tab, window: w1, windowGoes: false, pids: [started.agent, started.shell]});
    check(`${label}: the dead window is left as it is`, konsole.tabs(w3).includes(deadTab) && konsole.tabs(w1).includes(bystander.tab));
  }
  check('nothing was typed into the bystander tab', recorded(bystander.record) === null, recorded(bystander.record));
}

// ---- desktops ----

// X11 with openbox (with-desktop.sh): the active window as the window manager says, through
// Konsole's own X window ids.
function onX11(ctx) {
  const xdotool = (...argv) => run('xdotool', argv, ctx.env).stdout.trim();
  ctx.isActive = (konsole, main) => main && Number(xdotool('getactivewindow')) === konsole.xId(main);
  ctx.activate = async (konsole, window) => xdotool('windowactivate', '--sync', String(konsole.xId(konsole.mainOf(window))));
  // Konsole's visible top-level windows beyond its main windows (a "Confirm Close" dialog).
  ctx.dialogs = (konsole) => {
    const pid = ownerPid(ctx, konsole.service);
    const shown = run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], ctx.env).stdout.split(/\s+/).filter(Boolean).map(Number);
    const mains = new Set(konsole.mainWindows().map((m) => konsole.xId(m)));
    return shown.filter((w) => !mains.has(w) && /Konsole|Close/.test(xdotool('getwindowname', String(w)))).length;
  };
  return null;
}

async function onKWin(ctx) {
  const server = await startKWin(ctx);
  if (typeof server === 'string') return server;
  ctx.env.QT_QPA_PLATFORM = 'wayland';
  ctx.isActive = (konsole, main) => main && konsole.active(main);
  ctx.activate = async (konsole, window) => {
    const main = konsole.mainOf(window);
    const mark = `[away-${Date.now()}]`;
    const tab = konsole.current(window);
    const old = konsole.title(tab);
    konsole.setTitle(tab, mark);
    await sleep(200);
    ctx.kwinScript(`for (var i = 0; i < all.length; ++i) if (String(all[i].caption).indexOf(${JSON.stringify(mark)}) >= 0) { workspace.activeClient = all[i]; return true; } return false;`);
    konsole.setTitle(tab, old);
    await until(() => konsole.active(main), 3000);
  };
  ctx.dialogs = (konsole) => {
    const pid = ownerPid(ctx, konsole.service);
    return ctx.kwinScript(`var n = 0; for (var i = 0; i < all.length; ++i) if (all[i].pid === ${pid} && all[i].dialog) ++n; return n;`) ?? -1;
  };
  return null;
}

async function main() {
  const desktops = {x11: {needs: ['konsole', 'gdbus', 'xdotool'], start: onX11},
                    kwin: {needs: ['konsole', 'gdbus', 'kwin_wayland', 'dbus-daemon', 'dbus-send'], start: onKWin}};
  const desktop = desktops[args.desktop];
  if (!desktop) throw new Error(`unknown desktop ${args.desktop}`);
  for (const program of desktop.needs) if (!have(program)) skip(`${program} is not installed`);
  if (args.desktop === 'x11' && (!process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS))
    skip('no display or session bus (run through with-desktop.sh)');
  if (args.desktop === 'kwin' && process.getuid() === 0) skip('a desktop is a user\'s: run through run_as_compositor_user.sh');

  const root = fs.mkdtempSync(path.join(os.tmpdir(), `mewlark-e2e-konsole-${args.desktop}-`));
  for (const dir of ['home', 'local', 'tmp', 'run']) fs.mkdirSync(path.join(root, dir), {mode: 0o700});
  const env = {
    PATH: process.env.PATH, HOME: path.join(root, 'home'), USERPROFILE: path.join(root, 'home'),
    LOCALAPPDATA: path.join(root, 'local'), TMPDIR: path.join(root, 'tmp'), XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CONFIG_HOME: path.join(root, 'home', '.config'), SHELL: '/bin/bash', USER: 'tester', USERNAME: 'tester',
    LANG: 'C.UTF-8', MEWLARK_CONSOLE_MIRROR: '0',
  };
  if (args.desktop === 'x11') {
    env.DISPLAY = process.env.DISPLAY;
    env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
    env.QT_QPA_PLATFORM = 'xcb';
  } else {
    env.XDG_SESSION_TYPE = 'wayland';
  }
  const ctx = {root, env, relay: path.resolve(args.relay), harness: null};
  ctx.logTo = (name) => {
    const out = fs.openSync(path.join(root, `${name}.log`), 'a');
    return ['ignore', out, out];
  };
  try {
    const refused = await desktop.start(ctx);
    if (refused) {
      await endAll();
      skip(refused);
    }
    ctx.harness = new Harness(args.harness, env, path.join(root, 'harness.err'));
    if (!check('the harness serves the pipe', await until(() => ctx.harness.find((l) => l.ready === true), 20000))) return;
    await oneWindow(ctx);
    await singleInstance(ctx);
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
