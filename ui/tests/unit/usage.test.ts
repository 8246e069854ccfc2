import { describe, expect, test } from "vitest";
import {
  badgeParts,
  compactNumber,
  effectiveUsageProvider,
  nextProvider,
  providerAfterUsage,
  resetsAtToRemaining,
  visibleProviderKeysFor,
} from "../../src/bar/usage";
import type { ProvidersUsage, UsageSnapshot } from "../../src/types";

const snap = (source?: string): UsageSnapshot => ({ fiveHour: { tokens: 0 }, sevenDay: { tokens: 0 }, source });

describe("usage numbers and times", () => {
  test("compactNumber", () => {
    const cases: Array<[number, string]> = [
      [0, "0"], [640, "640"], [999, "999"], [1000, "1.0k"], [1234, "1.2k"], [1250, "1.3k"], [9999, "10.0k"],
      [10_000, "10k"], [85_000, "85k"], [999_999, "1000k"], [1_000_000, "1.0M"], [1_200_000, "1.2M"],
      [9_999_999, "10.0M"], [12_400_000, "12M"], [12_500_000, "13M"],
    ];
    for (const [n, text] of cases) expect(compactNumber(n), String(n)).toBe(text);
  });

  test("resetsAtToRemaining", () => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    const ahead = (ms: number) => new Date(now + ms).toISOString();
    const cases: Array<[string | undefined, string]> = [
      [ahead(61.5 * 60_000), "1h1m"],
      [ahead(25.5 * 3_600_000), "1d1h"],
      [ahead(59.9 * 60_000), "59m"],
      [ahead(-1000), "now"],
      [ahead(0), "now"],
      [ahead(6 * 86_400_000 + 6.2 * 3_600_000), "6d6h"],
      ["1970-01-01T00:00:00Z", ""],
      ["soon", ""],
      [undefined, ""],
      ["", ""],
    ];
    for (const [iso, text] of cases) expect(resetsAtToRemaining(iso, now), String(iso)).toBe(text);
  });
});

describe("provider choice", () => {
  const payload: ProvidersUsage = { claude: snap(), codex: snap(), computedAt: 1 };

  test("visible keys follow data and the bridge settings", () => {
    expect(visibleProviderKeysFor(payload, {})).toEqual(["claude", "codex"]);
    expect(visibleProviderKeysFor(payload, { "usage.codex_bridge": "false" })).toEqual(["claude"]);
    expect(visibleProviderKeysFor({ computedAt: 0 }, {})).toEqual([]);
  });

  test("effective provider, the logo's next provider and the switch after a usage event", () => {
    expect(effectiveUsageProvider("gemini", ["claude", "codex"])).toBe("claude");
    expect(effectiveUsageProvider("gemini", [])).toBe("gemini");
    expect(nextProvider("claude", ["claude", "codex"])).toBe("codex");
    expect(nextProvider("codex", ["claude", "codex"])).toBe("claude");
    expect(nextProvider("gemini", ["claude", "codex"])).toBe("codex");
    expect(nextProvider("gemini", ["codex"])).toBe("codex");
    expect(providerAfterUsage("gemini", ["claude", "codex"])).toBe("claude");
    expect(providerAfterUsage("codex", ["claude", "codex"])).toBeNull();
    expect(providerAfterUsage("codex", [])).toBeNull();
  });
});

describe("badge parts", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const inTwoHours = new Date(now + 2 * 3_600_000 + 13 * 60_000).toISOString();

  test("percentages by display value", () => {
    const w = { tokens: 0, usedPercentage: 37.5, resetsAt: inTwoHours };
    expect(badgeParts(w, "cool", "both", "statusline", now)).toMatchObject({
      usedText: "38%", usedClass: "tn-usage-pct tn-tone-cool", remainingText: "2h13m", showUsed: true, showRemaining: true,
    });
    expect(badgeParts(w, "cool", "remaining", undefined, now)).toMatchObject({ showUsed: false, showRemaining: true });
    expect(badgeParts(w, "cool", "whatever", undefined, now)).toMatchObject({ showUsed: true, showRemaining: false });
    // Unknown reset in the percentage form: empty, not "n/a".
    expect(badgeParts({ tokens: 0, usedPercentage: 5, resetsAt: "bad" }, "warm", "both", undefined, now).remainingText).toBe("");
  });

  test("token counts and the placeholder form", () => {
    expect(badgeParts({ tokens: 0 }, "warm", "both", "gemini-jsonl", now)).toMatchObject({
      usedText: "0 tok", usedClass: "tn-usage-token tn-tone-warm zero", remainingText: "n/a",
    });
    expect(badgeParts({ tokens: 85_000, usedPercentage: null }, "cool", "both", undefined, now)).toMatchObject({
      usedText: "85k tok", usedClass: "tn-usage-token tn-tone-cool",
    });
    expect(badgeParts({ tokens: 0, pct: 0, remaining: "4h59m" }, "cool", "both", undefined, now)).toMatchObject({
      usedText: "0%", usedClass: "tn-usage-pct tn-tone-cool zero", remainingText: "4h59m",
    });
    expect(badgeParts({ tokens: 0 }, "cool", "both", "codex-jsonl", now)).toMatchObject({ usedText: "0%", remainingText: "n/a" });
  });
});
