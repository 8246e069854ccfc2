#!/usr/bin/env node
// A stand-in for an agent in a real terminal: it reports a hook event through the real relay (as
// an agent runs its hooks, so the relay is its child), may set its terminal's title as Claude Code
// does, records the first byte typed into its terminal, and runs until it is ended.
//
//   node stand_in_agent.mjs [--relay PATH --event FILE...] [--detached] [--record FILE] [--title TEXT] [--exit]
//
// --detached: run the relay as Claude Code runs its hooks: in a session of its own (setsid), with
// pipes for all three streams, so it has no terminal at all.
// --exit: leave once the event is reported (the agent has ended; its terminal stays with whatever
// started it).

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {parseArgs} from 'node:util';

const {values} = parseArgs({options: {relay: {type: 'string'}, event: {type: 'string', multiple: true},
                                      record: {type: 'string'}, title: {type: 'string'}, exit: {type: 'boolean'},
                                      detached: {type: 'boolean'}}});

// One relay run per event, in order, as an agent runs its hooks.
for (const event of values.relay ? values.event ?? [] : []) {
  const reported = values.detached
    ? spawnSync('setsid', [values.relay], {input: fs.readFileSync(event), stdio: ['pipe', 'pipe', 'pipe']})
    : spawnSync(values.relay, [], {input: fs.readFileSync(event), stdio: ['pipe', 'ignore', 'inherit']});
  if (reported.status !== 0) process.stderr.write(`relay exited with ${reported.status}\n`);
}
if (values.title) process.stdout.write(`\x1b]0;${values.title}\x07`);
if (values.exit) process.exit(0);

if (values.record && process.stdin.isTTY) {
  process.stdin.setRawMode(true);
  process.stdin.once('data', (bytes) => {
    const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    fs.writeFileSync(`${values.record}.part`, hex);
    fs.renameSync(`${values.record}.part`, values.record);
  });
}
setInterval(() => {}, 1 << 30);
