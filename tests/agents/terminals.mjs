#!/usr/bin/env node
// End to end with real terminals: focus, answer and dismiss reach the session's own window, tab or
// pane, or refuse, never anything else. The application core (mewlark-harness) serves the pipe and
// gets the bar's commands; the real relay reports each session from inside its real terminal, run
// by a stand-in agent (stand_in_agent.mjs) that records the first byte it is typed.
//
//   node terminals.mjs --scenario NAME --harness PATH --relay PATH [--register PATH]
//
// Scenarios:
//   resumed         a session reported from xterm P, then resumed in xterm Q: Q is focused and
//                   ended; P, whose shell the user still has, is left alone.
//   display         a session in an xterm of another X display whose window id names an unrelated
//                   xterm of ours: that xterm is never raised or closed.
//   gnome-terminal  GNOME Terminal (its server under the session bus) with a bystander window and
//   xfce4-terminal  the agents' windows: only the agents' own windows are focused, typed into and
//                   closed, or the action is refused.
//   gnome-terminal-tabs
//                   GNOME Terminal, one window with two tabs, the session's behind a bystander's:
//                   focus shows the session's tab (the server and the window say so; a screenshot
//                   is kept), the answer reaches that tab alone. A second server without an
//                   accessibility tree, the same two tabs: focus fails in words and the bystander's
//                   tab stays in front.
//   tmux            tmux inside xterm, the session's pane in a window tmux does not show: focus
//                   selects it and raises the xterm, the answer goes with send-keys, dismiss kills
//                   the pane only.
//   inherited       kitty's and tmux's variables inherited by an xterm started in a kitty window
//                   (also with setsid) and by a kitty started in a tmux pane: the actions reach
//                   the session's own terminal; kitty window 1 and pane %0 get nothing.
//   no-terminal     an agent under a stand-in for the service manager (pid namespace): focus and
//                   answer refuse, dismiss ends the agent alone, nothing above it is signalled.
//   claude-background
//                   the real Claude Code (`claude -p`, waiting on its Bash tool's permission) in an
//                   interactive bash in xterm, End by the bar's command: started with `&` at the
//                   prompt, and from a start-up file after `sleep 1000 &` (one process group), the
//                   agent ends and the xterm, its shell and the user's sleep stay; alone in front
//                   of its shell, its tab closes. Needs --register and a network namespace.
//   codex           the real Codex CLI (tests/agents) against a loopback mock, our hooks
//                   registered: `codex exec` finishes in xterm A, the Codex TUI starts in xterm B
//                   seconds later: the finished run's card never takes B's identity (focus and
//                   dismiss of it leave B alone); B's conversations, also one started with /new,
//                   each get their card. Needs --register and a network namespace (loopback only).
//
// Needs a display with a window manager (run through with-desktop.sh); exit 77 (skipped) when a
// program the scenario needs is missing.

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

import {startMock} from './mocks.mjs';
import {API_KEY, check, enterNetworkNamespace, reportRun, seedClaudeProfile, skip, sleep, until} from './support.mjs';
import {Harness, agentCommand, alive, answer, cleanups, endAll, promptEvent, questionEvent, quote, recorded, reported,
        start} from './session_run.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const {values: args} = parseArgs({options: {scenario: {type: 'string'}, harness: {type: 'string'}, relay: {type: 'string'},
                                            register: {type: 'string'}}});
for (const name of ['scenario', 'harness', 'relay']) if (!args[name]) throw new Error(`missing --${name}`);

const have = (program) => spawnSync('sh', ['-c', `command -v ${program}`], {encoding: 'utf8'}).status === 0;

const run = (program, argv, env = process.env) => spawnSync(program, argv, {encoding: 'utf8', env});
const xdotool = (...argv) => run('xdotool', argv).stdout.trim();
const activeWindow = () => Number(xdotool('getactivewindow')) || null;
const visibleWindowsOf = (pid, env = process.env) =>
  run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], env).stdout.split(/\s+/).filter(Boolean).map(Number);
const childrenOf = (pid) => run('pgrep', ['-P', String(pid)]).stdout.split(/\s+/).filter(Boolean).map(Number);

function xterm(ctx, command, env = ctx.env) {
  return start('xterm', ['-geometry', '90x20', '-e', ...command], {cwd: ctx.root, env});
}

async function windowOf(pid, env) {
  const windows = await until(() => {
    const found = visibleWindowsOf(pid, env);
    return found.length ? found : null;
  }, 15000);
  return windows ? windows[0] : null;
}

// ---- scenarios ----

async function resumed(ctx) {
  const id = 'resumed-0123456789';
  const event = promptEvent(ctx, id);
  // P: the session runs, then its agent ends and the shell that started it stays for the user.
  const p = xterm(ctx, ['sh', '-c', `${agentCommand(ctx, {event, exit: true}).map(quote).join(' ')}; exec sh -c 'while :; do sleep 1; done'`]);
  const pWindow = await windowOf(p.pid);
  if (!check('xterm P shows up', pWindow)) return;
  if (!check('the session is reported from P', await reported(ctx, id, (s) => s.hostPid === p.pid))) return;
  // Q: the same session resumed.
  const q = xterm(ctx, agentCommand(ctx, {event}));
  const qWindow = await windowOf(q.pid);
  if (!check('xterm Q shows up', qWindow)) return;
  check('the session now runs in Q', await reported(ctx, id, (s) => s.hostPid === q.pid));

  xdotool('windowactivate', '--sync', String(pWindow));
  const focused = await ctx.harness.call('focus_terminal', {sessionId: id});
  check('focus succeeds', 'ok' in focused, JSON.stringify(focused));
  check('focus raises Q, where the session runs now', activeWindow() === qWindow, `active ${activeWindow()}, P ${pWindow}, Q ${qWindow}`);

  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
  check('dismiss succeeds', 'ok' in dismissed, JSON.stringify(dismissed));
  check('Q, where the session ran, is closed', await until(() => !alive(q.pid), 8000));
  await sleep(500);
  check('P, whose shell the user still uses, stays open', alive(p.pid) && visibleWindowsOf(p.pid).includes(pWindow));
  check('the card is gone', !(await ctx.harness.session(id)));
}

