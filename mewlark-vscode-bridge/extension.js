'use strict';
// Mewlark bridge: answers the desktop application's requests from inside VS Code or Cursor.
//
// The application drops JSON request documents into
//   <LocalAppData>/Mewlark/ide-bridge/<host>/requests
// and may open vscode://mewlark.vscode-bridge/focus-terminal?nonce=..&pids=..&result=..
// For a focus request the extension shows the integrated terminal whose shell process is in the
// request's process chain; for a status probe or a wake it only answers. Every answer is a JSON
// document carrying the request's nonce, written complete in one step (temporary file, rename).
//
// The result document's place is derived from the nonce inside the per-user bridge folder; the
// path named in a request or URI is never used as given, so a crafted link cannot make the
// extension write anywhere else.

const fs = require('fs');
const path = require('path');
const vscode = require('vscode');

const PROBE_PID = 999999999;
const NONCE_PATTERN = /^[A-Za-z0-9-]{1,128}$/;
const POLL_MS = 500;

function nonEmpty(name) {
  const value = process.env[name];
  return value && value.length > 0 ? value : undefined;
}

// <LocalAppData>/Mewlark, by the application's own rule for the data folder.
function bridgeBaseDir() {
  let local = nonEmpty('LOCALAPPDATA');
  if (!local && nonEmpty('USERPROFILE')) local = path.join(process.env.USERPROFILE, 'AppData', 'Local');
  if (!local && nonEmpty('XDG_DATA_HOME')) local = process.env.XDG_DATA_HOME;
  if (!local && nonEmpty('HOME')) local = path.join(process.env.HOME, '.local', 'share');
  if (!local) return undefined;
  return path.join(local, 'Mewlark');
}

function hostKind() {
  const scheme = (vscode.env && vscode.env.uriScheme) || '';
  const app = (vscode.env && vscode.env.appName) || '';
  return scheme === 'cursor' || /cursor/i.test(app) ? 'cursor' : 'vscode';
}

function requestsDir(base, host) {
  return path.join(base, 'ide-bridge', host, 'requests');
}

// Status probes and wakes answer in the host's results folder, focus hand-offs in the shared
// vscode-bridge folder.
function resultPathFor(base, host, nonce) {
  if (!NONCE_PATTERN.test(nonce)) return undefined;
  if (nonce.startsWith('status-') || nonce.startsWith('wake-')) {
    return path.join(base, 'ide-bridge', host, 'results', `${nonce}.json`);
  }
  return path.join(base, 'vscode-bridge', `focus-${nonce}.json`);
}

function writeResult(file, doc) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(doc), { mode: 0o600 });
  fs.renameSync(tmp, file);
}

function validPids(values) {
  if (!Array.isArray(values)) return [];
  return values.filter((v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff);
}

function isProbe(pids) {
  return pids.length === 1 && pids[0] === PROBE_PID;
}

// Shows the first terminal whose process id comes earliest in the chain.
async function focusTerminal(nonce, pids) {
  const terminals = vscode.window.terminals || [];
  const known = [];
  for (const terminal of terminals) {
    let pid;
    try {
      pid = await terminal.processId;
    } catch (_) {
      pid = undefined;
    }
    if (Number.isInteger(pid)) known.push({ terminal, pid });
  }
  const availablePids = known.map((k) => k.pid);
  for (const wanted of pids) {
    const hit = known.find((k) => k.pid === wanted);
    if (hit) {
      hit.terminal.show(false);
      return { nonce, status: 'focused', matchedPid: hit.pid, terminalName: hit.terminal.name, availablePids };
    }
  }
  return { nonce, status: 'not-found', availablePids };
}

async function answer(base, host, nonce, pids) {
  const target = resultPathFor(base, host, nonce);
  if (!target) return undefined;
  const doc = isProbe(pids) ? { nonce, status: 'alive' } : await focusTerminal(nonce, pids);
  writeResult(target, doc);
  return target;
}

// One request document: consumed (deleted) and answered. Documents that are not ours are
// deleted without an answer.
async function handleRequestFile(base, host, file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (_) {
    return undefined;
  }
  try {
    fs.unlinkSync(file);
  } catch (_) {
    // Another window of the same IDE took it first.
    return undefined;
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (_) {
    return undefined;
  }
  if (!doc || typeof doc !== 'object' || typeof doc.nonce !== 'string') return undefined;
  return answer(base, host, doc.nonce, validPids(doc.pidChain));
}

async function scanRequests(base, host) {
  const dir = requestsDir(base, host);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (_) {
    return [];
  }
  const answered = [];
  for (const name of names.filter((n) => n.endsWith('.json')).sort()) {
    const result = await handleRequestFile(base, host, path.join(dir, name));
    if (result) answered.push(result);
  }
  return answered;
}

async function handleUri(base, host, uri) {
  if (uri.path !== '/focus-terminal') return undefined;
  const query = new URLSearchParams(uri.query || '');
  const nonce = query.get('nonce') || '';
  const pids = (query.get('pids') || '')
    .split(',')
    .filter((p) => /^\d+$/.test(p))
    .map((p) => Number(p));
  return answer(base, host, nonce, validPids(pids));
}

function activate(context) {
  const base = bridgeBaseDir();
  if (!base) return;
  const host = hostKind();
  const dir = requestsDir(base, host);
  try {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  } catch (_) {
    return;
  }
  let busy = false;
  const scan = async () => {
    if (busy) return;
    busy = true;
    try {
      await scanRequests(base, host);
    } finally {
      busy = false;
    }
  };
  let watcher;
  try {
    watcher = fs.watch(dir, () => void scan());
  } catch (_) {
    watcher = undefined;
  }
  // File watching misses events on some file systems; a slow poll catches the rest.
  const timer = setInterval(() => void scan(), POLL_MS);
  void scan();
  context.subscriptions.push({
    dispose() {
      clearInterval(timer);
      if (watcher) watcher.close();
    },
  });
  if (vscode.window.registerUriHandler) {
    context.subscriptions.push(vscode.window.registerUriHandler({ handleUri: (uri) => handleUri(base, host, uri) }));
  }
}

function deactivate() {}

module.exports = {
  activate,
  deactivate,
  internals: { bridgeBaseDir, hostKind, resultPathFor, handleRequestFile, scanRequests, handleUri },
};
