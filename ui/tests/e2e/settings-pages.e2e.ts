import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, openBar, screenshot, session, useBrowser, type StubConfig, settingsResult } from "./harness";

const env = useBrowser();

async function openSettings(settings: Record<string, string>, config: StubConfig = {}, clock = false) {
  const opened = await openBar(
    env.browser(),
    env.url(),
    { ...config, responses: { get_all_settings: settings, ...(config.responses ?? {}) } },
    { viewport: { width: 900, height: 720 }, query: "?window=settings", clock },
  );
  await opened.page.waitForFunction(() => window.__stub?.listens.includes("mewlark:update"));
  await expect.poll(() => calls(opened.page, "list_sessions").then((c) => c.length)).toBe(1);
  return opened;
}

const EN = { "app.language": "en" };
const result = settingsResult;
const tab = (page: Page, id: string) => page.click(`.tn-settings-nav-item[data-tab=${id}]`);
const row = (page: Page, label: string) => page.locator(".tn-settings-row", { hasText: label }).first();
const setCalls = async (page: Page) => (await calls(page, "set_setting")).map((c) => [c.args.key, c.args.value]);

describe("saving", () => {
  test("a failed save rolls back, says Failed for 4.2 s; a repeated segment click saves again", async () => {
    const { page, context } = await openSettings(EN, {
      failures: { set_setting: "setting value too long for key: display.mode" },
      responses: { set_setting: EN },
    }, true);
    const clean = page.locator(".tn-settings-segment", { hasText: "Clean" });
    await clean.click();
    await expect.poll(() => result(page)).toBe("Failed: setting value too long for key: display.mode");
    expect(await clean.getAttribute("class")).not.toContain("active");
    expect(await page.locator(".tn-settings-segment.active").textContent()).toBe("Detailed");
    await page.clock.runFor(4100);
    expect(await result(page)).not.toBeNull();
    await page.clock.runFor(200);
    expect(await result(page)).toBeNull();
    await page.evaluate(() => (window.__stub.config.failures = {}));
    await page.locator(".tn-settings-segment", { hasText: "Detailed" }).click();
    await expect.poll(() => result(page)).toBe("Saved");
    expect(await setCalls(page)).toEqual([["display.mode", "clean"], ["display.mode", "detailed"]]);
    await context.close();
  });

  test("without a store every save answers an empty snapshot and the defaults show again", async () => {
    const { page, context } = await openSettings(EN, { responses: { set_setting: {} } });
    await tab(page, "language");
    await page.locator(".tn-settings-segment", { hasText: "日本語" }).click();
    await expect.poll(() => result(page)).toBe("已儲存");
    expect(await page.locator(".tn-settings-window-head h1").textContent()).toBe("語言");
    await context.close();
  });

  test("display rows: collapsed width shows Auto at 0, stores bare numbers; fonts in pt; empty monitor list", async () => {
    const { page, context } = await openSettings(EN, { responses: { set_setting: { ...EN, "bar.collapsed_width": "10" } } });
    const width = row(page, "Collapsed width");
    expect(await width.locator(".tn-settings-value").textContent()).toBe("Auto");
    expect(await page.locator(".tn-settings-preview").evaluate((e) => getComputedStyle(e).width)).toBe("200px");
    await width.locator("input[type=range]").fill("10");
    await expect.poll(() => width.locator(".tn-settings-value").textContent()).toBe("10px");
    expect(await setCalls(page)).toEqual([["bar.collapsed_width", "10"]]);
    expect(await row(page, "Content font").locator("option:checked").textContent()).toBe("11 pt");
    const monitor = row(page, "Move the bar").locator("select");
    expect(await monitor.locator("option").allTextContents()).toEqual(["Current display (current)"]);
    expect(await monitor.isDisabled()).toBe(true);
    await context.close();
  });
});

describe("two-click confirmation and grants", () => {
  test("arming expires after 3 s; the click while armed runs the action", async () => {
    const { page, context } = await openSettings(EN, { responses: { revoke_all_grants: 1 } }, true);
    await tab(page, "general");
    const button = page.locator(".tn-settings-danger");
    await button.click();
    expect(await button.textContent()).toBe("Click again to confirm");
    expect(await button.getAttribute("class")).toContain("tn-settings-confirming");
    await page.clock.runFor(3001);
    expect(await button.textContent()).toBe("Reset always-allow grants");
    expect(await calls(page, "revoke_all_grants")).toHaveLength(0);
    await button.click();
    await button.click();
    await expect.poll(() => result(page)).toBe("Cleared 1 grant.");
    expect(await button.textContent()).toBe("Reset always-allow grants");
    await context.close();
  });

  test.each([
    [0, "en", "No grants to clear."],
    [3, "en", "Cleared 3 grants."],
    [3, "zh-TW", "已清除 3 個授權。"],
    [1, "zh-CN", "已清除 1 个授权。"],
  ])("revoking %i grants in %s says %j", async (n, lang, text) => {
    const { page, context } = await openSettings({ "app.language": lang }, { responses: { revoke_all_grants: n } });
    await tab(page, "general");
    await page.locator(".tn-settings-danger").click();
    await page.locator(".tn-settings-danger").click();
    await expect.poll(() => result(page)).toBe(text);
    await context.close();
  });

  test("a failed revoke says Failed and disarms", async () => {
    const { page, context } = await openSettings(EN, { failures: { revoke_all_grants: "sqlite error: locked" } });
    await tab(page, "general");
    await page.locator(".tn-settings-danger").click();
    await page.locator(".tn-settings-danger").click();
    await expect.poll(() => result(page)).toBe("Failed: sqlite error: locked");
    expect(await page.locator(".tn-settings-danger").textContent()).toBe("Reset always-allow grants");
    await context.close();
  });
});