async function otherDisplay(ctx) {
  // A bystander xterm of ours whose window id the session's xterm on another display will have as
  // well: X window ids are per display, and each display numbers its n-th client alike.
  const bystander = xterm(ctx, ['sh', '-c', 'while :; do sleep 1; done']);
  const bystanderWindow = await windowOf(bystander.pid);
  if (!check('the bystander shows up', bystanderWindow)) return;
  const clientIndex = bystanderWindow >> 21;
  const id = 'display-0123456789';
  // A second X server of our own, as a user's second seat or a nested session, whose clients
  // connect one at a time (nothing else may connect in between, so each start is waited out
  // before its window is looked for); tried again on a fresh server if something did.
  let session = null;
  let sessionWindow = null;
  for (let attempt = 1; attempt <= 3 && sessionWindow !== bystanderWindow; ++attempt) {
    const other = await startXvfb(ctx);
    if (!check(`a second display starts (attempt ${attempt})`, other)) return;
    const envOther = {...ctx.env, DISPLAY: other};
    for (let i = 1; i < clientIndex; ++i) {
      xterm(ctx, ['sh', '-c', 'while :; do sleep 1; done'], envOther);
      await sleep(1500);
    }
    session = xterm(ctx, agentCommand(ctx, {event: promptEvent(ctx, id)}), envOther);
    await sleep(1500);
    sessionWindow = await windowOf(session.pid, envOther);
  }
  if (!check('the session\'s xterm on the other display has the bystander\'s window id', sessionWindow === bystanderWindow,
             `bystander ${bystanderWindow}, session ${sessionWindow}`))
    return;
  const card = await reported(ctx, id, (s) => s.hostPid === session.pid);
  if (!check('the session is reported', card)) return;
  check('no window id of the other display is recorded', card.consoleHwnd === undefined, JSON.stringify(card));

  const other_window = start('xterm', ['-e', 'sh', '-c', 'while :; do sleep 1; done'], {cwd: ctx.root, env: ctx.env});
  const otherWindow = await windowOf(other_window.pid);
  xdotool('windowactivate', '--sync', String(otherWindow));
  const focused = await ctx.harness.call('focus_terminal', {sessionId: id});
  check('focus refuses: no window of ours is the session\'s', 'err' in focused, JSON.stringify(focused));
  check('the bystander is not raised', activeWindow() !== bystanderWindow);

  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
  check('dismiss succeeds', 'ok' in dismissed, JSON.stringify(dismissed));
  check('the session\'s own xterm on the other display is closed', await until(() => !alive(session.pid), 8000));
  await sleep(500);
  check('the bystander on our display stays open', alive(bystander.pid) && visibleWindowsOf(bystander.pid).includes(bystanderWindow));
}

async function manyWindows(ctx, terminal) {
  const gnome = terminal === 'gnome-terminal';
  if (gnome && !check('gnome-terminal: its server is on the bus', await gnomeTerminalServer(ctx, 'org.gnome.Terminal'))) return;
  // (The first xfce4-terminal becomes the server: given --window it would open a window of its own as well.)
  let first = true;
  const open = gnome
    ? (command) => spawnSync('gnome-terminal', ['--window', '--', ...command], {env: ctx.env, cwd: ctx.root})
    : (command) => {
        start('xfce4-terminal', [...(first ? [] : ['--window']), '--command', command.map(quote).join(' ')],
              {cwd: ctx.root, env: ctx.env});
        first = false;
      };
  const windowsNow = () =>
    run('xdotool', ['search', '--onlyvisible', '--class', gnome ? 'gnome-terminal' : 'xfce4-terminal']).stdout
      .split(/\s+/).filter(Boolean).map(Number);
  const newWindow = async (before) => until(() => windowsNow().find((w) => !before.includes(w)), 20000);

  // Window 1: a bystander, first in the window list (a "first window of the process" lands here).
  const rec1 = path.join(ctx.root, 'bystander.byte');
  open(agentCommand(ctx, {record: rec1}));
  const w1 = await newWindow([]);
  if (!check(`${terminal}: the bystander window shows up`, w1)) return;
  const server = Number(xdotool('getwindowpid', String(w1)));
  if (!gnome) cleanups.push(() => { try { process.kill(server, 'SIGKILL'); } catch { /* gone */ } });

  // Window 2: an agent whose title keeps the session's stamp.
  const id2 = 'stamped-0123456789';
  const rec2 = path.join(ctx.root, 'stamped.byte');
  open(agentCommand(ctx, {event: promptEvent(ctx, id2), record: rec2}));
  const w2 = await newWindow([w1]);
  // Window 3: an agent that runs its hooks as Claude Code does (a session of their own, pipes for
  // all three streams: the relay's mark never reaches the terminal) and titles its terminal itself.
  const id3 = 'retitled-0123456789';
  const rec3 = path.join(ctx.root, 'retitled.byte');
  open(agentCommand(ctx, {event: promptEvent(ctx, id3), record: rec3, title: 'claude: working', detached: true}));
  const w3 = await newWindow([w1, w2]);
  if (!check(`${terminal}: one server serves all three windows`, w2 && w3 && windowsNow().length === 3,
             `windows ${windowsNow()}`))
    return;
  if (!check(`${terminal}: both sessions are reported`,
             (await reported(ctx, id2, (s) => s.hostPid === server)) && (await reported(ctx, id3, (s) => s.hostPid === server))))
    return;
  await sleep(500);

  // The stamped session: its own window comes forward and takes the answer.
  xdotool('windowactivate', '--sync', String(w1));
  const focused = await ctx.harness.call('focus_terminal', {sessionId: id2});
  check(`${terminal}: focus of the stamped session succeeds`, 'ok' in focused, JSON.stringify(focused));
  check(`${terminal}: its own window is active, not the first one`, activeWindow() === w2, `active ${activeWindow()}, w1 ${w1}, w2 ${w2}`);
  xdotool('windowactivate', '--sync', String(w1));
  const answered = await answer(ctx, id2);
  check(`${terminal}: the answer is sent`, 'ok' in answered, JSON.stringify(answered));
  check(`${terminal}: the digit reaches the session's tab`, (await until(() => recorded(rec2), 5000)) === '32', recorded(rec2));

  // The detached, retitled session: no mark in its title, several windows of one server. Its own
  // terminal device shows the mark at action time: its window comes forward and takes the answer,
  // and its title is its own again afterwards.
  xdotool('windowactivate', '--sync', String(w1));
  const focused3 = await ctx.harness.call('focus_terminal', {sessionId: id3});
  check(`${terminal}: focus of the detached, retitled session succeeds`, 'ok' in focused3, JSON.stringify(focused3));
  check(`${terminal}: its own window is active`, activeWindow() === w3, `active ${activeWindow()}, w3 ${w3}`);
  const title3 = () => xdotool('getwindowname', String(w3));
  check(`${terminal}: its title is the agent's own again`,
        await until(() => title3().endsWith('claude: working') && !title3().includes('[mk-'), 5000), title3());
  xdotool('windowactivate', '--sync', String(w1));
  const answered3 = await answer(ctx, id3);
  check(`${terminal}: the detached session's answer is sent`, 'ok' in answered3, JSON.stringify(answered3));
  check(`${terminal}: the digit reaches the detached session's tab`, (await until(() => recorded(rec3), 5000)) === '32',
        recorded(rec3));
  check(`${terminal}: nothing is typed into the bystander`, recorded(rec1) === null, recorded(rec1));

  for (const [id, window] of [[id3, w3], [id2, w2]]) {
    const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
    check(`${terminal}: dismiss of ${id} succeeds`, 'ok' in dismissed, JSON.stringify(dismissed));
    check(`${terminal}: its own window closes`, await until(() => !windowsNow().includes(window), 8000), `windows ${windowsNow()}`);
  }
  await sleep(500);
  check(`${terminal}: the bystander window stays`, windowsNow().includes(w1) && alive(server), `windows ${windowsNow()}`);
  check(`${terminal}: still nothing typed into the bystander`, recorded(rec1) === null, recorded(rec1));
}

