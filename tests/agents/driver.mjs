#!/usr/bin/env node
// End to end with a real agent CLI: the application core (mewlark-harness) serves the pipe, our
// hooks are registered in a throwaway profile, and the agent runs headless against a loopback mock
// of its model API whose answer is a shell tool call. The run checks that the session shows up
// with its prompt, that the permission request reaches the core, and that our answer decides.
//
//   node driver.mjs --agent claude|codex|gemini --harness PATH --relay PATH --register PATH
//
// With --scenario codex-trust (Codex only) it checks that a hook of the user's own that they
// trusted keeps running through our integration switched off and on again.
//
// With --scenario gemini-comments (Gemini CLI only) it checks that switching on says "ok" exactly
// for the settings files Gemini CLI can load: comments holding each kind of blank character.
//
// With --scenario relay-gone it checks instead what a user who removed the package sees: every
// integration switched on in the profile, then the relay and the status-line script gone; the
// agent's turn must go exactly as a turn with no hooks at all (no application runs).
//
// The whole run lives in its own network namespace (unshare -n: only loopback), so neither the
// agent nor anything it starts can reach another host. Exit 77 means "skipped" (no namespace).

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

import {startMock} from './mocks.mjs';
import {check, ownProcessesOptions, reportRun, runProfile, sessionsOf, writeGeminiSettings} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
const AGENT_TIMEOUT_S = Number(process.env.MEWLARK_E2E_AGENT_TIMEOUT || 150);

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error(`unexpected argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of ['agent', 'harness', 'relay', 'register'])
    if (!args[key]) throw new Error(`missing --${key}`);
  return args;
}

// ---- network namespace ----

function reexecInNamespace() {
  // Creating a network namespace needs root (or user namespaces); without it the run is skipped,
  // never let out onto the network.
  const probe = spawnSync('unshare', ['-n', 'true'], {encoding: 'utf8'});
  if (probe.error || probe.status !== 0) {
    console.log(`SKIP: cannot create a network namespace: ${probe.error?.message || probe.stderr.trim()}`);
    process.exit(SKIP);
  }
  const result = spawnSync('unshare', ['-n', ...ownProcessesOptions(), process.execPath, ...process.argv.slice(1)],
                           {stdio: 'inherit', env: {...process.env, MEWLARK_E2E_NETNS: '1', MEWLARK_OWN_PROCESSES: '1'}});
  process.exit(result.status ?? 1);
}

function bringLoopbackUp() {
  const up = spawnSync('ip', ['link', 'set', 'lo', 'up'], {encoding: 'utf8'});
  if (up.status !== 0) throw new Error(`cannot bring loopback up: ${up.stderr}`);
}

// ---- harness ----

class Harness {
  constructor(program, env, logFile, outFile) {
    this.lines = [];
    this.out = fs.openSync(outFile, 'w');
    this.waiters = [];
    this.child = spawn(program, [], {env, stdio: ['pipe', 'pipe', fs.openSync(logFile, 'w')]});
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({input: this.child.stdout}).on('line', (text) => {
      fs.writeSync(this.out, text + '\n');
      let line;
      try { line = JSON.parse(text); } catch { line = {unparsed: text}; }
      this.lines.push(line);
      for (const waiter of [...this.waiters]) waiter();
    });
  }
  send(command, args = {}, window = 'main') {
    this.child.stdin.write(JSON.stringify({window, command, args}) + '\n');
  }
  // Resolves to the first line from `from` on that satisfies `match`, or null after `ms`.
  wait(match, ms, from = 0) {
    return new Promise((resolve) => {
      const check = () => {
        const found = this.lines.slice(from).find(match);
        if (!found) return false;
        cleanup();
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => { cleanup(); resolve(null); }, ms);
      const cleanup = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      if (!check()) this.waiters.push(check);
    });
  }
  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// ---- agents ----

const PROMPT = 'Create the marker file with the shell, please.';

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, text);
}

const agents = {
  claude: {
    events: ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'Stop', 'SessionEnd'],
    tool: 'Bash',
    // In -p mode a command other than echo needs approval; our PreToolUse answer decides.
    decisions: ['deny', 'allow'],
    // Claude Code hands a blocking hook's standard error to the model as the reason for a block.
    denialReason: 'Denied in Mewlark',
    prepare() {},
    env: (port) => ({ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`, ANTHROPIC_API_KEY: 'dummy',
                     CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1',
                     DISABLE_AUTOUPDATER: '1', DISABLE_ERROR_REPORTING: '1'}),
    argv: () => ['claude', '-p', PROMPT, '--max-turns', '4'],
    // A turn whose shell call runs without asking anyone.
    plainArgv: () => ['claude', '-p', PROMPT, '--max-turns', '4', '--allowedTools', 'Bash'],
  },
  codex: {
    // No --dangerously-bypass-hook-trust anywhere: the hooks fire only if our trust state holds.
    events: ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'PermissionRequest', 'Stop'],
    tool: 'Bash',
    decisions: ['deny', 'allow'],
    // Our registration edits this file: the [features] table must gain `hooks = true` without a
    // second [features] header, and the trust tables must be accepted without a bypass flag.
    prepare(home, port) {
      writeFile(path.join(home, '.codex', 'config.toml'), [
        'model = "mock-model"',
        'model_provider = "mock"',
        'check_for_update_on_startup = false',
        '',
        '[model_providers.mock]',
        'name = "Mock"',
        `base_url = "http://127.0.0.1:${port}/v1"`,
        'wire_api = "responses"',
        'env_key = "MOCK_API_KEY"',
        'requires_openai_auth = false',
        '',
        '[analytics]',
        'enabled = false',
        '',
        '[feedback]',
        'enabled = false',
        '',
        '[otel]',
        'exporter = "none"',
        '',
        '[features]',
        'plugins = false',
        'remote_plugin = false',
        'plugin_sharing = false',
        'apps = false',
        'in_app_updates = false',
        'daemon_auto_start = false',
        '',
      ].join('\n'));
    },
    env: () => ({MOCK_API_KEY: 'dummy'}),
    // exec runs with approvals off unless a reviewer is named: --approve-for-me turns them on
    // (on-request), and the mock's escalated command then asks, which fires PermissionRequest
    // before the automatic reviewer is consulted.
    argv: () => ['codex', 'exec', '--skip-git-repo-check', '--approve-for-me', PROMPT],
    plainArgv: () => ['codex', 'exec', '--skip-git-repo-check', '--dangerously-bypass-approvals-and-sandbox', PROMPT],
    // codex exec lists every hook it runs, whatever the hook does; one that ended well reads
    // "hook: Stop Completed" (one that failed, "hook: Stop Failed").
    hookListing: /^hook: [A-Za-z]+( Completed)?$/,
  },
  gemini: {
    events: ['SessionStart', 'BeforeAgent', 'BeforeTool', 'AfterTool', 'AfterAgent', 'SessionEnd'],
    tool: 'run_shell_command',
    // Gemini's tool events are plain events for us; headless, the shell tool runs only in yolo.
    decisions: ['yolo'],
    prepare: (home) => writeGeminiSettings(home),
    env: (port) => ({GOOGLE_GEMINI_BASE_URL: `http://127.0.0.1:${port}`, GEMINI_API_KEY: 'dummy',
                     GEMINI_CLI_TRUST_WORKSPACE: 'true', GEMINI_CLI_NO_RELAUNCH: 'true'}),
    argv: () => ['gemini', '-p', PROMPT, '--approval-mode', 'yolo'],
    plainArgv: () => ['gemini', '-p', PROMPT, '--approval-mode', 'yolo'],
    // Gemini CLI's start-up profiler warns, only in some runs and with or without hooks, about a
    // phase it did not start, end or measure as it meant to: its own texts, never about a hook.
    ownLines: new RegExp('^\\[STARTUP\\] (' + [
      "Phase '[a-z_]+' was started but never ended\\. Skipping metrics\\.",
      "Cannot start phase '[a-z_]+': phase is already active\\. Call end\\(\\) before starting again\\.",
      "Cannot end phase '[a-z_]+': phase was already ended\\.",
      "Cannot measure phase '[a-z_]+': start mark 'startup:[a-z_]+:start' not found \\(likely cleared by reset\\)\\.",
    ].join('|') + ')$'),
  },
};

