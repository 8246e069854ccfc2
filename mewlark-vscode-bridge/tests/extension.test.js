'use strict';
// The extension's request handling with the VS Code API replaced by a small stub.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const Module = require('module');

const shown = [];
const stub = {
  env: { uriScheme: 'vscode', appName: 'Visual Studio Code' },
  window: { terminals: [] },
};
function terminal(name, pid) {
  return { name, processId: Promise.resolve(pid), show: (preserve) => shown.push({ name, preserve }) };
}
const originalLoad = Module._load;
Module._load = function load(request, parent, isMain) {
  if (request === 'vscode') return stub;
  return originalLoad.call(this, request, parent, isMain);
};
const { internals, activate } = require('../extension.js');

function tempBase() {
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'mk-bridge-'));
  process.env.LOCALAPPDATA = local;
  return path.join(local, 'Mewlark');
}
function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}
function dropRequest(base, host, name, doc) {
  const dir = path.join(base, 'ide-bridge', host, 'requests');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.writeFileSync(file, JSON.stringify(doc));
  return file;
}

test('base folder follows the data-folder rule and never a shared temporary folder', () => {
  const saved = { ...process.env };
  try {
    process.env.LOCALAPPDATA = '';
    process.env.USERPROFILE = '';
    process.env.XDG_DATA_HOME = '';
    process.env.HOME = '/home/u';
    assert.strictEqual(internals.bridgeBaseDir(), path.join('/home/u', '.local', 'share', 'Mewlark'));
    process.env.USERPROFILE = '/profile';
    assert.strictEqual(internals.bridgeBaseDir(), path.join('/profile', 'AppData', 'Local', 'Mewlark'));
    process.env.LOCALAPPDATA = '/local';
    assert.strictEqual(internals.bridgeBaseDir(), path.join('/local', 'Mewlark'));
  } finally {
    process.env = saved;
  }
});

test('result paths come from the nonce inside the bridge folder', () => {
  const base = '/b/Mewlark';
  const cases = [
    ['status-1-2', path.join(base, 'ide-bridge', 'vscode', 'results', 'status-1-2.json')],
    ['wake-1-2', path.join(base, 'ide-bridge', 'vscode', 'results', 'wake-1-2.json')],
    ['10-20-30', path.join(base, 'vscode-bridge', 'focus-10-20-30.json')],
    ['../../etc/passwd', undefined],
    ['a/b', undefined],
    ['', undefined],
  ];
  for (const [nonce, expected] of cases) assert.strictEqual(internals.resultPathFor(base, 'vscode', nonce), expected, nonce);
});

test('a status probe is answered with its nonce and its request consumed', async () => {
  const base = tempBase();
  const request = dropRequest(base, 'vscode', 'status-5-6.json', {
    createdAt: 1, hostKind: 'vscode', nonce: 'status-5-6', pidChain: [999999999], resultPath: '/elsewhere/x.json',
  });
  const answered = await internals.scanRequests(base, 'vscode');
  const result = path.join(base, 'ide-bridge', 'vscode', 'results', 'status-5-6.json');
  assert.deepStrictEqual(answered, [result]);
  assert.strictEqual(readJson(result).nonce, 'status-5-6');
  assert.ok(!fs.existsSync(request));
  assert.ok(!fs.existsSync('/elsewhere/x.json'));
});

test('a focus request shows the terminal earliest in the chain', async () => {
  const base = tempBase();
  shown.length = 0;
  stub.window.terminals = [terminal('other', 50), terminal('bash', 1200), terminal('zsh', 77)];
  dropRequest(base, 'vscode', 'focus-1-2-3.json', {
    createdAt: 1, hostKind: 'vscode', nonce: '1-2-3', pidChain: [4242, 77, 1200], resultPath: 'ignored',
  });
  await internals.scanRequests(base, 'vscode');
  const doc = readJson(path.join(base, 'vscode-bridge', 'focus-1-2-3.json'));
  assert.deepStrictEqual(doc, { nonce: '1-2-3', status: 'focused', matchedPid: 77, terminalName: 'zsh', availablePids: [50, 1200, 77] });
  assert.deepStrictEqual(shown, [{ name: 'zsh', preserve: false }]);
});

test('a focus request without a matching terminal answers not-found and shows nothing', async () => {
  const base = tempBase();
  shown.length = 0;
  stub.window.terminals = [terminal('bash', 1200)];
  dropRequest(base, 'cursor', 'focus-9-9-9.json', { nonce: '9-9-9', pidChain: [5, 6] });
  await internals.scanRequests(base, 'cursor');
  const doc = readJson(path.join(base, 'vscode-bridge', 'focus-9-9-9.json'));
  assert.deepStrictEqual(doc, { nonce: '9-9-9', status: 'not-found', availablePids: [1200] });
  assert.strictEqual(shown.length, 0);
});

test('malformed requests are consumed without an answer', async () => {
  const base = tempBase();
  dropRequest(base, 'vscode', 'a.json', { nonce: '../x', pidChain: [1] });
  const file = path.join(base, 'ide-bridge', 'vscode', 'requests', 'b.json');
  fs.writeFileSync(file, '{"nonce": "1-2');
  fs.writeFileSync(path.join(base, 'ide-bridge', 'vscode', 'requests', 'c.tmp'), '{}');
  assert.deepStrictEqual(await internals.scanRequests(base, 'vscode'), []);
  assert.deepStrictEqual(fs.readdirSync(path.join(base, 'ide-bridge', 'vscode', 'requests')), ['c.tmp']);
});

test('the focus URI answers by nonce and ignores the result path it carries', async () => {
  const base = tempBase();
  stub.window.terminals = [terminal('bash', 1200)];
  const evil = path.join(os.tmpdir(), `mk-evil-${process.pid}.json`);
  const query = `nonce=7-8-9&pids=88%2C1200&result=${encodeURIComponent(evil)}`;
  const written = await internals.handleUri(base, 'vscode', { path: '/focus-terminal', query });
  assert.strictEqual(written, path.join(base, 'vscode-bridge', 'focus-7-8-9.json'));
  assert.strictEqual(readJson(written).matchedPid, 1200);
  assert.ok(!fs.existsSync(evil));

  const wake = await internals.handleUri(base, 'vscode', { path: '/focus-terminal', query: 'nonce=wake-1-2&pids=999999999&result=x' });
  assert.deepStrictEqual(readJson(wake), { nonce: 'wake-1-2', status: 'alive' });
});

test('activation watches the requests folder and answers new requests', async () => {
  const base = tempBase();
  stub.env.uriScheme = 'cursor';
  let handler;
  stub.window.registerUriHandler = (h) => {
    handler = h;
    return { dispose() {} };
  };
  const context = { subscriptions: [] };
  activate(context);
  try {
    assert.ok(handler);
    dropRequest(base, 'cursor', 'status-1-1.json', { nonce: 'status-1-1', pidChain: [999999999] });
    const result = path.join(base, 'ide-bridge', 'cursor', 'results', 'status-1-1.json');
    for (let i = 0; i < 100 && !fs.existsSync(result); i++) await new Promise((r) => setTimeout(r, 20));
    assert.strictEqual(readJson(result).nonce, 'status-1-1');
  } finally {
    for (const s of context.subscriptions) s.dispose();
    stub.env.uriScheme = 'vscode';
  }
});