// ---- GNOME Terminal's tabs ----

// What the desktop shows now, as a PNG (GDK through python3-gi); false when it cannot be taken.
function screenshot(file, env) {
  const script = "import sys, gi\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk\n" +
                 "root = Gdk.get_default_root_window()\n" +
                 "shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())\n" +
                 "shot.savev(sys.argv[1], 'png', [], [])\n";
  // Debian's python3, the one with python3-gi (another earlier on PATH may lack it).
  return run('/usr/bin/python3', ['-c', script, file], env).status === 0;
}

// A GNOME Terminal server of `appId` on the session bus, started with `env` (the bus would start
// the default one with its own, and our locale is needed: the server refuses to run without UTF-8)
// once it owns its name. A server with no window quits after ten seconds, so each is started just
// before its first window is asked for, however long what came before took.
async function gnomeTerminalServer(ctx, appId, env = ctx.env) {
  const owned = () => /true/.test(run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                                                '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
                                                appId], ctx.env).stdout);
  if (!owned()) start('/usr/libexec/gnome-terminal-server', ['--app-id', appId], {env});
  return until(owned, 30000);
}

// One GNOME Terminal server (the default one, or `appId`) with one window of two tabs: the
// session's (its agent started from the tab's shell), then a bystander's opened in the same window,
// which the server shows: from the session's tab as with Ctrl+Shift+T, a program that records what
// it is typed; in another server's window (whose client opens tabs in windows of their own), a
// shell opened through the window's own action.
async function twoTabs(ctx, appId, id, names, serverEnv = ctx.env) {
  const gt = (argv, env = ctx.env) =>
    spawnSync('gnome-terminal', [...(appId ? ['--app-id', appId] : []), ...argv], {env, cwd: ctx.root});
  if (!check(`${names}: the server is on the bus`, await gnomeTerminalServer(ctx, appId ?? 'org.gnome.Terminal', serverEnv)))
    return null;
  const before = visibleTerminalWindows();
  const rec = path.join(ctx.root, `${names}-session.byte`);
  const recBystander = path.join(ctx.root, `${names}-bystander.byte`);
  const agent = agentCommand(ctx, {event: promptEvent(ctx, id), record: rec}).map(quote).join(' ');
  gt(['--window', '--', 'sh', '-c', `${agent}; exec sleep 600`]);
  const window = await until(() => visibleTerminalWindows().find((w) => !before.includes(w)), 20000);
  if (!check(`${names}: the session's window shows up`, window)) return null;
  const server = Number(xdotool('getwindowpid', String(window)));
  if (!check(`${names}: the session is reported from its tab`, await reported(ctx, id, (s) => s.hostPid === server))) return null;
  const shell = childrenOf(server)[0];
  const tabEnv = Object.fromEntries(fs.readFileSync(`/proc/${shell}/environ`, 'utf8').split('\0')
    .filter((v) => v.startsWith('GNOME_TERMINAL_')).map((v) => [v.slice(0, v.indexOf('=')), v.slice(v.indexOf('=') + 1)]));
  const object = /"(.*)"/.exec(run('xprop', ['-id', String(window), '_GTK_WINDOW_OBJECT_PATH']).stdout)?.[1];
  const service = tabEnv.GNOME_TERMINAL_SERVICE;
  const actions = (...argv) =>
    run('gdbus', ['call', '--session', '--dest', service, '--object-path', object, '--method', ...argv], ctx.env).stdout;
  if (appId) actions('org.gtk.Actions.Activate', 'new-terminal', "[<('tab', 'current')>]", '{}');
  else gt(['--tab', '--', ...agentCommand(ctx, {record: recBystander})], {...ctx.env, ...tabEnv});
  // The tab the server says its window shows.
  const shownTab = () => {
    const m = /\[<(\d+)>\]/.exec(actions('org.gtk.Actions.Describe', 'active-tab'));
    return m ? Number(m[1]) : null;
  };
  // (The server starts its accessibility bus a moment after its first window.)
  const a11y = () => run('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
                                   '--method', 'org.a11y.Bus.GetAddress'], ctx.env).status === 0;
  const tabs = await until(() => childrenOf(server).length === 2 && shownTab() === 1 && a11y(), 30000);
  if (!check(`${names}: one window, two tabs, the bystander's in front`,
             tabs && visibleTerminalWindows().filter((w) => !before.includes(w)).length === 1,
             `shown ${shownTab()}, tabs ${childrenOf(server).length}, windows ${visibleTerminalWindows()}`))
    return null;
  return {window, server, rec, recBystander, shownTab,
          select: (tab) => actions('org.gtk.Actions.SetState', 'active-tab', `<${tab}>`, '{}')};
}