// A relay named like ours that keeps a copy of every payload, then hands it to the real relay:
// the copies show what the agent really sends.
function writeRecordingRelay(dir, realRelay, logDir) {
  const file = path.join(dir, 'mewlark-hook');
  writeFile(file, [
    '#!/bin/sh',
    `log='${logDir}'`,
    'stamp="$(date +%s%N)-$$"',
    'cat > "$log/$stamp.json"',
    'printf "%s\\n" "$*" > "$log/$stamp.args"',
    'printf "%s" "${CLAUDE_CODE_DISABLE_TERMINAL_TITLE-unset}" > "$log/$stamp.title"',
    `exec '${realRelay}' "$@" < "$log/$stamp.json"`,
    '',
  ].join('\n'));
  fs.chmodSync(file, 0o755);
  return file;
}

function readHookLog(logDir) {
  return fs.readdirSync(logDir).filter((name) => name.endsWith('.json')).sort().map((name) => {
    const text = fs.readFileSync(path.join(logDir, name), 'utf8');
    const args = fs.readFileSync(path.join(logDir, name.replace(/\.json$/, '.args')), 'utf8').trim();
    let payload = null;
    try { payload = JSON.parse(text); } catch { /* kept as null: reported below */ }
    const title = fs.readFileSync(path.join(logDir, name.replace(/\.json$/, '.title')), 'utf8');
    return {args, payload, text, title};
  });
}

