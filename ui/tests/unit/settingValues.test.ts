import { describe, expect, test } from "vitest";
import {
  applySettingsToRoot,
  cssLength,
  numericSetting,
  parseClockMinutes,
  quietHoursActive,
  readStringArraySetting,
  settingEnabled,
  SETTINGS_DEFAULTS,
  shouldShowSessionByFilters,
  soundVolumePercent,
  usageProviderFromSettings,
  writeStringArraySetting,
  languageFromSettings,
} from "../../src/settingValues";
import type { Session } from "../../src/types";

describe("settings access", () => {
  test("defaults table holds the 84 keys and fills missing keys", () => {
    expect(Object.keys(SETTINGS_DEFAULTS)).toHaveLength(84);
    expect(numericSetting({}, "panel.max_height")).toBe(420);
    expect(numericSetting({}, "sound.volume")).toBe(30);
  });

  test.each([
    ["false", false],
    ["true", true],
    ["0", true],
    ["off", true],
    ["", true],
    ["False", true],
  ])("settingEnabled(%j) is %s", (value, expected) => {
    expect(settingEnabled({ k: value }, "k")).toBe(expected);
  });

  test.each([
    ["420px", 420],
    ["12.5", 12.5],
    ["  7rem", 7],
    ["abc", 0],
    ["", 0],
    ["-3", -3],
  ])("numericSetting(%j) is %s", (value, expected) => {
    expect(numericSetting({ k: value }, "k")).toBe(expected);
  });

  test.each([
    ["0", 0],
    ["55", 55],
    ["150", 100],
    ["-5", 0],
    ["loud", 30],
    [undefined, 30],
  ])("soundVolumePercent(%j) is %s: 0 stays silent", (value, expected) => {
    expect(soundVolumePercent(value === undefined ? {} : { "sound.volume": value })).toBe(expected);
  });

  test.each([
    ["", ""],
    ["  ", ""],
    ["240", "240px"],
    ["12rem", "12rem"],
    ["50%", "50%"],
    [" 13 ", "13px"],
  ])("cssLength(%j) is %j", (value, expected) => {
    expect(cssLength(value)).toBe(expected);
  });

  test("string arrays: read keeps non-blank texts untrimmed, write trims and de-duplicates", () => {
    expect(readStringArraySetting({ k: JSON.stringify([" build ", 3, "", "  "]) }, "k")).toEqual([" build "]);
    expect(readStringArraySetting({ k: "not json" }, "k")).toEqual([]);
    expect(readStringArraySetting({ k: '{"a":1}' }, "k")).toEqual([]);
    expect(writeStringArraySetting([" a ", "b", "a", "", "b "])).toBe('["a","b"]');
  });

  test("provider and language", () => {
    expect(usageProviderFromSettings({ "usage.provider": "CoDeX" })).toBe("codex");
    expect(usageProviderFromSettings({ "usage.provider": "auto" })).toBeNull();
    expect(languageFromSettings({ "app.language": "ja" })).toBe("ja");
    expect(languageFromSettings({ "app.language": "fr" })).toBe("zh-TW");
  });
});

describe("quiet hours", () => {
  test.each([
    ["9:05", 545],
    ["09:05", 545],
    [" 23:59 ", 1439],
    ["24:00", null],
    ["12:60", null],
    ["9:5", null],
    ["123:00", null],
    ["", null],
  ])("parseClockMinutes(%j) is %s", (text, expected) => {
    expect(parseClockMinutes(text)).toBe(expected);
  });

  const at = (h: number, m: number) => new Date(2026, 0, 1, h, m);
  const quiet = (start: string, end: string, enabled = "true") => ({
    "sound.quiet_hours_enabled": enabled,
    "sound.quiet_hours_start": start,
    "sound.quiet_hours_end": end,
  });

  test.each([
    ["22:00", "09:00", 23, 30, true],
    ["22:00", "09:00", 8, 59, true],
    ["22:00", "09:00", 9, 0, false],
    ["22:00", "09:00", 21, 59, false],
    ["09:00", "17:00", 9, 0, true],
    ["09:00", "17:00", 17, 0, false],
    ["09:00", "09:00", 9, 0, false],
    ["9:5", "17:00", 12, 0, false],
  ])("%s-%s at %i:%i is %s", (start, end, h, m, expected) => {
    expect(quietHoursActive(quiet(start, end), at(h, m))).toBe(expected);
  });

  test("off unless enabled", () => {
    expect(quietHoursActive(quiet("00:00", "23:59", "false"), at(12, 0))).toBe(false);
  });
});

