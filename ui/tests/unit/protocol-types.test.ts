// The page's calls to the host are checked by the compiler against the shared protocol: a
// misspelt command, argument or event name, a missing argument, a result used as the wrong type
// or a misspelt field of a record the host sends fails type-checking. Each case is a small page module compiled with the page's own
// settings next to src/bridge.ts; the valid cases keep the check honest (they must compile).
// @vitest-environment node
import path from "node:path";
import ts from "typescript";
import { describe, expect, test } from "vitest";

const UI = path.resolve(__dirname, "../..");
const HEADER = `import { invoke, listen } from "./bridge";\nimport { APP_EVENTS } from "./product";\n`;

const CASES: Array<{ name: string; code: string; error?: string }> = [
  { name: "a command with its arguments", code: `void invoke("focus_terminal", { sessionId: "s" });` },
  { name: "a command without arguments", code: `const n: number = await invoke("revoke_all_grants"); void n;` },
  {
    name: "optional arguments left out or null",
    code: `void invoke("respond_to_permission", { requestId: "r", allow: true, remember: null });`,
  },
  { name: "an event with its payload", code: `void listen(APP_EVENTS.nativeHover, (p) => p.inside === true);` },
  {
    name: "a misspelt command",
    code: `void invoke("respond_to_permision", { requestId: "r", allow: true });`,
    error: `"respond_to_permision"`,
  },
  { name: "a misspelt argument", code: `void invoke("focus_terminal", { sesionId: "s" });`, error: `'sesionId'` },
  { name: "a missing argument", code: `void invoke("focus_terminal");`, error: `"focus_terminal"` },
  { name: "an argument of the wrong type", code: `void invoke("set_bar_size", { expanded: "yes" });`, error: "boolean" },
  { name: "arguments to a command that takes none", code: `void invoke("ping", { x: 1 });`, error: "never" },
  { name: "a misspelt event", code: `void listen("mewlark:sesions", () => {});`, error: `"mewlark:sesions"` },
  {
    name: "a result used as the wrong type",
    code: `const s: string = await invoke("revoke_all_grants"); void s;`,
    error: "'number' is not assignable to type 'string'",
  },
  {
    name: "a payload field the event does not carry",
    code: `void listen(APP_EVENTS.nativeHover, (p) => p.outside);`,
    error: "'outside'",
  },
  {
    name: "the fields of records in results and payloads",
    code: [
      `const tools = await invoke("list_ai_cli_tools"); void tools.map((t) => t.wrapper + t.args.join(" "));`,
      `void listen(APP_EVENTS.sessions, (p) => (Array.isArray(p) ? p[0].tasks?.[0].activeForm : p.removed));`,
      `import type { Session } from "./types"; const s = {} as Session; void s.kittyWindowId;`,
    ].join("\n"),
  },
  {
    name: "a misspelt field of a command's record",
    code: `const tools = await invoke("list_ai_cli_tools"); void tools[0].wraper;`,
    error: "'wraper'",
  },
  {
    name: "a misspelt field of an event's record",
    code: `void listen(APP_EVENTS.permissionRequest, (r) => r.requestId);`,
    error: "'requestId'",
  },
  {
    name: "a misspelt field of a nested record",
    code: `void listen(APP_EVENTS.questionRequest, (r) => r.questions[0].options[0].lable);`,
    error: "'lable'",
  },
  {
    name: "a misspelt field of a record the page imports",
    code: `import type { Session } from "./types"; const s = {} as Session; void s.lastEvntAt;`,
    error: "'lastEvntAt'",
  },
  {
    name: "a record field used as the wrong type",
    code: `const n: number = (await invoke("codex_hook_health")).message; void n;`,
    error: "'string' is not assignable to type 'number'",
  },
];

function diagnosticsByCase(): Map<string, string[]> {
  const config = ts.getParsedCommandLineOfConfigFile(path.join(UI, "tsconfig.json"), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (d) => {
      throw new Error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
    },
  })!;
  const files = new Map(CASES.map((c, i) => [path.join(UI, "src", `__protocolCase${i}.ts`), HEADER + c.code + "\nexport {};\n"]));
  const host = ts.createCompilerHost(config.options);
  const read = host.getSourceFile.bind(host);
  host.getSourceFile = (name, language, onError, fresh) => {
    const text = files.get(path.resolve(name));
    return text !== undefined ? ts.createSourceFile(name, text, language) : read(name, language, onError, fresh);
  };
  const baseExists = host.fileExists.bind(host);
  host.fileExists = (name) => files.has(path.resolve(name)) || baseExists(name);
  const program = ts.createProgram([...files.keys()], config.options, host);
  const out = new Map<string, string[]>();
  for (const file of files.keys()) {
    const source = program.getSourceFile(file)!;
    const found = [...program.getSyntacticDiagnostics(source), ...program.getSemanticDiagnostics(source)];
    out.set(file, found.map((d) => ts.flattenDiagnosticMessageText(d.messageText, "\n")));
  }
  return out;
}

describe("the page's calls are typed by the protocol", () => {
  const found = diagnosticsByCase();
  const byName = new Map(CASES.map((c, i) => [c.name, found.get(path.join(UI, "src", `__protocolCase${i}.ts`))!]));

  test.each(CASES)("$name", ({ name, error }) => {
    const messages = byName.get(name)!;
    if (error === undefined) expect(messages).toEqual([]);
    else expect(messages.some((m) => m.includes(error)), messages.join("\n") || "no error at all").toBe(true);
  });
});