// Runs the agent's command line; its standard error goes to `errFile` when one is given, else
// with its standard output to `logFile`.
function runAgent(argv, {cwd, env, logFile, errFile}) {
  const [bin, ...rest] = argv;
  const program = path.join(here, 'node_modules', '.bin', bin);
  const started = Date.now();
  return new Promise((resolve) => {
    const out = fs.openSync(logFile, 'w');
    const err = errFile ? fs.openSync(errFile, 'w') : out;
    const child = spawn('timeout', ['-k', '5', String(AGENT_TIMEOUT_S), program, ...rest],
                        {cwd, env, stdio: ['ignore', out, err]});
    child.on('exit', (code, signal) => {
      fs.closeSync(out);
      if (errFile) fs.closeSync(err);
      const stdout = fs.readFileSync(logFile, 'utf8');
      const stderr = errFile ? fs.readFileSync(errFile, 'utf8') : '';
      resolve({code, signal, ms: Date.now() - started, stdout, stderr, output: stdout + stderr});
    });
  });
}

// ---- checks ----

async function runOnce(agentName, spec, decision, ctx) {
  const {root, harness, baseEnv, mock, relayLog} = ctx;
  const work = path.join(root, `work-${decision}`);
  fs.mkdirSync(work, {recursive: true});
  const marker = path.join(work, 'marker.txt');
  mock.setCommand(`touch '${marker}'`);
  for (const name of fs.readdirSync(relayLog)) fs.rmSync(path.join(relayLog, name));
  const from = harness.lines.length;
  const mockFrom = mock.requests.length;

  // Answer every permission request of this run with the run's decision.
  const answered = [];
  let stop = false;
  const answering = (async () => {
    let seen = from;
    while (!stop) {
      const request = await harness.wait((line) => line.event === 'mewlark:permission-request', 500, seen);
      if (!request) continue;
      seen = harness.lines.indexOf(request) + 1;
      answered.push(request.payload);
      harness.send('respond_to_permission', {requestId: request.payload.request_id, allow: decision !== 'deny'});
    }
  })();

  const run = await runAgent(spec.argv(), {cwd: work, env: {...baseEnv, ...spec.env(mock.port)},
                                    logFile: path.join(root, `${agentName}-${decision}.out`)});
  stop = true;
  await answering;
  const label = `${agentName} ${decision}`;
  const hooks = readHookLog(relayLog);
  const events = hooks.map((h) => h.payload?.hook_event_name).filter(Boolean);
  const tail = run.output.split('\n').slice(-15).join('\n     ');

  check(`${label}: agent finished in time without error`, run.code === 0, `exit ${run.code} ${run.signal || ''}\n     ${tail}`);
  check(`${label}: no settings or configuration error`, !/(setting|config)[^\n]*(error|invalid)|(error|invalid)[^\n]*(setting|config)/i.test(run.output), tail);
  check(`${label}: the model mock was asked`, mock.requests.length > 0);
  const missing = spec.events.filter((name) => !events.includes(name));
  check(`${label}: the registered events fire`, missing.length === 0,
        `missing ${missing.join(',')}; got ${events.join(',')}; mock saw ${mock.requests.map((r) => `${r.method} ${r.url}`).join(', ')}`);
  if (agentName === 'claude') {
    // Registered with the title switch on (its default), Claude Code hands the variable to every hook.
    check(`${label}: the hooks run with Claude Code's own title switched off`,
          hooks.length > 0 && hooks.every((h) => h.title === '1'), hooks.map((h) => h.title).join(','));
  }
  check(`${label}: every hook payload is one JSON object`, hooks.every((h) => h.payload && typeof h.payload === 'object'),
        hooks.filter((h) => !h.payload).map((h) => h.text.slice(0, 200)).join(' | '));

  // The session ends with the run (SessionEnd removes it), so look for it in the updates the bar got.
  const sessionId = hooks.map((h) => h.payload?.session_id).find(Boolean);
  const shown = harness.lines.slice(from).filter((line) => line.event === 'mewlark:sessions')
                  .flatMap((line) => sessionsOf(line.payload))
                  .filter((s) => sessionId && (s?.id === sessionId || s?.id?.endsWith(`:${sessionId}`)));
  check(`${label}: the session appears with its prompt`, shown.some((s) => s.youSay === PROMPT),
        `session ${sessionId}: ${JSON.stringify(shown.at(-1) || null)}`.slice(0, 600));

  check(`${label}: the tool call shows on the card`, shown.some((s) => s.reply?.includes(spec.tool)),
        shown.map((s) => s.reply).join(' | '));
  if (decision !== 'yolo') {
    check(`${label}: the permission request reaches the bar`, answered.length > 0, `events: ${events.join(',')}`);
    // respond_to_permission is the only command of the run, so the first result line is its own.
    const answer = await harness.wait((line) => 'ok' in line || 'err' in line, 2000, from);
    check(`${label}: our answer is taken`, Boolean(answer && 'ok' in answer), JSON.stringify(answer));
  }
  const created = fs.existsSync(marker);
  check(`${label}: ${decision === 'deny' ? 'the tool is blocked' : 'the tool runs'}`, created === (decision !== 'deny'),
        `marker ${created ? 'exists' : 'missing'}; events: ${events.join(',')}\n     ${tail}`);
  if (decision === 'deny' && spec.denialReason) {
    // The model's next turn carries the tool result of the blocked call: our plain reason, never
    // the terminal's title sequence.
    const results = mock.requests.slice(mockFrom).flatMap((r) => r.body?.messages || [])
                      .flatMap((m) => (Array.isArray(m?.content) ? m.content : []))
                      .filter((block) => block?.type === 'tool_result').map((block) => JSON.stringify(block.content));
    check(`${label}: the model is told why`, results.some((text) => text.includes(spec.denialReason)) &&
          !results.some((text) => text.includes('\\u001b') || text.includes('[mk-')), results.join(' | ').slice(0, 600));
  }
  return {decision, events, hooks, answered, exit: run.code};
}