describe("root properties", () => {
  test("collapsed sizes that are not positive remove the property; other lengths keep their units", () => {
    const root = document.createElement("div");
    applySettingsToRoot({ ...SETTINGS_DEFAULTS, "bar.collapsed_width": "240", "panel.font_size": "12rem" }, root);
    expect(root.style.getPropertyValue("--tn-collapsed-width")).toBe("240px");
    expect(root.style.getPropertyValue("--tn-font-size")).toBe("12rem");
    expect(root.style.getPropertyValue("--tn-collapsed-height")).toBe("");
    applySettingsToRoot({ ...SETTINGS_DEFAULTS, "bar.collapsed_width": "0" }, root);
    expect(root.style.getPropertyValue("--tn-collapsed-width")).toBe("");
    applySettingsToRoot({ ...SETTINGS_DEFAULTS, "bar.collapsed_width": "wide" }, root);
    expect(root.style.getPropertyValue("--tn-collapsed-width")).toBe("");
  });

  // The host holds the collapsed window to 180..820 x 24..80 (plus its margins): the bar is drawn
  // within the same limits, or a tiny setting leaves an empty window around a dot.
  test.each([
    ["10", "2", "180px", "24px"],
    ["280px", "40", "280px", "40px"],
    ["1000", "200", "820px", "80px"],
  ])("collapsed size %s x %s is drawn as %s x %s", (width, height, drawnWidth, drawnHeight) => {
    const root = document.createElement("div");
    applySettingsToRoot({ ...SETTINGS_DEFAULTS, "bar.collapsed_width": width, "bar.collapsed_height": height }, root);
    expect(root.style.getPropertyValue("--tn-collapsed-width")).toBe(drawnWidth);
    expect(root.style.getPropertyValue("--tn-collapsed-height")).toBe(drawnHeight);
  });
});

describe("session filter", () => {
  // A record with only what the filter reads: the host's others are left out on purpose.
  const s = (title: string, extra: Partial<Session> = {}): Session =>
    ({
      id: "1",
      user: "dev",
      title,
      agent: "Codex",
      terminal: "xterm",
      status: "idle",
      ...extra,
    }) as Session;

  test.each([
    ["notifications.show_claude_mem", "Sync CLAUDE-MEM store", true],
    ["notifications.show_codex_guardian", "AutoReview pass", true],
    ["notifications.show_codex_memory_consolidation", "run /compact", true],
    ["notifications.show_codex_chronicle", "Refactor parser", false],
  ])("%s off hides %j: %s", (key, title, hidden) => {
    expect(shouldShowSessionByFilters(s(title), { [key]: "false" })).toBe(!hidden);
    expect(shouldShowSessionByFilters(s(title), { [key]: "true" })).toBe(true);
  });

  test("filter text covers agent, user, title, prompt, reply and terminal", () => {
    const filters = { "notifications.custom_filters": JSON.stringify(["wezterm"]) };
    expect(shouldShowSessionByFilters(s("x", { terminal: "WezTerm" }), filters)).toBe(false);
    expect(shouldShowSessionByFilters(s("x", { reply: "see wezterm docs" }), filters)).toBe(false);
    expect(shouldShowSessionByFilters(s("x"), filters)).toBe(true);
    // The terminal the tag shows counts as well as the one the relay reported.
    const xterm = { "notifications.custom_filters": JSON.stringify(["xterm"]) };
    expect(shouldShowSessionByFilters(s("x", { terminal: "Windows Terminal", terminalName: "xterm" }), xterm)).toBe(false);
    expect(shouldShowSessionByFilters(s("x", { terminal: "Windows Terminal", terminalName: "xterm" }), filters)).toBe(true);
  });

  test("custom filters match with their blanks, lower-cased; junk is ignored", () => {
    const settings = { "notifications.custom_filters": JSON.stringify([" Build ", 3, ""]) };
    expect(shouldShowSessionByFilters(s("nightly build run"), settings)).toBe(false);
    expect(shouldShowSessionByFilters(s("rebuild docs"), settings)).toBe(true);
  });
});
