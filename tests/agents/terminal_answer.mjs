#!/usr/bin/env node
// End to end: a question answered through the agent's terminal by the application core
// (mewlark-harness, the application's own composition), with the answer the bar's question panel
// sends for a click on the second option: answer_question_in_terminal. The terminal is a real
// xterm on the test's display, reached through the session the real relay reported from inside it.
//
//   --agent recorder  the xterm runs a stand-in agent that runs the relay once, then records the
//                     first byte it receives:
//                     it must be the digit "2" (Ctrl+2 would arrive as NUL).
//   --agent claude    the real Claude Code TUI runs in the xterm against the loopback mock of its
//                     model API, whose first answer is an AskUserQuestion call. No PermissionRequest
//                     hook is registered, so no hook twin can carry the answer: the question comes
//                     with the terminal transport, and the tool result Claude Code hands to the
//                     model next must carry the chosen option.
//
//   node terminal_answer.mjs --agent recorder|claude --harness PATH --relay PATH --register PATH
//
// Needs a display (run through with-desktop.sh); the Claude run also a network namespace
// (unshare -n: loopback only). Exit 77 (skipped) without them.

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

import {startMock} from './mocks.mjs';
import {API_KEY, check, enterNetworkNamespace, reportRun, seedClaudeProfile, sessionsOf, skip, sleep, until} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROMPT = 'Ask me which colour to use.';
const OPTIONS = ['Red', 'Blue', 'Green'];
const CHOICE = 1;  // Blue
const QUESTION = {
  questions: [{question: 'Which colour should the banner use?', header: 'Colour', multiSelect: false,
               options: OPTIONS.map((label) => ({label, description: `The banner in ${label.toLowerCase()}`}))}],
};

function readArgs() {
  const names = ['agent', 'harness', 'relay', 'register'];
  const {values} = parseArgs({options: Object.fromEntries(names.map((name) => [name, {type: 'string'}]))});
  for (const name of names) if (!values[name]) throw new Error(`missing --${name}`);
  return values;
}

function preconditions(agent) {
  if (!process.env.DISPLAY) skip('no display (run through with-desktop.sh)');
  if (spawnSync('sh', ['-c', 'command -v xterm'], {encoding: 'utf8'}).status !== 0) skip('xterm is not installed');
  if (agent === 'claude') enterNetworkNamespace();
}

class Harness {
  constructor(program, env, logFile) {
    this.lines = [];
    this.child = spawn(program, [], {env, stdio: ['pipe', 'pipe', fs.openSync(logFile, 'w')]});
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({input: this.child.stdout}).on('line', (text) => {
      try { this.lines.push(JSON.parse(text)); } catch { this.lines.push({unparsed: text}); }
    });
  }
  send(line) { this.child.stdin.write(JSON.stringify(line) + '\n'); }
  find(match, from = 0) { return this.lines.slice(from).find(match); }
  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
}

// Our registration, less the PermissionRequest hook: without it no hook twin of the question
// comes, and the terminal is the only way the answer can reach Claude Code.
function registerWithoutTwin(register, relay, env, home) {
  const run = spawnSync(register, ['claude', relay], {env, encoding: 'utf8'});
  if (!check('claude: our hooks are registered', run.status === 0, run.stderr)) return false;
  const file = path.join(home, '.claude', 'settings.json');
  const settings = JSON.parse(fs.readFileSync(file, 'utf8'));
  const ours = Object.keys(settings.hooks || {});
  delete settings.hooks.PermissionRequest;
  writeJson(file, settings);
  return check('claude: PreToolUse is registered and PermissionRequest left out',
               ours.includes('PreToolUse') && ours.includes('PermissionRequest'), `events ${ours.join(',')}`);
}

function toolResults(mock) {
  return mock.requests.flatMap((r) => r.body?.messages || [])
    .flatMap((m) => (Array.isArray(m?.content) ? m.content : []))
    .filter((block) => block?.type === 'tool_result' && block.tool_use_id === 'toolu_mock_1')
    .map((block) => JSON.stringify(block.content));
}

const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// The bar's terminal answer for a click on option CHOICE; the command's reply line.
async function answerInTerminal(harness, sessionId, id) {
  harness.send({id, window: 'main', command: 'answer_question_in_terminal',
                args: {sessionId, choiceIndex: CHOICE, optionCount: OPTIONS.length, freeform: null}});
  const reply = await until(() => harness.find((l) => l.id === id), 15000);
  check(`answer ${id}: the terminal answer is sent`, reply && 'ok' in reply, JSON.stringify(reply));
}

async function recorderRun({root, work, baseEnv, relay, harness, startXterm}) {
  const sessionId = 'terminal-answer-recorder';
  const event = path.join(root, 'event.json');
  fs.writeFileSync(event, JSON.stringify({hook_event_name: 'UserPromptSubmit', session_id: sessionId,
                                          prompt: 'which colour?', cwd: work}));
  const out = path.join(root, 'received');
  // The relay reports the session from inside the terminal; then the first byte typed is kept.
  // The stand-in agent is a program of its own (not a shell), in front of its terminal as an
  // agent is: an answer is typed only while the session's agent is the one in front.
  const standIn = [
    'import os, subprocess, sys, tty',
    'relay, event, out = sys.argv[1:4]',
    'with open(event) as payload: subprocess.run([relay], stdin=payload)',
    'tty.setraw(0)',
    'byte = os.read(0, 1)',
    "with open(out + '.part', 'w') as kept: kept.write(''.join(' %02x' % b for b in byte) + '\\n')",
    "os.rename(out + '.part', out)",
  ].join('\n');
  startXterm(['python3', '-c', standIn, relay, event, out], baseEnv);
  const shown = await until(() => harness.find((l) => l.event === 'mewlark:sessions' &&
                                                      sessionsOf(l.payload).some((s) => s?.id === sessionId)), 30000);
  if (!check('the session reported from the xterm is in the store', shown)) return;
  await sleep(500);  // the stand-in sets raw mode
  await answerInTerminal(harness, sessionId, 1);
  const received = await until(() => fs.existsSync(out) && fs.readFileSync(out, 'utf8'), 10000);
  check('the program in the terminal receives the digit 2', received === ' 32\n',
        `received ${JSON.stringify(received)} (" 00" is NUL, what Ctrl+2 gives)`);
}