// ---- the relay removed ----

// An output line as two runs of the same turn can both print it: the run folder, ids and numbers
// (times, counts, ports) left out.
function comparable(line, root) {
  return line.replaceAll(root, '<run>').replace(/[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}/gi, '<id>')
    .replace(/\d+(\.\d+)?/g, '#').trim();
}

// One turn whose shell call runs without asking, in the same work folder each time.
async function plainTurn(label, spec, {root, baseEnv, mock}) {
  const work = path.join(root, 'work-plain');
  fs.mkdirSync(work, {recursive: true});
  const marker = path.join(work, 'marker.txt');
  fs.rmSync(marker, {force: true});
  mock.setCommand(`touch '${marker}'`);
  const run = await runAgent(spec.plainArgv(), {cwd: work, env: {...baseEnv, ...spec.env(mock.port)},
                                                logFile: path.join(root, `${label}.out`), errFile: path.join(root, `${label}.err`)});
  return {...run, toolRan: fs.existsSync(marker)};
}

// The package removed while every integration is on: the hook entries and the status line stay in
// the agents' settings, the relay and the status-line script are gone. The agent's turn must go
// as it goes with no hooks at all: the same answer and exit code, no line of ours or about a
// hook, no wait.
async function relayGoneRuns(agentName, spec, args, ctx) {
  const {root, baseEnv} = ctx;
  const plain = await plainTurn('no-hooks', spec, ctx);
  const label = `${agentName} without hooks`;
  check(`${label}: the turn runs its tool and ends`, plain.code === 0 && plain.toolRan,
        `exit ${plain.code}, tool ${plain.toolRan ? 'ran' : 'did not run'}\n     ${plain.output.slice(-800)}`);

  // Installed as the package installs it, then every integration switched on.
  const bin = path.join(root, 'opt', 'mewlark', 'bin');
  const helpers = path.join(root, 'opt', 'mewlark', 'share', 'mewlark', 'helpers');
  fs.mkdirSync(bin, {recursive: true});
  fs.mkdirSync(helpers, {recursive: true});
  const relay = path.join(bin, 'mewlark-hook');
  const script = path.join(helpers, 'mewlark-statusline.sh');
  fs.copyFileSync(path.resolve(args.relay), relay);
  fs.chmodSync(relay, 0o755);
  fs.copyFileSync(path.join(here, '..', '..', 'mewlark-agents', 'helpers', 'mewlark-statusline.sh'), script);
  const registered = spawnSync(args.register, ['all', relay, script], {env: baseEnv, encoding: 'utf8'});
  check(`${agentName}: every integration is switched on`, registered.status === 0, registered.stderr);
  const documents = ['.claude/settings.json', '.codex/hooks.json', '.cursor/hooks.json', '.gemini/settings.json']
    .map((name) => path.join(baseEnv.HOME, name));
  check(`${agentName}: the agents' settings name the relay`,
        documents.every((file) => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(relay)));

  // The package removed.
  fs.renameSync(relay, `${relay}.removed`);
  fs.renameSync(script, `${script}.removed`);
  const gone = await plainTurn('relay-gone', spec, ctx);
  const tag = `${agentName} with every integration on and the relay gone`;
  check(`${tag}: the tool runs and the exit code is the same`, gone.code === plain.code && gone.toolRan,
        `exit ${gone.code} (without hooks ${plain.code}), tool ${gone.toolRan ? 'ran' : 'did not run'}\n     ${gone.output.slice(-1500)}`);
  check(`${tag}: the same answer`, gone.stdout.trim() === plain.stdout.trim(),
        `answer ${JSON.stringify(gone.stdout.slice(-400))}, without hooks ${JSON.stringify(plain.stdout.slice(-400))}`);
  const known = new Set(plain.output.split('\n').map((line) => comparable(line, root)));
  const added = gone.output.split('\n').filter((line) => line.trim() && !known.has(comparable(line, root)) &&
                                                      !spec.hookListing?.test(line.trim()) &&
                                                      !spec.ownLines?.test(line.trim()));
  check(`${tag}: no line the turn without hooks does not print`, added.length === 0, added.join('\n     ').slice(0, 1500));
  // A hook that waits (for a time-out, or for an answer) would show here; both runs are one turn
  // against the same loopback mock, so the margin only absorbs a busy machine.
  check(`${tag}: nothing waits`, gone.ms <= 2 * plain.ms + 5000, `${gone.ms} ms, without hooks ${plain.ms} ms`);
}