const visibleTerminalWindows = () =>
  run('xdotool', ['search', '--onlyvisible', '--class', 'gnome-terminal']).stdout.split(/\s+/).filter(Boolean).map(Number);

async function gnomeTerminalTabs(ctx) {
  const other = xterm(ctx, ['sh', '-c', 'while :; do sleep 1; done']);
  const otherWindow = await windowOf(other.pid);
  if (!check('a window of another program shows up', otherWindow)) return;

  const id = 'gnome-tab-0123456789';
  const t = await twoTabs(ctx, null, id, 'tabs');
  if (!t) return;
  xdotool('windowactivate', '--sync', String(otherWindow));
  const focused = await ctx.harness.call('focus_terminal', {sessionId: id});
  check('focus of the session behind the bystander\'s tab succeeds', 'ok' in focused, JSON.stringify(focused));
  check('GNOME Terminal says the session\'s tab is the one shown', t.shownTab() === 0, `shown ${t.shownTab()}`);
  check('its window is the active window', activeWindow() === t.window, `active ${activeWindow()}, window ${t.window}`);
  const shots = process.env.MEWLARK_E2E_SHOTS || ctx.root;
  const shot = path.join(shots, 'gnome-terminal-tab-shown.png');
  if (screenshot(shot, ctx.env)) console.log(`screenshot: ${shot}`);

  // The user went back to the bystander's tab and another window: the answer shows the session's
  // tab again and reaches it alone.
  t.select(1);
  await until(() => t.shownTab() === 1, 15000);
  xdotool('windowactivate', '--sync', String(otherWindow));
  const answered = await answer(ctx, id);
  check('the answer is sent', 'ok' in answered, JSON.stringify(answered));
  check('the digit reaches the session\'s tab', (await until(() => recorded(t.rec), 15000)) === '32', recorded(t.rec));
  check('nothing is typed into the bystander\'s tab', recorded(t.recBystander) === null, recorded(t.recBystander));

  // A server that cannot be asked: its window comes forward, but it shows the bystander's tab, so
  // the jump fails in words.
  const id2 = 'gnome-notree-0123456789';
  // A second server that offers no accessibility tree (assistive technologies off for it).
  const u = await twoTabs(ctx, 'org.mewlark.TerminalWithoutTree', id2, 'no tree', {...ctx.env, NO_AT_BRIDGE: '1'});
  if (!u) return;
  xdotool('windowactivate', '--sync', String(otherWindow));
  const refused = await ctx.harness.call('focus_terminal', {sessionId: id2});
  check('focus fails in words', 'err' in refused && /cannot be asked to show the session's tab/.test(refused.err) &&
        /does not show it/.test(refused.err), JSON.stringify(refused));
  check('the bystander\'s tab stays in front', u.shownTab() === 1, `shown ${u.shownTab()}`);
  const shot2 = path.join(shots, 'gnome-terminal-tab-not-shown.png');
  if (screenshot(shot2, ctx.env)) console.log(`screenshot: ${shot2}`);
  // Once the user shows the session's tab, the same jump succeeds: the window shows it.
  u.select(0);
  await until(() => u.shownTab() === 0, 15000);
  xdotool('windowactivate', '--sync', String(otherWindow));
  const focused2 = await ctx.harness.call('focus_terminal', {sessionId: id2});
  check('with the session\'s tab in front the jump succeeds', 'ok' in focused2, JSON.stringify(focused2));
  check('and its window is active', activeWindow() === u.window, `active ${activeWindow()}, window ${u.window}`);
}