async function claudeRun({root, work, home, baseEnv, harness, startXterm}) {
  const claude = path.join(here, 'node_modules', '.bin', 'claude');
  if (!fs.existsSync(claude)) throw new Error('Claude Code is not installed: run scripts/install-deps (npm ci in tests/agents)');
  const mock = await startMock('claude', () => 'true', {claudeTool: {name: 'AskUserQuestion', input: QUESTION}});
  try {
    seedClaudeProfile(home, work);
    startXterm([claude, PROMPT], {
      ...baseEnv, ANTHROPIC_BASE_URL: `http://127.0.0.1:${mock.port}`, ANTHROPIC_API_KEY: API_KEY,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
      DISABLE_ERROR_REPORTING: '1',
    });
    const question = await until(() => harness.find((l) => l.event === 'mewlark:question-request'), 90000);
    if (!check('the question reaches the bar with the terminal transport',
               question?.payload?.answer_transport === 'terminal', JSON.stringify(question?.payload || null).slice(0, 400)))
      return;
    // Claude Code draws its dialog a moment after the hook has let the tool run; a user whose
    // click came too early clicks again while the question stays in the bar.
    for (let attempt = 1; attempt <= 3 && !toolResults(mock).length; ++attempt) {
      await sleep(2500);
      await answerInTerminal(harness, question.payload.session_id, attempt);
      await until(() => toolResults(mock).length > 0, 8000);
    }
    const results = toolResults(mock);
    console.log(`     tool result: ${results.join(' | ').slice(0, 400)}`);
    const others = OPTIONS.filter((_, i) => i !== CHOICE);
    check('the tool result the model gets next carries the chosen option',
          results.some((text) => text.includes(OPTIONS[CHOICE])) &&
          !results.some((text) => others.some((other) => text.includes(`"${other}"`))),
          `tool results: ${results.join(' | ').slice(0, 600)}; model requests: ${mock.requests.length}`);
  } finally {
    await mock.close();
  }
}

// Ends the program in the terminal (it leads a process group of its own), waiting until it is
// gone so that nothing writes into the run folder any more, then the terminal.
async function closeXterm(xterm, exited) {
  const children = spawnSync('pgrep', ['-P', String(xterm.pid)], {encoding: 'utf8'}).stdout.split(/\s+/).filter(Boolean);
  const signal = (name) => children.forEach((pid) => { try { process.kill(-Number(pid), name); } catch { /* gone */ } });
  const gone = () => children.every((pid) => !fs.existsSync(`/proc/${pid}`));
  signal('SIGTERM');
  if (!await until(gone, 10000)) {
    signal('SIGKILL');
    await until(gone, 5000);
  }
  xterm.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
}

async function main() {
  const args = readArgs();
  const run = {recorder: recorderRun, claude: claudeRun}[args.agent];
  if (!run) throw new Error(`unknown agent ${args.agent}`);
  preconditions(args.agent);

  const root = fs.mkdtempSync(path.join(os.tmpdir(), `mewlark-e2e-terminal-answer-${args.agent}-`));
  const home = path.join(root, 'home');
  const work = path.join(root, 'work');
  for (const dir of [home, work, path.join(root, 'tmp'), path.join(root, 'local')]) fs.mkdirSync(dir, {recursive: true});
  const baseEnv = {
    PATH: process.env.PATH, HOME: home, USERPROFILE: home, LOCALAPPDATA: path.join(root, 'local'),
    TMPDIR: path.join(root, 'tmp'), USER: 'tester', USERNAME: 'tester', LANG: 'C.UTF-8',
    DISPLAY: process.env.DISPLAY, MEWLARK_CONSOLE_MIRROR: '0',
  };
  const relay = path.resolve(args.relay);
  let xterm = null;
  let xtermExited = null;
  let harness = null;
  const startXterm = (argv, env) => {
    xterm = spawn('xterm', ['-geometry', '120x40', '-l', '-lf', path.join(root, 'xterm.log'), '-e', ...argv],
                  {cwd: work, env, stdio: 'ignore'});
    xtermExited = new Promise((resolve) => xterm.on('exit', resolve));
  };
  try {
    if (args.agent === 'claude' && !registerWithoutTwin(args.register, relay, baseEnv, home)) return;
    harness = new Harness(args.harness, baseEnv, path.join(root, 'harness.err'));
    if (!check('the harness serves the pipe', await until(() => harness.find((l) => l.ready === true), 20000))) return;
    await run({root, work, home, baseEnv, relay, harness, startXterm});
  } finally {
    if (xterm && xterm.exitCode === null) await closeXterm(xterm, xtermExited);
    if (harness) await harness.stop();
    reportRun(root);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
