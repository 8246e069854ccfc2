// What the end-to-end runs of sessions in real terminals share: the application core
// (mewlark-harness) driven over its standard input as the bar drives it, the stand-in agent that
// reports through the real relay from inside its terminal, the events it reports, and the programs
// a run started, each ended with its process group when the run ends.

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

import {sleep, until} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const CHOICE = 1;  // the second option: the digit "2" (hex 32)

export const alive = (pid) => fs.existsSync(`/proc/${pid}`) && !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
export const recorded = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null);
export const quote = (text) => `'${String(text).replaceAll("'", "'\\''")}'`;


export class Harness {
  constructor(program, env, logFile) {
    this.lines = [];
    this.next = 1;
    this.child = spawn(program, [], {env, stdio: ['pipe', 'pipe', fs.openSync(logFile, 'w')]});
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({input: this.child.stdout}).on('line', (text) => {
      try { this.lines.push(JSON.parse(text)); } catch { this.lines.push({unparsed: text}); }
    });
  }
  find(match) { return this.lines.find(match); }
  async call(command, commandArgs) {
    const id = this.next++;
    this.child.stdin.write(JSON.stringify({id, window: 'main', command, args: commandArgs}) + '\n');
    const reply = await until(() => this.find((l) => l.id === id), 30000);
    return reply ?? {err: 'no reply'};
  }
  async session(id) {
    const listed = await this.call('list_sessions', {});
    return (listed.ok || []).find((s) => s.id === id) ?? null;
  }
  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// What the scenario started, ended at its end: each program started here leads a process group
// of its own, which is ended by its id.
export const cleanups = [];
export function start(program, argv, options = {}) {
  const child = spawn(program, argv, {stdio: 'ignore', detached: true, ...options});
  cleanups.push(() => {
    if (child.pid > 1) try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  });
  return child;
}
export async function endAll() {
  for (const cleanup of cleanups.reverse()) cleanup();
  await sleep(200);
}

export function agentCommand(ctx, {event, events = event ? [event] : [], record, title, exit, detached}) {
  const argv = [path.join(here, 'stand_in_agent.mjs')];
  if (events.length) argv.push('--relay', ctx.relay);
  if (detached) argv.push('--detached');
  for (const file of events) argv.push('--event', file);
  if (record) argv.push('--record', record);
  if (title) argv.push('--title', title);
  if (exit) argv.push('--exit');
  return [process.execPath, ...argv];
}

// An event file of a prompt submitted in session `id`.
export function promptEvent(ctx, id) {
  const file = path.join(ctx.root, `${id}.json`);
  fs.writeFileSync(file, JSON.stringify({hook_event_name: 'UserPromptSubmit', session_id: id, prompt: 'which colour?',
                                         cwd: ctx.root}));
  return file;
}

// The agent's question in its own terminal (no hook carries the answer back): the bar answers
// through the terminal.
export function questionEvent(ctx, id) {
  const file = path.join(ctx.root, `${id}-question.json`);
  fs.writeFileSync(file, JSON.stringify({
    hook_event_name: 'PreToolUse', session_id: id, tool_name: 'AskUserQuestion', cwd: ctx.root,
    tool_input: {questions: [{question: 'Which colour?', header: 'Colour', multiSelect: false,
                              options: [{label: 'Red'}, {label: 'Blue'}, {label: 'Green'}]}]},
  }));
  return file;
}

export async function reported(ctx, id, predicate = () => true) {
  return until(async () => {
    const s = await ctx.harness.session(id);
    return s && predicate(s) ? s : null;
  }, 20000, 200);
}

export async function answer(ctx, id) {
  return ctx.harness.call('answer_question_in_terminal', {sessionId: id, choiceIndex: CHOICE, optionCount: 3, freeform: null});
}
