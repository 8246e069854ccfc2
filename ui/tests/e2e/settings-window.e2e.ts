import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, openBar, screenshot, useBrowser, type StubConfig, settingsResult } from "./harness";

const env = useBrowser();

async function openSettings(config: StubConfig = {}, options: { clock?: boolean } = {}) {
  const opened = await openBar(env.browser(), env.url(), config, {
    viewport: { width: 900, height: 720 },
    query: "?window=settings",
    clock: options.clock,
  });
  await opened.page.waitForFunction(() => window.__stub?.listens.includes("mewlark:update"));
  await opened.page.locator(".tn-settings-window").waitFor();
  return opened;
}

const withLanguage = (language: string | null, extra: Record<string, unknown> = {}): StubConfig => ({
  responses: { get_all_settings: language === null ? {} : { "app.language": language }, ...extra },
});

const title = (page: Page) => page.locator(".tn-settings-window-head h1").textContent();
const navLabels = (page: Page) => page.locator(".tn-settings-nav-item").allTextContents();
const groupTitles = (page: Page) => page.locator(".tn-settings-nav-title").allTextContents();
const result = settingsResult;

describe("settings window shell", () => {
  test("opens on the display page in Traditional Chinese without a stored or with an unknown language", async () => {
    for (const language of [null, "fr"]) {
      const { page, consoleErrors, context } = await openSettings(withLanguage(language));
      await expect.poll(() => calls(page, "list_sessions").then((c) => c.length)).toBe(1);
      expect(await title(page)).toBe("顯示");
      expect(await groupTitles(page)).toEqual(["設定", "進階", "Mewlark"]);
      expect(await page.locator("#tn-settings-search").getAttribute("placeholder")).toBe("搜尋設定");
      expect(await page.locator(".tn-settings-close").textContent()).toBe("關閉");
      expect(consoleErrors).toEqual([]);
      await context.close();
    }
  });

  test.each([
    ["en", "Display", "Bar appearance, size, typography, and display placement.", "Sound"],
    ["zh-TW", "顯示", "浮動列外觀、尺寸、字體與螢幕位置。", "聲音"],
    ["zh-CN", "显示", "浮动栏外观、尺寸、字体与屏幕位置。", "声音"],
    ["ja", "表示", "バーの外観、サイズ、文字、表示先。", "サウンド"],
    ["ko", "표시", "바 모양, 크기, 글꼴, 디스플레이 위치.", "소리"],
  ])("in %s the head and search speak the language, and English words still find pages", async (lang, head, subtitle, sound) => {
    const { page, context } = await openSettings(withLanguage(lang));
    await expect.poll(() => title(page)).toBe(head);
    expect(await page.locator(".tn-settings-window-head p").textContent()).toBe(subtitle);
    await page.fill("#tn-settings-search", "  SOUND ");
    expect(await navLabels(page)).toEqual([`S${sound}`]);
    await page.fill("#tn-settings-search", sound);
    expect(await navLabels(page)).toEqual([`S${sound}`]);
    // Nothing matches: the three group titles stay, the page does not change.
    await page.fill("#tn-settings-search", "zzzz");
    expect(await navLabels(page)).toEqual([]);
    expect(await page.locator(".tn-settings-nav-title").count()).toBe(3);
    expect(await title(page)).toBe(head);
    await page.fill("#tn-settings-search", "");
    await page.click(".tn-settings-nav-item[data-tab=sound]");
    expect(await title(page)).toBe(sound);
    expect(await page.locator(".tn-settings-nav-item.active").getAttribute("data-tab")).toBe("sound");
    await context.close();
  });

  test("Escape closes and Ctrl+F focuses the search, each only while its setting is on", async () => {
    const on = await openSettings(withLanguage("en"));
    await expect.poll(() => title(on.page)).toBe("Display");
    await on.page.keyboard.press("Control+f");
    expect(await on.page.evaluate(() => document.activeElement?.id)).toBe("tn-settings-search");
    await on.page.keyboard.press("Escape");
    expect(await calls(on.page, "close_settings_window")).toHaveLength(1);
    await on.context.close();

    const off = await openSettings({
      responses: {
        get_all_settings: { "app.language": "en", "shortcuts.esc_close_settings": "false", "shortcuts.settings_search": "false" },
      },
    });
    await expect.poll(() => title(off.page)).toBe("Display");
    const prevented = await off.page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(false);
    expect(await off.page.evaluate(() => document.activeElement?.id ?? "")).not.toBe("tn-settings-search");
    await off.page.keyboard.press("Escape");
    expect(await calls(off.page, "close_settings_window")).toHaveLength(0);
    await off.context.close();
  });

  test("a failed settings read leaves the defaults and shows no message; other load calls fall back", async () => {
    const { page, context } = await openSettings({
      failures: { get_all_settings: "database is locked" },
    });
    expect(await title(page)).toBe("顯示");
    expect(await result(page)).toBeNull();
    expect(await calls(page, "list_monitors")).toHaveLength(0);
    await context.close();
  });

  test("texts wait for the first load, so an English window never draws the default Chinese; a slow load shows the defaults after a moment", async () => {
    const held = (lang: string): StubConfig => ({ ...withLanguage(lang), held: ["get_all_settings"] });
    const quick = await openSettings(held("en"), { clock: true });
    expect(await quick.page.locator(".tn-settings-nav-item").count()).toBe(0);
    await quick.page.evaluate(() => window.__stub.release("get_all_settings"));
    await expect.poll(() => title(quick.page)).toBe("Display");
    expect(await groupTitles(quick.page)).toEqual(["Settings", "Advanced", "Mewlark"]);
    await quick.context.close();

    const slow = await openSettings(held("en"), { clock: true });
    await slow.page.clock.runFor(399);
    expect(await slow.page.locator(".tn-settings-nav-item").count()).toBe(0);
    await slow.page.clock.runFor(1);
    await expect.poll(() => title(slow.page)).toBe("顯示");
    await slow.page.evaluate(() => window.__stub.release("get_all_settings"));
    await expect.poll(() => title(slow.page)).toBe("Display");
    await slow.context.close();
  });
});

