#!/usr/bin/env node
// End to end with the real agent TUIs, run in tmux (no display needed) against loopback mocks of
// their model APIs, our hooks registered and the application core (mewlark-harness) serving the
// pipe and scanning the profile's transcripts, as the bar sees a session:
//   - Claude Code or Gemini CLI started and nothing typed: the card is idle, not running; a prompt
//     makes it run;
//   - Claude Code: a prompt whose shell call asks for permission in the bar, then Esc in the
//     terminal: Claude Code stops the turn (and the hook that waited), and within one transcript
//     pass the card is idle, titled with the prompt, not with Claude Code's interrupt note.
//
//   node agent_turns.mjs --agent claude|gemini --harness PATH --relay PATH --register PATH
//
// Lives in its own network namespace (unshare -n: loopback only); exit 77 (skipped) without one
// or without tmux.

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

import {startMock} from './mocks.mjs';
import {Harness, quote} from './session_run.mjs';
import {API_KEY, check, enterNetworkNamespace, reportRun, runProfile, seedClaudeProfile, skip, sleep, until,
        writeGeminiSettings} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROMPT = 'Create the marker file with the shell, please.';
// One transcript pass (every 5 s) and the time it takes, on a busy machine.
const ONE_PASS_MS = 9000;

function readArgs() {
  const names = ['agent', 'harness', 'relay', 'register'];
  const {values} = parseArgs({options: Object.fromEntries(names.map((name) => [name, {type: 'string'}]))});
  for (const name of names) if (!values[name]) throw new Error(`missing --${name}`);
  return values;
}

// Claude Code in a tmux session of its own server.
class Tui {
  constructor(root, env, work, argv) {
    this.socket = path.join(root, 'tmux.sock');
    this.env = env;
    const command = ['env', '-i', ...Object.entries(env).map(([k, v]) => `${k}=${v}`), ...argv].map(quote).join(' ');
    this.run('new-session', '-d', '-x', '140', '-y', '40', '-c', work, command);
  }
  run(...args) { return spawnSync('tmux', ['-S', this.socket, ...args], {encoding: 'utf8', env: this.env}); }
  type(text) { this.run('send-keys', '-l', text); }
  key(name) { this.run('send-keys', name); }
  screen() { return this.run('capture-pane', '-p').stdout || ''; }
  stop() { this.run('kill-server'); }
}

// The session as the bar holds it now.
async function card(harness, id) { return harness.session(id); }

// How each agent's TUI is started against its mock, with its profile prepared.
const agents = {
  claude: {
    bin: 'claude',
    // In the default mode the shell call needs permission: our PreToolUse hook asks the bar.
    argv: ['--permission-mode', 'default'],
    prepare: (home, work) => seedClaudeProfile(home, work),
    env: (port) => ({ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`, ANTHROPIC_API_KEY: API_KEY,
                     CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
                     DISABLE_ERROR_REPORTING: '1'}),
  },
  gemini: {
    bin: 'gemini',
    argv: [],
    prepare: (home) => writeGeminiSettings(home),
    env: (port) => ({GOOGLE_GEMINI_BASE_URL: `http://127.0.0.1:${port}`, GEMINI_API_KEY: 'dummy',
                     GEMINI_CLI_TRUST_WORKSPACE: 'true', GEMINI_CLI_NO_RELAUNCH: 'true'}),
  },
};

