import { describe, expect, test } from "vitest";
import { SETTINGS_INLINE_TEXT } from "../../src/settings/i18n";
import { updateStateLabel } from "../../src/settings/aboutUpdate";
import { bridgeHint } from "../../src/settings/integrationStatus";
import type { IdeBridgeStatus } from "../../src/types";

// Texts that are deliberately left in English in the Chinese windows.
const STAYS_ENGLISH = new Set([
  "Close",
  "Disabled",
  "Enable this only when you use WezTerm sessions.",
  "Needs your decision",
  "Preparing next step",
  "Session switching",
  "Switches back to the matching WezTerm session when Mewlark can identify it.",
  "Timeout",
  "WezTerm did not respond in time; Mewlark will keep other integrations isolated.",
  "WezTerm integration checked.",
  "WezTerm is installed. Open a WezTerm session and click Check.",
  "WezTerm is ready for session switching.",
]);

const IDE_NAMES = ["VS Code", "Cursor"];

const PAGE_SOURCES = Object.values(
  import.meta.glob("../../src/settings/*.tsx", { query: "?raw", import: "default", eager: true }),
) as string[];

/** English texts the pages pass straight to the inline lookup, ide-name templates expanded. */
function literalLookups(): string[] {
  const found: string[] = [];
  const call = /\bi(?:18n)?\(\s*("(?:[^"\\]|\\.)*"|`[^`]*`)\s*[,)]/g;
  const pill = /return \["([^"]+)",/g;
  for (const src of PAGE_SOURCES) {
    for (const [, literal] of src.matchAll(call)) {
      if (literal.startsWith('"')) {
        found.push(JSON.parse(literal) as string);
        continue;
      }
      const body = literal.slice(1, -1);
      const rest = body.replace(/\$\{(?:name|IDE_NAME\[\w+\])\}/g, "");
      if (rest.includes("${")) continue; // not a fixed text
      for (const ide of IDE_NAMES) found.push(body.replace(/\$\{(?:name|IDE_NAME\[\w+\])\}/g, ide));
    }
    for (const [, label] of src.matchAll(pill)) if (!label.includes(".") && /^[A-Z]/.test(label)) found.push(label);
  }
  return found;
}

function bridgeHints(): string[] {
  const base: IdeBridgeStatus = {
    installed: true, registered: true, responding: false, upToDate: true,
    needsRepair: false, needsReload: false, sourceAvailable: true, installPath: null, sourcePath: null,
  };
  const statuses: Array<[boolean, IdeBridgeStatus | null]> = [
    [false, base],
    [true, { ...base, needsRepair: true }],
    [true, { ...base, responding: true }],
    [true, { ...base, needsReload: true }],
    [true, { ...base, installed: false, sourceAvailable: false }],
    [true, null],
  ];
  return (["vscode", "cursor"] as const).flatMap((ide) => statuses.map(([on, s]) => bridgeHint(ide, on, s)));
}

const HOST_MESSAGES = [
  "Mewlark is up to date.",
  "Update service is not available in this build.",
  "A Mewlark update is available.",
  "A Mewlark update is available. Choose Update now when you're ready.",
  "Update check failed. Try again later.",
  "Update is downloading and will install automatically. Mewlark may close or restart to finish.",
  "Update is downloading. Mewlark may close or restart when installation begins.",
  "Installing update. Mewlark may close or restart to finish.",
  "Update installed. Restart Mewlark if the new version is not open yet.",
  "Downloading update.",
  "Installing update.",
  "Update installed.",
  "Diagnostic report exported locally. Nothing was uploaded.",
  "Acknowledgements",
];

const UPDATE_STATES = ["idle", "current", "available", "downloading", "installing", "installed", "unavailable", "failed"];

describe("Traditional Chinese inline coverage", () => {
  test.each([
    ["page lookups", literalLookups()],
    ["terminal switching hints", bridgeHints()],
    ["update state labels", UPDATE_STATES.map(updateStateLabel)],
    ["host messages", HOST_MESSAGES],
  ])("%s have a zh-TW text unless they stay English", (_, texts) => {
    expect(texts.length).toBeGreaterThan(0);
    const zhTw = SETTINGS_INLINE_TEXT["zh-TW"];
    const missing = [...new Set(texts)].filter((t) => !STAYS_ENGLISH.has(t) && !zhTw[t]);
    expect(missing).toEqual([]);
  });
});