async function tmuxScenario(ctx) {
  const socket = path.join(ctx.root, 'tmux.sock');
  const tmux = (...argv) => run('tmux', ['-S', socket, ...argv], ctx.env);
  const id = 'tmux-0123456789';
  const rec = path.join(ctx.root, 'pane.byte');
  const recBystander = path.join(ctx.root, 'bystander.byte');
  const events = [promptEvent(ctx, id), questionEvent(ctx, id)];
  const term = xterm(ctx, ['tmux', '-S', socket, 'new-session', '-s', 'work', agentCommand(ctx, {events, record: rec}).map(quote).join(' ')]);
  cleanups.push(() => tmux('kill-server'));
  const termWindow = await windowOf(term.pid);
  if (!check('the xterm around tmux shows up', termWindow)) return;
  const card = await reported(ctx, id, (s) => Boolean(s.tmuxPane) && s.status === 'awaiting');
  if (!check('the session is reported with its tmux pane, waiting for its question', card)) return;
  // The user moved on to another tmux window with a program of its own.
  tmux('new-window', '-t', 'work', agentCommand(ctx, {record: recBystander}).map(quote).join(' '));
  const active = () => tmux('display-message', '-p', '-t', 'work', '#{pane_id}').stdout.trim();
  await until(() => active() !== card.tmuxPane, 5000);
  check('tmux shows another pane now', active() !== card.tmuxPane);
  const other = xterm(ctx, ['sh', '-c', 'while :; do sleep 1; done']);
  xdotool('windowactivate', '--sync', String(await windowOf(other.pid)));

  const focused = await ctx.harness.call('focus_terminal', {sessionId: id});
  check('focus succeeds', 'ok' in focused, JSON.stringify(focused));
  check('tmux shows the session\'s pane', active() === card.tmuxPane, `${active()} != ${card.tmuxPane}`);
  check('the xterm showing it is raised', activeWindow() === termWindow, `active ${activeWindow()}, xterm ${termWindow}`);

  // Back to the other tmux window and another X window: send-keys needs neither.
  tmux('last-window', '-t', 'work');
  xdotool('windowactivate', '--sync', String(await windowOf(other.pid)));
  const answered = await answer(ctx, id);
  check('the answer is sent', 'ok' in answered, JSON.stringify(answered));
  check('the digit reaches the session\'s pane', (await until(() => recorded(rec), 5000)) === '32', recorded(rec));
  check('nothing reaches the pane tmux shows', recorded(recBystander) === null, recorded(recBystander));

  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
  check('dismiss succeeds', 'ok' in dismissed, JSON.stringify(dismissed));
  const panes = () => tmux('list-panes', '-a', '-F', '#{pane_id}').stdout.split(/\s+/).filter(Boolean);
  check('the session\'s pane is killed', await until(() => !panes().includes(card.tmuxPane), 5000), panes().join(','));
  check('the other pane and the xterm stay', panes().length === 1 && alive(term.pid));
}

function codexConfig(port, work) {
  return [
    'model = "mock-model"', 'model_provider = "mock"', 'check_for_update_on_startup = false', '',
    '[model_providers.mock]', 'name = "Mock"', `base_url = "http://127.0.0.1:${port}/v1"`, 'wire_api = "responses"',
    'env_key = "MOCK_API_KEY"', 'requires_openai_auth = false', '',
    '[analytics]', 'enabled = false', '', '[feedback]', 'enabled = false', '', '[otel]', 'exporter = "none"', '',
    '[features]', 'plugins = false', 'remote_plugin = false', 'plugin_sharing = false', 'apps = false',
    'in_app_updates = false', 'daemon_auto_start = false', '',
    `[projects."${work}"]`, 'trust_level = "trusted"', '',
  ].join('\n');
}

// The conversation ids of the rollout files under the profile, newest last.
function rolloutIds(home) {
  const ids = [];
  const walk = (dir) => {
    for (const entry of fs.existsSync(dir) ? fs.readdirSync(dir, {withFileTypes: true}) : []) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/^rollout-.*\.jsonl$/.test(entry.name)) {
        const meta = JSON.parse(fs.readFileSync(file, 'utf8').split('\n')[0] || '{}');
        if (meta?.payload?.id) ids.push({id: meta.payload.id, at: fs.statSync(file).mtimeMs});
      }
    }
  };
  walk(path.join(home, '.codex', 'sessions'));
  return ids.sort((a, b) => a.at - b.at).map((r) => r.id);
}