// ---- Codex trust through off and on ----

// A hook of the user's own, trusted as Codex trusts a hook its user accepts, keeps running through
// our integration switched off and on again: Codex keys trust by position, and our group comes and
// goes before it, so its trust table must move with it (else Codex calls it modified and skips it).
async function codexTrustRuns(spec, args, ctx) {
  const {root, baseEnv, home} = ctx;
  const relay = path.resolve(args.relay);
  const register = (...argv) => spawnSync(args.register, argv, {env: baseEnv, encoding: 'utf8'});
  let step = register('codex', relay);
  check('codex: our hooks are registered', step.status === 0, step.stderr);
  const hooksFile = path.join(home, '.codex', 'hooks.json');
  const document = JSON.parse(fs.readFileSync(hooksFile, 'utf8'));
  const userMarker = path.join(root, 'user-hook-ran');
  document.hooks.PreToolUse.push({hooks: [{type: 'command', command: `touch '${userMarker}'`}]});
  fs.writeFileSync(hooksFile, JSON.stringify(document, null, 2));
  step = register('trust-codex', 'PreToolUse', String(document.hooks.PreToolUse.length - 1), '0');
  check('codex: the user trusts their own hook', step.status === 0, step.stderr);

  // A turn of Codex after which the user's hook must have run.
  const userHookRuns = async (turn, what) => {
    const run = await plainTurn(turn, spec, ctx);
    check(what, run.code === 0 && fs.existsSync(userMarker), `exit ${run.code}\n     ${run.output.slice(-1500)}`);
    fs.rmSync(userMarker, {force: true});
  };
  await userHookRuns('trusted', 'codex: the user\'s trusted hook runs beside ours');
  step = register('off-codex', relay);
  check('codex: our hooks are switched off', step.status === 0, step.stderr);
  await userHookRuns('off', 'codex: switched off, the user\'s hook still runs');
  step = register('codex', relay);
  check('codex: our hooks are switched on again', step.status === 0, step.stderr);
  await userHookRuns('off-on', 'codex: after off and on, the user\'s hook still runs');
}