// Esc while the bar asks for permission: the turn ends within one transcript pass.
async function interruptedTurn(harness, tui, id, {home, marker}) {
  const asked = await until(() => harness.find((l) => l.event === 'mewlark:permission-request'), 60000);
  if (!check('the permission request reaches the bar', asked, tui.screen())) return;
  const running = await card(harness, id);
  check('the card waits for the answer', running?.status === 'awaiting', JSON.stringify(running));

  // The user answers in the terminal instead: Esc stops the turn.
  tui.key('Escape');
  const transcriptDir = path.join(home, '.claude', 'projects');
  const note = await until(() => {
    const files = fs.existsSync(transcriptDir) ? fs.readdirSync(transcriptDir, {recursive: true}) : [];
    const file = files.map(String).find((name) => name.endsWith(`${id}.jsonl`));
    const text = file ? fs.readFileSync(path.join(transcriptDir, file), 'utf8') : '';
    return text.includes('[Request interrupted by user') ? text : null;
  }, 20000);
  check('Claude Code writes its interrupt note to the transcript', note, tui.screen());
  const stopped = Date.now();
  const idle = await until(async () => {
    const s = await card(harness, id);
    return s?.status === 'idle' ? s : null;
  }, ONE_PASS_MS, 250);
  const after = idle || await card(harness, id);
  check('the interrupted turn is idle within one transcript pass', idle, `${Date.now() - stopped} ms: ${JSON.stringify(after)}`);
  check('the card keeps the prompt as its title and "you said"',
        after?.title === PROMPT && after?.youSay === PROMPT, JSON.stringify(after));
  check('the tool did not run', !fs.existsSync(marker));
  // And it stays so at the next pass.
  await sleep(ONE_PASS_MS);
  const later = await card(harness, id);
  check('the card is still idle a pass later', later?.status === 'idle' && later?.title === PROMPT, JSON.stringify(later));
}

async function main() {
  const args = readArgs();
  const spec = agents[args.agent];
  if (!spec) throw new Error(`unknown agent ${args.agent}`);
  if (spawnSync('sh', ['-c', 'command -v tmux'], {encoding: 'utf8'}).status !== 0) skip('tmux is not installed');
  enterNetworkNamespace();
  const program = path.join(here, 'node_modules', '.bin', spec.bin);
  if (!fs.existsSync(program)) throw new Error('the agent CLIs are not installed: run scripts/install-deps (npm ci in tests/agents)');

  const {root, home, baseEnv} = runProfile(`${args.agent}-turns`);
  const work = path.join(root, 'work');
  fs.mkdirSync(work);
  const marker = path.join(work, 'marker.txt');
  const mock = await startMock(args.agent, () => `touch '${marker}'`);
  let harness = null;
  let tui = null;
  try {
    spec.prepare(home, work);
    const registered = spawnSync(args.register, [args.agent, path.resolve(args.relay)], {env: baseEnv, encoding: 'utf8'});
    if (!check('our hooks are registered', registered.status === 0, registered.stderr)) return;
    harness = new Harness(args.harness, baseEnv, path.join(root, 'harness.err'));
    if (!check('the harness serves the pipe', await until(() => harness.find((l) => l.ready === true), 20000))) return;

    tui = new Tui(root, {...baseEnv, TERM: 'xterm-256color', ...spec.env(mock.port)}, work, [program, ...spec.argv]);
    // The hook's session (the live scanner may show the process first, under a placeholder id).
    const started = await until(async () => (await harness.call('list_sessions', {})).ok
      ?.find((s) => !s.id.startsWith('claude-live:')), 60000);
    if (!check('the new session reaches the bar', started, tui.screen())) return;
    const id = started.id;
    // Nothing typed, and a transcript pass later still nothing: idle.
    await sleep(ONE_PASS_MS);
    const waiting = await card(harness, id);
    check('a session started and given no prompt is idle', waiting?.status === 'idle', JSON.stringify(waiting));

    tui.type(PROMPT);
    await sleep(300);
    tui.key('Enter');
    const prompted = await until(async () => {
      const s = await card(harness, id);
      return s?.youSay === PROMPT ? s : null;
    }, 60000, 250);
    check('a prompt makes it run', prompted && ['active', 'awaiting'].includes(prompted.status) &&
          prompted.lastRunningEventAt > 0, JSON.stringify(prompted));
    if (args.agent === 'claude') await interruptedTurn(harness, tui, id, {home, marker});
  } finally {
    tui?.stop();
    if (harness) await harness.stop();
    await mock.close();
    reportRun(root);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
