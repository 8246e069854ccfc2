// What the end-to-end scripts share: checks that print as they go, waiting, skipping, and the
// network namespace an agent run lives in (loopback only).

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

export const results = [];
export function check(name, ok, detail = '') {
  results.push({name, ok: Boolean(ok)});
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${!ok && detail ? `\n     ${detail}` : ''}`);
  return Boolean(ok);
}

// The sessions of one "mewlark:sessions" line of the harness: a window gets the whole list once,
// then only the sessions that changed since.
export function sessionsOf(payload) {
  return Array.isArray(payload) ? payload : payload?.changed || [];
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The first truthy value of `condition` (which may be asynchronous), or null after `ms`.
export async function until(condition, ms, interval = 200) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(interval);
  }
}

// The unshare options that give a run its own processes too, where the machine allows: the core's
// scanners would otherwise take the agents of other tests running beside it for sessions. The shell
// first in the namespace reaps what is left to it. Nothing where the run already has its own.
export function ownProcessesOptions() {
  if (process.env.MEWLARK_OWN_PROCESSES) return [];
  const own = ['--pid', '--fork', '--mount-proc', '--kill-child'];
  return spawnSync('unshare', ['-n', ...own, 'true']).status === 0 ? [...own, 'sh', '-c', '"$@"; exit $?', 'sh'] : [];
}

// Runs this script again inside a network namespace of its own (skipped where none can be made)
// and exits with its status; inside it, brings the loopback up and returns.
export function enterNetworkNamespace() {
  if (!process.env.MEWLARK_E2E_NETNS) {
    const probe = spawnSync('unshare', ['-n', 'true'], {encoding: 'utf8'});
    if (probe.error || probe.status !== 0)
      skip(`cannot create a network namespace: ${probe.error?.message || probe.stderr.trim()}`);
    const result = spawnSync('unshare', ['-n', ...ownProcessesOptions(), process.execPath, ...process.argv.slice(1)],
                             {stdio: 'inherit', env: {...process.env, MEWLARK_E2E_NETNS: '1', MEWLARK_OWN_PROCESSES: '1'}});
    process.exit(result.status ?? 1);
  }
  const up = spawnSync('ip', ['link', 'set', 'lo', 'up'], {encoding: 'utf8'});
  if (up.status !== 0) throw new Error(`cannot bring loopback up: ${up.stderr}`);
}

// The run's last lines: where its folder is (removed when everything passed, unless
// MEWLARK_E2E_KEEP is set) and the count of passed and failed checks; fails a run without checks.
export function reportRun(root) {
  const failed = results.filter((r) => !r.ok).length;
  console.log(`run folder: ${root}`);
  console.log(`${results.length - failed} passed, ${failed} failed`);
  // An agent's own late writes into the folder (Gemini CLI's tmp files) may race the removal.
  if (!failed && !process.env.MEWLARK_E2E_KEEP) fs.rmSync(root, {recursive: true, force: true, maxRetries: 10, retryDelay: 100});
  process.exitCode = failed || !results.length ? 1 : 0;
}

// The key's last 20 characters are what Claude Code remembers as approved.
export const API_KEY = 'sk-ant-mewlark-e2e-0000000000000000000000';

// A profile that has been through Claude Code's first-run questions: onboarding done, the key
// approved, the work folder trusted.
export function seedClaudeProfile(home, work) {
  fs.mkdirSync(home, {recursive: true});
  fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({
    hasCompletedOnboarding: true, lastOnboardingVersion: '2.1.346', theme: 'dark', numStartups: 1,
    customApiKeyResponses: {approved: [API_KEY.slice(-20)], rejected: []},
    projects: {[work]: {hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true, allowedTools: []}},
  }, null, 2));
}

// A throwaway run folder under the system's temporary folder: a home (also the Windows-style
// profile), a data folder and a TMPDIR, and the environment every agent run starts from.
export function runProfile(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `mewlark-e2e-${name}-`));
  const home = path.join(root, 'home');
  for (const dir of [home, path.join(root, 'tmp'), path.join(root, 'local')]) fs.mkdirSync(dir, {recursive: true});
  const baseEnv = {
    PATH: process.env.PATH, HOME: home, USERPROFILE: home, LOCALAPPDATA: path.join(root, 'local'),
    TMPDIR: path.join(root, 'tmp'), USER: 'tester', USERNAME: 'tester', LANG: 'C.UTF-8', MEWLARK_CONSOLE_MIRROR: '0',
  };
  return {root, home, baseEnv};
}

// Gemini CLI's settings for a run against the mock: key authentication, nothing sent anywhere,
// no update checks.
export function writeGeminiSettings(home) {
  fs.mkdirSync(path.join(home, '.gemini'), {recursive: true});
  fs.writeFileSync(path.join(home, '.gemini', 'settings.json'), JSON.stringify({
    security: {auth: {selectedType: 'gemini-api-key'}}, telemetry: {enabled: false},
    privacy: {usageStatisticsEnabled: false}, general: {enableAutoUpdate: false, enableAutoUpdateNotification: false},
  }, null, 2));
}