describe("custom sound", () => {
  const file = (name: string, mimeType: string, size: number) => ({ name, mimeType, buffer: Buffer.alloc(size, 1) });

  test.each([
    ["beep.txt", "text/plain", 10, "Please choose an audio file.", null],
    ["big.wav", "audio/wav", 1_500_001, "Custom sound must be 1.5 MB or smaller.", null],
    ["edge.wav", "audio/wav", 1_500_000, "Custom sound imported.", "edge.wav (1465 KB)"],
    ["tiny.wav", "audio/wav", 100, "Custom sound imported.", "tiny.wav (1 KB)"],
    ["two.wav", "audio/wav", 2048, "Custom sound imported.", "two.wav (2 KB)"],
  ] as const)("importing %s (%s, %i bytes)", async (fileName, type, size, message, name) => {
    const f = file(fileName, type, size);
    const { page, context } = await openSettings(EN, { responses: { set_setting: EN } });
    await tab(page, "sound");
    await page.setInputFiles(".tn-custom-sound-import input", f);
    await expect.poll(() => result(page)).toBe(message);
    const stored = await page.evaluate(() => window.localStorage.getItem("tn_custom_sound_data_url"));
    const nameSaves = (await setCalls(page)).filter(([k]) => k === "sound.custom_name");
    if (name === null) {
      expect(stored).toBeNull();
      expect(nameSaves).toEqual([]);
    } else {
      expect(stored?.startsWith("data:audio/wav")).toBe(true);
      expect(nameSaves).toEqual([["sound.custom_name", name]]);
      expect(await page.locator(".tn-custom-sound-dot.ready").count()).toBe(1);
    }
    await context.close();
  });

  test("removing sets every custom event row back to its default", async () => {
    const settings = { ...EN, "sound.task_complete": "custom", "sound.task_ack": "custom", "sound.custom_name": "a.wav (1 KB)" };
    const { page, context } = await openSettings(settings, {
      storage: { tn_custom_sound_data_url: "data:audio/wav;base64,AAAA" },
      responses: { set_setting: settings },
    });
    await tab(page, "sound");
    expect(await page.locator(".tn-custom-sound-name").textContent()).toBe("a.wav (1 KB)");
    await page.locator(".tn-custom-sound-actions button", { hasText: "Remove" }).click();
    await expect.poll(() => result(page)).toBe("Custom sound removed.");
    expect(await setCalls(page)).toEqual([
      ["sound.custom_name", ""],
      ["sound.task_complete", "purr"],
      ["sound.task_ack", "off"],
    ]);
    expect(await page.evaluate(() => window.localStorage.getItem("tn_custom_sound_data_url"))).toBeNull();
    await context.close();
  });

  test("sound off disables volume, event choices, play buttons and Play test", async () => {
    const { page, context } = await openSettings({ ...EN, "sound.enabled": "false" });
    await tab(page, "sound");
    expect(await row(page, "Volume").locator("input").isDisabled()).toBe(true);
    expect(await page.locator(".tn-sound-control select:enabled").count()).toBe(0);
    expect(await page.locator(".tn-sound-play:enabled").count()).toBe(0);
    expect(await page.locator(".tn-settings-play-test").isDisabled()).toBe(true);
    await context.close();
  });
});

describe("custom filters", () => {
  test("preview counts matches, adding trims and drops duplicates, chips remove", async () => {
    const settings = { ...EN, "notifications.custom_filters": '["chronicle"]' };
    const { page, context } = await openSettings(settings, { responses: { set_setting: settings, list_sessions: [] } });
    await tab(page, "notifications");
    // The stored chip shows once the load has applied; sessions pushed after it keep the preview current.
    await page.locator(".tn-filter-chip").waitFor();
    await emit(page, "mewlark:sessions", [session("a", { title: "chronicle run" }), session("b", { title: "other" })]);
    const preview = page.locator(".tn-filter-preview");
    expect(await preview.textContent()).toBe("Type a pattern to preview matches.");
    const input = page.locator(".tn-filter-editor input");
    await input.fill("CHRONICLE");
    expect(await preview.textContent()).toBe("1 current session would match.");
    await input.fill("dev");
    expect(await preview.textContent()).toBe("2 current sessions would match.");
    await input.fill("  chronicle  ");
    await input.press("Enter");
    await expect.poll(() => setCalls(page)).toEqual([["notifications.custom_filters", '["chronicle"]']]);
    expect(await input.inputValue()).toBe("");
    await page.locator(".tn-filter-chip button").click();
    await expect.poll(() => setCalls(page).then((c) => c.at(-1))).toEqual(["notifications.custom_filters", "[]"]);
    await context.close();
  });

  test("a list over the host's limit fails and the chips return", async () => {
    const settings = { ...EN, "notifications.custom_filters": '["one"]' };
    const { page, context } = await openSettings(settings, {
      failures: { set_setting: "setting value too long for key: notifications.custom_filters" },
    });
    await tab(page, "notifications");
    await page.locator(".tn-filter-editor input").fill("x".repeat(600));
    await page.locator(".tn-filter-editor button", { hasText: "Add Pattern" }).click();
    await expect.poll(() => result(page)).toBe(
      "Failed: setting value too long for key: notifications.custom_filters",
    );
    expect(await page.locator(".tn-filter-chip").allTextContents()).toEqual(["one×"]);
    await context.close();
  });
});