async function codexScenario(ctx) {
  const codex = path.join(here, 'node_modules', '.bin', 'codex');
  if (!fs.existsSync(codex)) throw new Error('the Codex CLI is not installed: run scripts/install-deps (npm ci in tests/agents)');
  const work = path.join(ctx.root, 'work');
  fs.mkdirSync(work);
  const home = ctx.env.HOME;
  fs.mkdirSync(path.join(home, '.codex'), {recursive: true});
  fs.writeFileSync(path.join(home, '.codex', 'config.toml'), codexConfig(ctx.mock.port, work));
  const registered = spawnSync(args.register, ['codex', ctx.relay], {env: ctx.env, encoding: 'utf8'});
  if (!check('codex: our hooks are registered', registered.status === 0, registered.stderr)) return;
  const env = {...ctx.env, MOCK_API_KEY: 'dummy', TERM: 'xterm-256color'};
  const shellAfter = "exec sh -c 'while :; do sleep 1; done'";

  // Terminal A: `codex exec` runs and finishes; the shell stays.
  const done = path.join(ctx.root, 'exec.done');
  const a = start('xterm', ['-geometry', '100x30', '-e', 'sh', '-c',
                            `${quote(codex)} exec --skip-git-repo-check 'Say hello.'; echo $? > ${quote(done)}; ${shellAfter}`],
                  {cwd: work, env});
  if (!check('codex: `codex exec` finishes in xterm A', await until(() => recorded(done), 90000), recorded(done))) return;
  const execId = rolloutIds(home).at(-1);
  if (!check('codex: the finished run left its rollout', execId)) return;

  // Terminal B, seconds later: the Codex TUI, before its first prompt.
  const b = start('xterm', ['-geometry', '120x40', '-e', 'sh', '-c', `${quote(codex)}; ${shellAfter}`], {cwd: work, env});
  const bWindow = await windowOf(b.pid);
  const tuiPid = await until(() => {
    const inside = (pid) => childrenOf(pid).flatMap((c) => [c, ...inside(c)]);
    return inside(b.pid).find((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'codex');
  }, 20000);
  if (!check('codex: the TUI runs in xterm B', bWindow && tuiPid)) return;
  await sleep(3000);  // a dozen scanner passes
  const holdsB = (s) => (s.pidChain || []).includes(tuiPid);
  const listed = (await ctx.harness.call('list_sessions', {})).ok || [];
  check('codex: no card takes the TUI\'s identity before it runs a conversation', !listed.some(holdsB),
        JSON.stringify(listed.filter(holdsB).map((s) => s.id)));

  // The finished run's card (if one is shown) reaches neither B's window nor its Codex.
  const other = xterm(ctx, ['sh', '-c', 'while :; do sleep 1; done']);
  const otherWindow = await windowOf(other.pid);
  xdotool('windowactivate', '--sync', String(otherWindow));
  await ctx.harness.call('focus_terminal', {sessionId: `codex:${execId}`});
  check('codex: focus of the finished run does not raise xterm B', activeWindow() !== bWindow);
  await ctx.harness.call('dismiss_session', {sessionId: `codex:${execId}`});
  await sleep(1500);
  check('codex: dismiss of the finished run leaves B\'s Codex running', alive(tuiPid) && alive(b.pid));

  // B's first conversation, then a second one after /new: each gets its card.
  const type = async (text) => {
    xdotool('windowactivate', '--sync', String(bWindow));
    xdotool('type', '--delay', '40', text);
    await sleep(700);
    xdotool('key', 'Return');
  };
  const cardWith = (prompt) => async () => {
    const sessions = (await ctx.harness.call('list_sessions', {})).ok || [];
    return sessions.find((s) => s.id.startsWith('codex:') && s.youSay === prompt && holdsB(s)) ?? null;
  };
  await type('first conversation');
  const first = await until(cardWith('first conversation'), 60000, 500);
  check('codex: the TUI\'s conversation gets its card with B\'s identity', first);
  await sleep(4000);
  await type('/new');
  await sleep(2000);
  await type('second conversation');
  const second = await until(cardWith('second conversation'), 60000, 500);
  check('codex: the conversation started with /new gets its card', second && second.id !== first?.id,
        JSON.stringify(second));
  await sleep(3000);
  check('codex: it keeps its card', await cardWith('second conversation')());
  if (first) check('codex: the first conversation keeps its card too', (await ctx.harness.session(first.id)) !== null);
  void a;
}

// ---- set-up ----

// Handles inherited from the terminal a program was started in name the user's other window or
// pane, never the session's: an xterm started from a shell in kitty window 1 (and one started from
// it with setsid), and a kitty started from tmux pane %0. The actions reach the session's own
// terminal or refuse; kitty window 1 and pane %0 get nothing and stay.
async function inherited(ctx) {
  const kittyDir = path.join(ctx.root, 'kitty');
  fs.mkdirSync(kittyDir);
  const kittyOptions = ['-o', 'allow_remote_control=yes', '-o', `listen_on=unix:${path.join(kittyDir, 'sock')}`];
  for (const detachedXterm of [false, true]) {
    const label = detachedXterm ? 'setsid xterm from kitty' : 'xterm from kitty';
    const id = `inherited${detachedXterm ? 's' : 'x'}-0123456789`;
    const recUser = path.join(ctx.root, `${id}-kitty.byte`);
    const recAgent = path.join(ctx.root, `${id}-agent.byte`);
    const agent = agentCommand(ctx, {event: promptEvent(ctx, id), record: recAgent, detached: true}).map(quote).join(' ');
    const xtermCommand = `${detachedXterm ? 'setsid ' : ''}xterm -geometry 90x20 -e ${agent}`;
    // Kitty window 1: the user's shell (a recorder) that started the xterm.
    const kitty = start('kitty', [...kittyOptions, 'sh', '-c',
                                  `${xtermCommand} & exec ${agentCommand(ctx, {record: recUser}).map(quote).join(' ')}`],
                        {cwd: ctx.root, env: ctx.env});
    const card = await reported(ctx, id, (s) => Boolean(s.kittyWindowId));
    if (!check(`${label}: the session is reported with kitty's inherited window`, card)) return;
    const kittyWindow = await windowOf(kitty.pid);
    // The session's terminal as the core found it: this run's xterm, whatever other xterms run.
    const xtermPid = card.hostPid;
    const xtermWindow = await windowOf(xtermPid);
    if (!check(`${label}: both windows show up`, kittyWindow && xtermWindow)) return;

    xdotool('windowactivate', '--sync', String(kittyWindow));
    const focused = await ctx.harness.call('focus_terminal', {sessionId: id});
    check(`${label}: focus succeeds`, 'ok' in focused, JSON.stringify(focused));
    check(`${label}: the xterm comes forward, not kitty`, activeWindow() === xtermWindow,
          `active ${activeWindow()}, xterm ${xtermWindow}, kitty ${kittyWindow}`);
    xdotool('windowactivate', '--sync', String(kittyWindow));
    const answered = await answer(ctx, id);
    check(`${label}: the answer is sent`, 'ok' in answered, JSON.stringify(answered));
    check(`${label}: the digit reaches the agent in the xterm`, (await until(() => recorded(recAgent), 5000)) === '32',
          recorded(recAgent));
    const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
    check(`${label}: dismiss succeeds`, 'ok' in dismissed, JSON.stringify(dismissed));
    check(`${label}: the xterm goes`, await until(() => !alive(xtermPid), 8000));
    await sleep(500);
    check(`${label}: kitty window 1 got nothing and stays`, recorded(recUser) === null && alive(kitty.pid),
          `recorded ${recorded(recUser)}`);
    try { process.kill(-kitty.pid, 'SIGKILL'); } catch { /* gone */ }
  }

  // A kitty started from tmux pane %0: kitty's own window is the session's; %0 is the user's.
  const socket = path.join(ctx.root, 'tmux.sock');
  const tmux = (...argv) => run('tmux', ['-S', socket, ...argv], ctx.env);
  const id = 'kittyintmux-0123456789';
  const recPane = path.join(ctx.root, 'pane0.byte');
  const recAgent = path.join(ctx.root, 'kitty-agent.byte');
  const agent = agentCommand(ctx, {event: promptEvent(ctx, id), record: recAgent, detached: true}).map(quote).join(' ');
  const kittyCommand = ['kitty', ...kittyOptions, 'sh', '-c', agent].map(quote).join(' ');
  const term = xterm(ctx, ['tmux', '-S', socket, 'new-session', '-s', 'user',
                           `sh -c ${quote(`${kittyCommand} & exec ${agentCommand(ctx, {record: recPane}).map(quote).join(' ')}`)}`]);
  cleanups.push(() => tmux('kill-server'));
  const card = await reported(ctx, id, (s) => Boolean(s.tmuxPane));
  if (!check('kitty from tmux: the session is reported with the inherited pane', card)) return;
  const answered = await answer(ctx, id);
  check('kitty from tmux: the answer is sent', 'ok' in answered, JSON.stringify(answered));
  check('kitty from tmux: the digit reaches the agent in kitty', (await until(() => recorded(recAgent), 5000)) === '32',
        recorded(recAgent));
  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
  check('kitty from tmux: dismiss succeeds', 'ok' in dismissed, JSON.stringify(dismissed));
  await sleep(500);
  const panes = tmux('list-panes', '-a', '-F', '#{pane_id}').stdout.split(/\s+/).filter(Boolean);
  check('kitty from tmux: pane %0 got nothing and stays, with its server', recorded(recPane) === null &&
        panes.includes(card.tmuxPane) && alive(term.pid), `recorded ${recorded(recPane)} panes ${panes}`);
}

// An agent that no terminal runs: a stand-in for `systemd --user` (a child of pid 1: this run is
// pid 1 of a pid namespace of its own) starts it through a shell. Focus and answer refuse; dismiss ends the agent alone
// and signals nothing above it.
async function noTerminal(ctx) {
  const id = 'noterminal-0123456789';
  const marks = path.join(ctx.root, 'marks');
  fs.mkdirSync(marks);
  // pid 1 of the namespace stands in for init; its child "systemd" for the service manager, which
  // notes any signal it gets; the manager's shell starts the agent and stays.
  const manager = path.join(ctx.root, 'systemd');
  fs.copyFileSync('/bin/sh', manager);
  fs.chmodSync(manager, 0o755);
  // The stand-in runs as a program named like the agent it stands for.
  const claude = path.join(ctx.root, 'claude');
  fs.copyFileSync(process.execPath, claude);
  fs.chmodSync(claude, 0o755);
  const agent = [claude, ...agentCommand(ctx, {event: promptEvent(ctx, id), detached: true}).slice(1)].map(quote).join(' ');
  const managerScript = `trap 'echo HUP >> ${marks}/manager' HUP; trap 'echo TERM >> ${marks}/manager' TERM; ` +
                        `sh -c ${quote(`${agent}; echo $? > ${marks}/agent-exit`)} & while :; do sleep 1 & wait; done`;
  // This run is pid 1 of its own pid namespace (see main): the manager is a child of pid 1.
  const init = start(manager, ['-c', managerScript], {cwd: ctx.root, env: ctx.env});
  const card = await reported(ctx, id);
  if (!check('no terminal: the session is reported', card)) return;
  const focused = await ctx.harness.call('focus_terminal', {sessionId: id});
  check('no terminal: focus refuses', 'err' in focused, JSON.stringify(focused));
  const answered = await answer(ctx, id);
  check('no terminal: the answer refuses', 'err' in answered, JSON.stringify(answered));
  const dismissed = await ctx.harness.call('dismiss_session', {sessionId: id});
  check('no terminal: dismiss succeeds', 'ok' in dismissed, JSON.stringify(dismissed));
  check('no terminal: the agent has ended', await until(() => recorded(path.join(marks, 'agent-exit')), 5000));
  await sleep(1000);
  check('no terminal: the service manager got no signal and runs on', recorded(path.join(marks, 'manager')) === null &&
        alive(init.pid), recorded(path.join(marks, 'manager')));
}

// The real Claude Code, its Bash tool waiting for the bar's decision, in an interactive bash in
// xterm; End by the bar's command. The tab goes only while the agent is alone in front of it.
async function claudeBackground(ctx) {
  const claude = path.join(here, 'node_modules', '.bin', 'claude');
  if (!fs.existsSync(claude)) throw new Error('Claude Code is not installed: run scripts/install-deps (npm ci in tests/agents)');
  const work = path.join(ctx.root, 'work');
  fs.mkdirSync(work);
  seedClaudeProfile(ctx.env.HOME, work);
  const registered = spawnSync(args.register, ['claude', ctx.relay], {env: ctx.env, encoding: 'utf8'});
  if (!check('claude: our hooks are registered', registered.status === 0, registered.stderr)) return;
  const env = {...ctx.env, ANTHROPIC_BASE_URL: `http://127.0.0.1:${ctx.mock.port}`, ANTHROPIC_API_KEY: API_KEY,
               CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
               DISABLE_ERROR_REPORTING: '1', TERM: 'xterm-256color'};
  const cases = [
    {name: 'started with & at the prompt', rc: 'set -m\nCLAUDE &\necho $! > AGENT\n', tabStays: true},
    {name: 'from a start-up file after `sleep 1000 &`, one process group',
     rc: 'sleep 1000 & echo $! > SLEEP\nCLAUDE & echo $! > AGENT; wait $!\n', tabStays: true, sleep: true},
    {name: 'alone in front of its shell', rc: 'set -m\nCLAUDE & echo $! > AGENT; fg\n', tabStays: false},
  ];
  let n = 0;
  for (const c of cases) {
    const dir = path.join(ctx.root, `case-${++n}`);
    fs.mkdirSync(dir);
    const file = (name) => path.join(dir, name);
    const command = `${quote(claude)} -p 'Create the marker file.' > ${quote(file('out'))} 2>&1`;
    fs.writeFileSync(file('rc'), c.rc.replace('CLAUDE', command).replaceAll('AGENT', quote(file('agent.pid')))
      .replaceAll('SLEEP', quote(file('sleep.pid'))));
    const term = start('xterm', ['-geometry', '100x30', '-e', 'bash', '--noprofile', '--rcfile', file('rc'), '-i'],
                       {cwd: work, env});
    const pidIn = async (name) => Number(await until(() => recorded(file(name))?.trim() || null, 20000)) || null;
    const shellPid = await until(() => childrenOf(term.pid)[0] ?? null, 20000);
    const agentPid = await pidIn('agent.pid');  // Claude Code's own process (its launcher exec's node)
    const sleepPid = c.sleep ? await pidIn('sleep.pid') : null;
    if (!check(`claude, ${c.name}: Claude Code runs in the xterm`, shellPid && agentPid && (!c.sleep || sleepPid),
               `shell ${shellPid} agent ${agentPid} sleep ${sleepPid}`))
      continue;
    const card = await until(async () => {
      const sessions = (await ctx.harness.call('list_sessions', {})).ok || [];
      // The card its hooks reported (the process scan's card for it gives way to that one).
      return sessions.find((s) => !s.id.startsWith('claude-live:') && (s.pidChain || []).includes(agentPid)) ?? null;
    }, 60000, 500);
    if (!check(`claude, ${c.name}: its card is shown`, card)) continue;
    await sleep(1000);
    const dismissed = await ctx.harness.call('dismiss_session', {sessionId: card.id});
    check(`claude, ${c.name}: End succeeds`, 'ok' in dismissed, JSON.stringify(dismissed));
    check(`claude, ${c.name}: Claude Code has ended`, await until(() => !alive(agentPid), 8000));
    await sleep(1000);
    if (c.tabStays) {
      check(`claude, ${c.name}: the xterm and its shell stay`, alive(term.pid) && alive(shellPid));
    } else {
      check(`claude, ${c.name}: its tab closes`, await until(() => !alive(term.pid), 8000));
    }
    if (sleepPid) check(`claude, ${c.name}: the user's sleep stays`, alive(sleepPid));
    if (sleepPid) try { process.kill(sleepPid, 'SIGKILL'); } catch { /* gone */ }
  }
}

async function startXvfb(ctx) {
  const fdFile = path.join(ctx.root, 'display');
  const out = fs.openSync(fdFile, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
                     {stdio: ['ignore', 'ignore', 'ignore', out], detached: true});
  cleanups.push(() => { try { process.kill(-xvfb.pid, 'SIGKILL'); } catch { /* gone */ } });
  const number = await until(() => fs.readFileSync(fdFile, 'utf8').trim(), 10000);
  return number ? `:${number}` : null;
}

async function main() {
  if (!process.env.DISPLAY) skip('no display (run through with-desktop.sh)');
  const needs = {resumed: ['xterm', 'xdotool'], display: ['xterm', 'xdotool', 'Xvfb'],
                 'gnome-terminal': ['gnome-terminal', 'xdotool', 'gdbus'],
                 'gnome-terminal-tabs': ['gnome-terminal', 'xdotool', 'xterm', 'xprop', 'gdbus'], 'xfce4-terminal': ['xfce4-terminal', 'xdotool'],
                 tmux: ['tmux', 'xterm', 'xdotool'], codex: ['xterm', 'xdotool', 'unshare', 'ip'],
                 'claude-background': ['xterm', 'bash', 'unshare', 'ip'],
                 inherited: ['kitty', 'tmux', 'xterm', 'xdotool', 'setsid'], 'no-terminal': ['unshare']}[args.scenario];
  if (!needs) throw new Error(`unknown scenario ${args.scenario}`);
  for (const program of needs) if (!have(program)) skip(`${program} is not installed`);
  if (args.scenario === 'no-terminal' && !process.env.MEWLARK_E2E_PIDNS) {
    // The run becomes pid 1 of a pid namespace, with its own /proc, so that what it starts is a
    // child of pid 1 as a service manager is.
    const probe = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true'], {encoding: 'utf8'});
    if (probe.error || probe.status !== 0) skip(`cannot create a pid namespace: ${probe.error?.message || probe.stderr.trim()}`);
    const result = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', process.execPath, ...process.argv.slice(1)],
                             {stdio: 'inherit', env: {...process.env, MEWLARK_E2E_PIDNS: '1'}});
    process.exit(result.status ?? 1);
  }
  if (args.scenario === 'codex' || args.scenario === 'claude-background') {
    if (!args.register) throw new Error('missing --register');
    // The agent talks to a loopback mock only: the run lives in a network namespace of its own.
    enterNetworkNamespace();
  }

  const root = fs.mkdtempSync(path.join(os.tmpdir(), `mewlark-e2e-terminals-${args.scenario}-`));
  for (const dir of ['home', 'local', 'tmp']) fs.mkdirSync(path.join(root, dir));
  const env = {
    PATH: process.env.PATH, HOME: path.join(root, 'home'), USERPROFILE: path.join(root, 'home'),
    LOCALAPPDATA: path.join(root, 'local'), TMPDIR: path.join(root, 'tmp'), USER: 'tester', USERNAME: 'tester',
    LANG: 'C.UTF-8', DISPLAY: process.env.DISPLAY, MEWLARK_CONSOLE_MIRROR: '0',
  };
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  const ctx = {root, env, relay: path.resolve(args.relay), harness: null, mock: null};
  try {
    if (args.scenario === 'codex') ctx.mock = await startMock('codex', () => 'true', {codexTools: false});
    if (args.scenario === 'claude-background') ctx.mock = await startMock('claude', () => 'touch marker');
    ctx.harness = new Harness(args.harness, env, path.join(root, 'harness.err'));
    if (!check('the harness serves the pipe', await until(() => ctx.harness.find((l) => l.ready === true), 20000))) return;
    const scenarios = {resumed, display: otherDisplay, tmux: tmuxScenario, codex: codexScenario, inherited,
                       'claude-background': claudeBackground,
                       'no-terminal': noTerminal,
                       'gnome-terminal': (c) => manyWindows(c, 'gnome-terminal'),
                       'gnome-terminal-tabs': gnomeTerminalTabs,
                       'xfce4-terminal': (c) => manyWindows(c, 'xfce4-terminal')};
    await scenarios[args.scenario](ctx);
  } finally {
    await endAll();
    if (ctx.harness) await ctx.harness.stop();
    if (ctx.mock) await ctx.mock.close();
    reportRun(root);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
