import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { emit, openBar, useBrowser, waitForStartup, type StubConfig } from "./harness";

const env = useBrowser();

async function openExpanded(config: StubConfig = {}) {
  const opened = await openBar(env.browser(), env.url(), config, { viewport: { width: 620, height: 520 } });
  await waitForStartup(opened.page);
  await opened.page.mouse.move(300, 10);
  await opened.page.locator(".tn-bar.expanded").waitFor();
  return opened;
}

/** Each badge as its parts: label, used part, remaining part. */
const badges = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".tn-usage")].map((b) => [...b.children].map((c) => `${c.className}|${c.textContent}`)),
  );
const logo = (page: Page) => page.locator("button[aria-label='Switch provider']");
const logoState = (page: Page) =>
  logo(page).evaluate((b: HTMLButtonElement) => ({
    disabled: b.disabled,
    title: b.title,
    toggle: b.classList.contains("tn-logo-btn-toggle"),
    logo: [...(b.querySelector("svg")?.classList ?? [])].find((c) => c.startsWith("tn-provider-") && c !== "tn-provider-logo"),
  }));
const stored = (page: Page) => page.evaluate(() => window.localStorage.getItem("tn_active_provider"));
const ahead = (minutes: number) => new Date(Date.now() + minutes * 60_000).toISOString();

function percentSnapshot(five: number, seven: number, source: string) {
  return {
    fiveHour: { tokens: 0, messages: 0, usedPercentage: five, resetsAt: ahead(61.5) },
    sevenDay: { tokens: 0, messages: 0, usedPercentage: seven, resetsAt: ahead(25.5 * 60) },
    computedAt: Date.now(),
    source,
  };
}

describe("usage badges", () => {
  test("placeholder before the first usage event", async () => {
    const { page, consoleErrors } = await openExpanded();
    expect(await badges(page)).toEqual([
      ["tn-usage-label|5h", "tn-usage-pct tn-tone-cool zero|0%", "tn-usage-rem|4h59m"],
      ["tn-usage-label|7d", "tn-usage-pct tn-tone-warm zero|0%", "tn-usage-rem|5d7h"],
    ]);
    const state = await logoState(page);
    expect(state.disabled).toBe(true);
    expect(state.title).toBe("Showing claude usage");
    expect(consoleErrors).toEqual([]);
  });

  test("percentages with remaining time, and the logo switching claude, codex, claude", async () => {
    const { page, consoleErrors } = await openExpanded();
    await emit(page, "mewlark:usage", {
      claude: percentSnapshot(37.5, 12, "statusline"),
      codex: percentSnapshot(80, 40.4, "codex-jsonl"),
      computedAt: Date.now(),
    });
    await expect.poll(() => badges(page)).toEqual([
      ["tn-usage-label|5h", "tn-usage-pct tn-tone-cool|38%", "tn-usage-rem|1h1m"],
      ["tn-usage-label|7d", "tn-usage-pct tn-tone-warm|12%", "tn-usage-rem|1d1h"],
    ]);
    expect(await logoState(page)).toMatchObject({
      disabled: false,
      toggle: true,
      title: "Showing claude usage — click to switch",
      logo: "tn-provider-claude",
    });

    await logo(page).click();
    await expect.poll(() => logoState(page)).toMatchObject({ title: "Showing codex usage — click to switch", logo: "tn-provider-codex" });
    expect((await badges(page)).map((b) => b[1])).toEqual(["tn-usage-pct tn-tone-cool|80%", "tn-usage-pct tn-tone-warm|40%"]);
    expect(await stored(page)).toBe("codex");
    await logo(page).click();
    await expect.poll(() => logoState(page)).toMatchObject({ title: "Showing claude usage — click to switch" });
    expect(await stored(page)).toBe("claude");

    // With the Codex bridge off only Claude is visible: the logo cannot switch.
    await emit(page, "mewlark:settings-snapshot", { "usage.codex_bridge": "false" });
    await expect.poll(() => logoState(page)).toMatchObject({ disabled: true, toggle: false, title: "Showing claude usage" });
    expect(consoleErrors).toEqual([]);
  });

  test("a usage event without the stored provider's data switches to the first visible one and stores it", async () => {
    const { page } = await openExpanded({ storage: { tn_active_provider: "gemini" } });
    // The placeholder holds Claude alone, so Claude shows; the stored choice is untouched.
    expect(await logoState(page)).toMatchObject({ title: "Showing claude usage" });
    expect(await stored(page)).toBe("gemini");
    await emit(page, "mewlark:usage", {
      codex: percentSnapshot(10, 20, "codex-jsonl"),
      computedAt: Date.now(),
    });
    await expect.poll(() => stored(page)).toBe("codex");
    expect(await logoState(page)).toMatchObject({ title: "Showing codex usage", disabled: true });
  });

  test("token badges, number formats and unknown reset times", async () => {
    const { page } = await openExpanded({ storage: { tn_active_provider: "gemini" } });
    const gemini = (five: number, seven: number) => ({
      gemini: {
        fiveHour: { tokens: five, messages: 1 },
        sevenDay: { tokens: seven, messages: 1 },
        computedAt: Date.now(),
        source: "gemini-jsonl",
      },
      computedAt: Date.now(),
    });
    await emit(page, "mewlark:usage", gemini(0, 1234));
    await expect.poll(() => badges(page)).toEqual([
      ["tn-usage-label|5h", "tn-usage-token tn-tone-cool zero|0 tok", "tn-usage-rem|n/a"],
      ["tn-usage-label|7d", "tn-usage-token tn-tone-warm|1.2k tok", "tn-usage-rem|n/a"],
    ]);
    const formats: Array<[number, string]> = [
      [640, "640 tok"], [9_999, "10.0k tok"], [85_000, "85k tok"], [999_999, "1000k tok"],
      [1_200_000, "1.2M tok"], [12_400_000, "12M tok"],
    ];
    for (const [tokens, text] of formats) {
      await emit(page, "mewlark:usage", gemini(tokens, 0));
      await expect.poll(async () => (await badges(page))[0][1]).toBe(`tn-usage-token tn-tone-cool|${text}`);
    }
  });

  test("display values, hidden badges and the clean display mode", async () => {
    const { page } = await openExpanded();
    await emit(page, "mewlark:usage", { claude: percentSnapshot(37.5, 12, "anthropic-oauth"), computedAt: Date.now() });
    await emit(page, "mewlark:settings-snapshot", { "usage.display_value": "used" });
    await expect.poll(() => badges(page)).toEqual([
      ["tn-usage-label|5h", "tn-usage-pct tn-tone-cool|38%"],
      ["tn-usage-label|7d", "tn-usage-pct tn-tone-warm|12%"],
    ]);
    await emit(page, "mewlark:settings-snapshot", { "usage.display_value": "remaining" });
    await expect.poll(() => badges(page)).toEqual([
      ["tn-usage-label|5h", "tn-usage-rem|1h1m"],
      ["tn-usage-label|7d", "tn-usage-rem|1d1h"],
    ]);
    await emit(page, "mewlark:settings-snapshot", { "display.mode": "clean" });
    await expect.poll(() => page.locator(".tn-usage").first().isVisible()).toBe(false);
    await emit(page, "mewlark:settings-snapshot", { "usage.show_badges": "false" });
    await expect.poll(() => page.locator(".tn-usage").count()).toBe(0);
  });
});
