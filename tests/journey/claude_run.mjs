#!/usr/bin/env node
// One headless run of the pinned Claude Code (tests/agents/node_modules) against the loopback mock
// of its model API, whose answer is a shell tool call running `--command`. Claude Code starts the
// hooks it finds in $HOME/.claude/settings.json, exactly as in a user's terminal; nothing here names
// a relay. Meant to run inside a network namespace of its own (the journey starts it with
// `unshare -n`): it brings loopback up and the mock listens there.
//
//   node claude_run.mjs --prompt TEXT --command CMD --cwd DIR --log FILE [--timeout S] [--delay MS]
//
// Prints one JSON line when Claude Code has exited: {exit, signal, mockRequests, tail}.

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {startMock} from '../agents/mocks.mjs';

const agents = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'agents');

function parseArgs(argv) {
  const args = {timeout: '120', delay: '0'};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error(`unexpected argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of ['prompt', 'command', 'cwd', 'log'])
    if (!args[key]) throw new Error(`missing --${key}`);
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const up = spawnSync('ip', ['link', 'set', 'lo', 'up'], {encoding: 'utf8'});
  if (up.status !== 0) throw new Error(`cannot bring loopback up: ${up.stderr}`);
  const claude = path.join(agents, 'node_modules', '.bin', 'claude');
  if (!fs.existsSync(claude)) throw new Error('Claude Code is not installed: run scripts/install-deps (npm ci in tests/agents)');

  const mock = await startMock('claude', () => args.command, {answerDelayMs: Number(args.delay)});
  const env = {
    ...process.env, TERM: 'dumb', NO_COLOR: '1',
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${mock.port}`, ANTHROPIC_API_KEY: 'dummy',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
    DISABLE_ERROR_REPORTING: '1',
  };
  const out = fs.openSync(args.log, 'w');
  const child = spawn('timeout', ['-k', '5', args.timeout, claude, '-p', args.prompt, '--max-turns', '4'],
                      {cwd: args.cwd, env, stdio: ['ignore', out, out]});
  // `timeout` keeps Claude Code in a process group of its own: pass a stop on to it.
  process.on('SIGTERM', () => child.kill('SIGTERM'));
  const [exit, signal] = await new Promise((resolve) => child.on('exit', (code, sig) => resolve([code, sig])));
  fs.closeSync(out);
  await mock.close();
  const tail = fs.readFileSync(args.log, 'utf8').split('\n').slice(-15).join('\n');
  console.log(JSON.stringify({exit, signal, mockRequests: mock.requests.map((r) => `${r.method} ${r.url}`), tail}));
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