describe("shortcuts, usage and labs", () => {
  test("shortcut key caps split at every +", async () => {
    const { page, context } = await openSettings(EN);
    await tab(page, "shortcuts");
    const caps = (label: string) =>
      page.locator(".tn-shortcut-row", { hasText: label }).first().locator("kbd").allTextContents();
    expect(await caps("Toggle Panel")).toEqual(["Ctrl", "G"]);
    expect(await caps("Select Option")).toEqual(["Ctrl", "1-9"]);
    expect(await caps("Navigate Sessions")).toEqual(["↑", "↓"]);
    expect(await caps("Collapse Panel")).toEqual(["Esc"]);
    await context.close();
  });

  test("debug mode follows the host's answer; a failure keeps it and says Failed", async () => {
    const { page, context } = await openSettings(EN, { responses: { set_debug_mode_enabled: true } });
    await tab(page, "labs");
    const debug = row(page, "Debug mode").locator("[role=switch]");
    await debug.click();
    await expect.poll(() => result(page)).toBe("Debug mode ON - restart Mewlark for verbose logs.");
    expect(await debug.getAttribute("aria-checked")).toBe("true");
    expect((await calls(page, "set_debug_mode_enabled"))[0].args).toEqual({ enabled: true });
    await page.evaluate(() => (window.__stub.config.failures = { set_debug_mode_enabled: "io error: denied" }));
    await debug.click();
    await expect.poll(() => result(page)).toBe("Failed: io error: denied");
    expect(await debug.getAttribute("aria-checked")).toBe("true");
    await context.close();
  });

  test("switching to Japanese re-labels at once; untranslated labels fall back to English", async () => {
    const { page, context } = await openSettings(EN, { responses: { set_setting: { "app.language": "ja" } } });
    await tab(page, "language");
    await page.locator(".tn-settings-segment", { hasText: "日本語" }).click();
    expect(await page.locator(".tn-settings-window-head h1").textContent()).toBe("言語");
    await tab(page, "sound");
    expect(await row(page, "音量").count()).toBe(1);
    await tab(page, "display");
    expect(await page.locator(".tn-settings-section-title").first().textContent()).toBe("Live Preview");
    await context.close();
  });
});

describe("screenshots", () => {
  test.each(["general", "display", "sound", "notifications", "language", "shortcuts", "usage", "labs"])("%s page in English", async (id) => {
    const { page, context, consoleErrors } = await openSettings(EN);
    await tab(page, id);
    await screenshot(page, `settings-${id}-en`);
    expect(consoleErrors).toEqual([]);
    await context.close();
  });

  test("display page in Traditional Chinese", async () => {
    const { page, context, consoleErrors } = await openSettings({});
    await screenshot(page, "settings-display-zh-TW");
    expect(consoleErrors).toEqual([]);
    await context.close();
  });
});

describe("controls that cannot be used", () => {
  // Disabled controls look it: dimmed, with a cursor that says so, not lit under the pointer.
  test("with sound off, the sound controls, Play test and a Reset at its default look disabled", async () => {
    const { page, context } = await openBar(
      env.browser(),
      env.url(),
      { responses: { get_all_settings: { "app.language": "en", "sound.enabled": "false" } } },
      { viewport: { width: 900, height: 900 }, query: "?window=settings" },
    );
    await page.waitForFunction(() => window.__stub?.listens.includes("mewlark:update"));
    await tab(page, "sound");
    const look = (selector: string) =>
      page.locator(selector).first().evaluate((e) => {
        const style = getComputedStyle(e);
        return { disabled: (e as HTMLButtonElement).disabled, opacity: Number(style.opacity), cursor: style.cursor };
      });
    for (const selector of [".tn-sound-play", ".tn-settings-select", "button:has-text('Play test')", ".tn-settings-reset:disabled"]) {
      const seen = await look(selector);
      expect(seen.disabled, selector).toBe(true);
      expect(seen.opacity, selector).toBeLessThan(0.6);
      expect(seen.cursor, selector).toBe("not-allowed");
    }
    await screenshot(page, "settings-sound-off");
    await tab(page, "labs");
    const threshold = await look("input[type=number]");
    expect(threshold.disabled).toBe(true);
    expect(threshold.opacity).toBeLessThan(0.6);
    await context.close();
  });
});