// ---- Gemini CLI's settings with comments ----

// Gemini CLI blanks its settings' comments but keeps in them what JavaScript reads as white space
// or a line end, and then cannot load the file. For a comment holding each kind of blank
// character, switching on must succeed exactly when Gemini CLI loads the file (and Gemini CLI then
// loads the file we wrote, and switching off gives it back), or refuse and leave it as it was.
async function geminiCommentRuns(spec, args, ctx) {
  const {home} = ctx;
  const relay = path.resolve(args.relay);
  const register = (...argv) => spawnSync(args.register, argv, {env: ctx.baseEnv, encoding: 'utf8'});
  const settings = path.join(home, '.gemini', 'settings.json');
  const base = fs.readFileSync(settings, 'utf8');
  const cases = [['a tab', '\t', true], ['a lone carriage return', '\r', true], ['U+0085', '\u0085', true],
                 ['a vertical tab', '\v', false], ['a no-break space', '\u00a0', false], ['U+2028', '\u2028', false]];
  let turn = 0;
  const loads = async () => {
    const run = await plainTurn(`comment-${turn++}`, spec, ctx);
    return {ok: !/Please fix the configuration file/.test(run.output), output: run.output.slice(-600)};
  };
  for (const [name, character, readable] of cases) {
    const text = base.replace('{\n', `{\n  // mine:${character}end\n`);
    fs.writeFileSync(settings, text);
    const on = register('gemini', relay);
    const label = `gemini, a comment holding ${name}`;
    check(`${label}: switching on ${readable ? 'succeeds' : 'is refused in words'}`, (on.status === 0) === readable,
          on.stderr);
    if (on.status === 0) {
      const run = await loads();
      check(`${label}: Gemini CLI loads the file we wrote`, run.ok, run.output);
      const off = register('off-gemini', relay);
      check(`${label}: switching off gives the file back`, off.status === 0 && fs.readFileSync(settings, 'utf8') === text,
            off.stderr);
    } else {
      check(`${label}: the file is left as it was`, fs.readFileSync(settings, 'utf8') === text);
      const run = await loads();
      check(`${label}: Gemini CLI refuses the file itself`, !run.ok, run.output);
    }
  }
  fs.writeFileSync(settings, base);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (!process.env.MEWLARK_E2E_NETNS) return reexecInNamespace();
  bringLoopbackUp();

  const spec = agents[args.agent];
  if (!spec) throw new Error(`unknown agent ${args.agent}`);
  if (!fs.existsSync(path.join(here, 'node_modules', '.bin', spec.argv()[0])))
    throw new Error('the agent CLIs are not installed: run scripts/install-deps (npm ci in tests/agents)');

  const profile = runProfile(args.agent);
  const {root, home} = profile;
  const relayLog = path.join(root, 'relay-log');
  fs.mkdirSync(relayLog);
  const baseEnv = {...profile.baseEnv, TERM: 'dumb', NO_COLOR: '1', CI: '1'};

  let command = 'true';
  // The turns of the relay-gone runs use their tool without asking anyone.
  const mock = await startMock(args.agent, () => command, {codexEscalate: !['relay-gone', 'codex-trust'].includes(args.scenario)});
  mock.setCommand = (text) => { command = text; };
  spec.prepare(home, mock.port);

  if (args.scenario === 'codex-trust') {
    await codexTrustRuns(spec, args, {root, baseEnv, mock, home});
    await mock.close();
    return finish(root);
  }
  if (args.scenario === 'gemini-comments') {
    await geminiCommentRuns(spec, args, {root, baseEnv, mock, home});
    await mock.close();
    return finish(root);
  }
  if (args.scenario === 'relay-gone') {
    await relayGoneRuns(args.agent, spec, args, {root, baseEnv, mock});
    await mock.close();
    return finish(root);
  }

  const relay = writeRecordingRelay(path.join(root, 'relay'), path.resolve(args.relay), relayLog);
  // The user's own line under the feature's earlier name, switched off, in [features] (the last
  // table): our edit keeps it, and it does not keep our hooks from running (Codex reads `hooks`).
  if (args.agent === 'codex') fs.appendFileSync(path.join(home, '.codex', 'config.toml'), 'codex_hooks = false\n');
  const registered = spawnSync(args.register, [args.agent, relay], {env: baseEnv, encoding: 'utf8'});
  check(`${args.agent}: our hooks are registered`, registered.status === 0, registered.stderr);
  if (args.agent === 'codex') {
    // Our edit joins the existing [features] table instead of adding a second one (Codex would
    // refuse the file).
    const config = fs.readFileSync(path.join(home, '.codex', 'config.toml'), 'utf8');
    check('codex: config.toml keeps one [features] table with hooks on',
          config.match(/^\[features\]/gm)?.length === 1 && /^hooks = true$/m.test(config), config);
    check('codex: config.toml keeps the user\'s codex_hooks line', /^codex_hooks = false$/m.test(config), config);
  }

  const harness = new Harness(args.harness, baseEnv, path.join(root, 'harness.err'), path.join(root, 'harness.out'));
  const ready = await harness.wait((line) => line.ready === true, 20000);
  check(`${args.agent}: the harness serves the pipe`, Boolean(ready));

  const runs = [];
  if (ready && registered.status === 0) {
    for (const decision of spec.decisions)
      runs.push(await runOnce(args.agent, spec, decision, {root, harness, baseEnv, mock, relayLog}));
  }
  await harness.stop();
  await mock.close();

  // What the agent really sent, for comparison with what our normalisers expect.
  const report = {agent: args.agent, runs: runs.map((r) => ({...r, hooks: r.hooks.map((h) => ({args: h.args, payload: h.payload}))})),
                  mockRequests: mock.requests.map((r) => ({method: r.method, url: r.url}))};
  const reportFile = path.join(process.env.MEWLARK_E2E_REPORT_DIR || root, `${args.agent}-report.json`);
  fs.writeFileSync(reportFile, JSON.stringify(report, null, 2));
  console.log(`report: ${reportFile}`);
  finish(root);
}

// The counts, and the run folder removed when everything passed; ends the process (the harness's
// and the stand-in's handles may still be open).
function finish(root) {
  reportRun(root);
  process.exit(process.exitCode);
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
