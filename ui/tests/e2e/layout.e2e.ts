// Layout as a person sees it, measured in the browser: nothing wraps inside a word or a pill, nothing
// lies over something else, every icon is drawn, and the panels show what they hold.
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, openBar, session, useBrowser, waitForStartup } from "./harness";

const env = useBrowser();

/** The settings window's default and minimum sizes. */
const SIZES = [
  { width: 880, height: 640 },
  { width: 720, height: 540 },
] as const;

async function openSettings(language: string, viewport: { width: number; height: number }, extra: Record<string, string> = {}) {
  const opened = await openBar(
    env.browser(),
    env.url(),
    {
      responses: {
        get_all_settings: { "app.language": language, ...extra },
        list_sessions: [session("s1")],
        check_for_updates: {
          state: "available",
          installedVersion: "5.1.2",
          channel: "Stable",
          message: "A Mewlark update is available.",
          availableVersion: "5.2.0",
          releaseUrl: "https://example.com/releases/5.2.0",
        },
      },
    },
    { viewport, query: "?window=settings" },
  );
  await opened.page.waitForFunction(() => window.__stub?.listens.includes("mewlark:update"));
  await expect.poll(() => calls(opened.page, "list_sessions").then((c) => c.length)).toBe(1);
  return opened;
}

/** Opens a page of the settings window with everything on it unfolded. */
async function showTab(page: Page, tab: string) {
  await page.click(`.tn-settings-nav-item[data-tab=${tab}]`);
  if (tab === "integrations") {
    for (const head of await page.locator(".tn-integration-source-title:not([disabled])").all()) await head.click();
  }
  if (tab === "about") {
    await page.click(".tn-update-check");
    await page.locator(".tn-about-update-row").waitFor();
  }
}

/** Elements whose text wraps onto more than one line, described for the failure message. */
function wrappedTexts(page: Page, selector: string) {
  return page.$$eval(selector, (els) =>
    els
      .filter((el) => {
        // Line boxes of the text alone: a control inside (the file picker under Import) is no line.
        const tops = new Set<number>();
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
        }
        return tops.size > 1;
      })
      .map((el) => el.textContent),
  );
}

/** Rows whose label column overlaps their control, or is squeezed to a sliver. */
function crampedRows(page: Page) {
  return page.$$eval(".tn-settings-row", (rows) =>
    rows
      .map((row) => {
        const copy = row.querySelector(":scope > .tn-settings-copy")?.getBoundingClientRect();
        const control = row.querySelector(":scope > .tn-settings-control")?.getBoundingClientRect();
        if (!copy || !control) return null;
        const overlap = copy.right > control.left + 0.5 && copy.bottom > control.top + 0.5 && control.bottom > copy.top + 0.5;
        return overlap || copy.width < 100 ? row.textContent : null;
      })
      .filter((t) => t !== null),
  );
}

const ONE_LINE = [
  ".tn-toggle-pill",
  ".tn-settings-close",
  ".tn-settings-reset",
  ".tn-settings-segment",
  ".tn-update-status",
  ".tn-about-mini-button",
  ".tn-update-now-button",
  ".tn-custom-sound-actions > *",
  ".tn-preview-count",
].join(", ");

describe("settings window at its default and minimum sizes", () => {
  test.each(["en", "ja"].flatMap((lang) => SIZES.map((size) => [lang, size] as const)))(
    "%s %o: pills, buttons and badges stay on one line; labels keep their column",
    async (lang, size) => {
      const { page, context } = await openSettings(lang, size);
      for (const tab of ["general", "display", "sound", "integrations", "usage", "labs", "about"]) {
        await showTab(page, tab);
        expect({ tab, wrapped: await wrappedTexts(page, ONE_LINE) }).toEqual({ tab, wrapped: [] });
        expect({ tab, cramped: await crampedRows(page) }).toEqual({ tab, cramped: [] });
      }
      await context.close();
    },
  );
});

describe("icons", () => {
  /** Size of the element's SVG and how many shapes it draws; null without one. */
  const svgIn = (page: Page, selector: string) =>
    page.$$eval(selector, (els) =>
      els.map((el) => {
        const svg = el.querySelector("svg");
        if (!svg) return null;
        const box = svg.getBoundingClientRect();
        return { width: Math.round(box.width), shapes: svg.querySelectorAll("path, rect, circle").length };
      }),
    );

  test("integration sources: a 22 px brand icon in every tile; the open group's chevron turns, not a bar", async () => {
    const { page, context } = await openSettings("en", SIZES[0]);
    await page.click(".tn-settings-nav-item[data-tab=integrations]");
    const icons = await svgIn(page, ".tn-integration-brand-icon-wrap");
    expect(icons.length).toBe(9);
    for (const icon of icons) {
      expect(icon?.width).toBe(22);
      expect(icon!.shapes).toBeGreaterThan(0);
    }
    const aider = page.locator(".tn-integration-source", { hasText: "Aider" });
    const chevron = aider.locator(".tn-integration-source-chevron");
    expect((await svgIn(page, ".tn-integration-source-chevron")).every((c) => c !== null && c.shapes > 0)).toBe(true);
    expect((await chevron.textContent())?.trim()).toBe("");
    const closed = await chevron.evaluate((e) => getComputedStyle(e).transform);
    await aider.locator(".tn-integration-source-title").click();
    await expect.poll(() => aider.getAttribute("class")).toContain("tn-integration-source-open");
    await expect.poll(() => chevron.evaluate((e) => getComputedStyle(e).transform)).not.toBe(closed);
    await context.close();
  });

  test("about page: the 120 px tile around the mascot and a glyph on every row", async () => {
    const { page, context } = await openSettings("en", SIZES[0]);
    await showTab(page, "about");
    const tile = await page.locator(".tn-about-identity .tn-about-app-icon").boundingBox();
    expect([tile?.width, tile?.height]).toEqual([120, 120]);
    expect(await page.locator(".tn-about-app-icon .tn-pixel-cat-sprite").count()).toBe(1);
    // The diagnostics explanation continues the export row and has no glyph of its own.
    const rows = ".tn-about-row:not(:has(.tn-about-diagnostics-actions)) > .tn-about-row-icon";
    const glyphs = await svgIn(page, rows);
    expect(glyphs.length).toBe(9);
    for (const glyph of glyphs) {
      expect(glyph?.width).toBe(24);
      expect(glyph!.shapes).toBeGreaterThan(0);
    }
    await context.close();
  });
});

describe("display and sound pages", () => {
  test("live preview: a drawn status dot; the session word hides below 360 px and never wraps", async () => {
    const { page, context } = await openSettings("en", SIZES[1]);
    const dot = page.locator(".tn-settings-preview .tn-status-dot");
    const look = await dot.evaluate((e) => ({ w: e.getBoundingClientRect().width, bg: getComputedStyle(e).backgroundColor }));
    expect(look.w).toBe(7);
    expect(look.bg).not.toBe("rgba(0, 0, 0, 0)");
    const count = page.locator(".tn-preview-count");
    expect(await count.innerText()).toBe("1");
    await emit(page, "mewlark:settings-snapshot", { "app.language": "en", "bar.collapsed_width": "400" });
    await expect.poll(() => count.innerText()).toBe("1 session");
    expect(await wrappedTexts(page, ".tn-preview-count")).toEqual([]);
    await context.close();
  });

  test("agent preview: name, line and mark stand apart; the card preview is a card, not a black box", async () => {
    const { page, context } = await openSettings("en", SIZES[1]);
    const gaps = await page.$$eval(".tn-agent-preview-row", (rows) =>
      rows.map((row) => {
        const parts = [...row.children].filter((c) => c.textContent !== "").map((c) => c.getBoundingClientRect());
        return Math.min(...parts.slice(1).map((r, i) => r.left - parts[i]!.right));
      }),
    );
    expect(gaps.length).toBe(5);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(6);
    const card = await page.locator(".tn-settings-card-preview").evaluate((e) => {
      const s = getComputedStyle(e);
      const box = e.getBoundingClientRect();
      const text = document.createRange();
      text.selectNodeContents(e);
      const line = text.getBoundingClientRect();
      return { border: s.borderTopStyle, height: box.height, centred: Math.abs(line.top + line.height / 2 - (box.top + box.height / 2)) < 2 };
    });
    expect(card).toEqual({ border: "dashed", height: 72, centred: true });
    await context.close();
  });

  test("sound page: Import is a button like Test and Remove beside it; so is Add Pattern", async () => {
    const { page, context } = await openSettings("en", SIZES[1]);
    await page.click(".tn-settings-nav-item[data-tab=sound]");
    const boxes = await page.$$eval(".tn-custom-sound-actions > *", (els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        const s = getComputedStyle(e);
        return { top: r.top, height: r.height, border: s.borderTopStyle, align: s.placeItems };
      }),
    );
    expect(boxes.length).toBe(3);
    expect(boxes[0]).toEqual(boxes[1]);
    expect(boxes[0]!.border).toBe("solid");

    // The custom filter's Add Pattern is drawn as a button as well.
    await page.click(".tn-settings-nav-item[data-tab=notifications]");
    const add = await page.$eval(".tn-filter-input-row button", (e) => {
      const s = getComputedStyle(e);
      return { border: s.borderTopStyle, minHeight: s.minHeight };
    });
    expect(add).toEqual({ border: "solid", minHeight: "32px" });
    await context.close();
  });
});

describe("bar panels", () => {
  async function openExpanded(responses: Record<string, unknown>, settings: Record<string, string> = {}) {
    const opened = await openBar(env.browser(), env.url(), { responses: { get_all_settings: settings, ...responses } }, {
      viewport: { width: 620, height: 520 },
    });
    await waitForStartup(opened.page);
    await opened.page.mouse.move(300, 10);
    await opened.page.locator(".tn-bar.expanded").waitFor();
    return opened;
  }

  /** Whether every element matched lies fully inside the bar and inside its scroll box. */
  const allShown = (page: Page, selector: string, box: string) =>
    page.evaluate(
      ([sel, boxSel]) => {
        const bar = document.querySelector(".tn-bar")!.getBoundingClientRect();
        const scroll = document.querySelector(boxSel)!.getBoundingClientRect();
        return [...document.querySelectorAll(sel)].map((e) => {
          const r = e.getBoundingClientRect();
          return r.height > 0 && r.top >= scroll.top - 0.5 && r.bottom <= Math.min(scroll.bottom, bar.bottom) + 0.5;
        });
      },
      [selector, box] as const,
    );

  test.each(["560px", "360px"])("consent at %s wide: the whole preview is shown and Connect is on screen", async (width) => {
    const { page, context } = await openExpanded({ is_claude_code_registered: false }, { "panel.max_width": width });
    const preview = page.locator(".tn-consent-preview");
    await expect.poll(() => preview.evaluate((e) => e.clientHeight >= e.scrollHeight - 1 && e.clientHeight > 100)).toBe(true);
    await expect.poll(() => allShown(page, ".tn-consent-preview, .tn-consent-actions .tn-btn", ".tn-consent")).toEqual([
      true, true, true,
    ]);
    await context.close();
  });

  const OPTIONS = [{ label: "Postgres", description: "the usual" }, { label: "SQLite" }, { label: "MySQL" }];
  const ask = (extra: Record<string, unknown>) => ({
    request_id: "q1",
    session_id: "s1",
    agent: "Claude",
    answer_transport: "hook",
    question: "Which database?",
    options: OPTIONS,
    ...extra,
  });

  test("four options, the Other field and two sessions under the panel: no option lies under the field", async () => {
    const { page, context } = await openExpanded({ list_sessions: [session("s1"), session("s2"), session("s3")] });
    await emit(page, "mewlark:question-request", ask({ options: [...OPTIONS, { label: "DuckDB", description: "embedded" }] }));
    await page.locator(".tn-question-freeform").waitFor();
    await page.waitForTimeout(400);
    const overlaps = await page.evaluate(() => {
      const field = document.querySelector(".tn-question-freeform-row")!.getBoundingClientRect();
      return [...document.querySelectorAll(".tn-question-option")].map((o) => {
        const r = o.getBoundingClientRect();
        return r.bottom > field.top + 0.5 && r.top < field.bottom - 0.5;
      });
    });
    expect(overlaps).toEqual([false, false, false, false]);
    await context.close();
  });

  test.each([
    ["", true],
    [" when it waits in the collapsed bar", false],
  ])("two questions: the second one and Submit are on screen without scrolling%s", async (_, hoverFirst) => {
    // Opened with the question already there, the bar first measures the panel while the detail is
    // still growing from nothing.
    const { page, context } = hoverFirst
      ? await openExpanded({ list_sessions: [session("s1")] })
      : await openBar(env.browser(), env.url(), { responses: { get_all_settings: {}, list_sessions: [session("s1")] } }, {
          viewport: { width: 620, height: 520 },
        });
    if (!hoverFirst) await waitForStartup(page);
    await emit(
      page,
      "mewlark:question-request",
      ask({
        questions: [
          { index: 0, header: "Storage", question: "Which database?", options: OPTIONS },
          { index: 1, header: "Cache", question: "Which cache?", options: [{ label: "Redis" }, { label: "None" }] },
        ],
      }),
    );
    if (!hoverFirst) await page.mouse.move(300, 10);
    await page.locator(".tn-question-submit").waitFor();
    await expect
      .poll(() => allShown(page, ".tn-question-option, .tn-question-freeform, .tn-question-submit", ".tn-question-list"))
      .toEqual(Array(8).fill(true));
    await context.close();
  });

  test("a long question with other sessions under it keeps most of the room; Submit stays in its scroll area", async () => {
    const others = ["s2", "s3", "s4", "s5"].map((id) => session(id, { youSay: `Work on ${id}` }));
    const { page, context } = await openExpanded({ list_sessions: [session("s1"), ...others] });
    const many = ["a", "b", "c", "d"].map((label) => ({ label, description: "one of several" }));
    await emit(
      page,
      "mewlark:question-request",
      ask({
        questions: [
          { index: 0, header: "Rounding", question: "How should totals be rounded?", options: many },
          { index: 1, header: "Scope", question: "Which documents?", options: many.slice(0, 3), multiSelect: true },
        ],
      }),
    );
    await page.locator(".tn-question-submit").waitFor();
    await page.waitForTimeout(600);
    const room = await page.evaluate(() => {
      const list = document.querySelector(".tn-question-list") as HTMLElement;
      const others = document.querySelector(".tn-question-context-sessions") as HTMLElement;
      return {
        question: list.getBoundingClientRect().height,
        others: others.getBoundingClientRect().height,
        submitInList: list.contains(document.querySelector(".tn-question-submit")),
      };
    });
    expect(room.question).toBeGreaterThanOrEqual(250);
    expect(room.others).toBeLessThanOrEqual(70);
    expect(room.submitInList).toBe(true);
    await context.close();
  });

  test("permission buttons on the narrowest bar: each on one line, none past the bar's edge", async () => {
    const { page, context } = await openExpanded({ list_sessions: [session("s1")] }, { "panel.max_width": "360px" });
    await emit(page, "mewlark:permission-request", {
      request_id: "p1", session_id: "s1", agent: "Claude", tool: "Bash", target: "rm -rf build", risk: "high", diff: null,
    });
    await page.locator(".tn-permission-actions .tn-btn-warn").waitFor();
    const buttons = await page.evaluate(() => {
      const bar = document.querySelector(".tn-bar")!.getBoundingClientRect();
      return [...document.querySelectorAll(".tn-permission-actions .tn-btn")].map((b) => {
        const r = b.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(b).lineHeight) || 16;
        return { oneLine: r.height < line * 2 + 12, inside: r.right <= bar.right + 0.5 && r.left >= bar.left - 0.5 };
      });
    });
    expect(buttons).toEqual(Array(3).fill({ oneLine: true, inside: true }));
    await context.close();
  });

  test("session cards on the narrowest bar: the title keeps a readable column, the tags wrap", async () => {
    const list = [session("s1", { status: "active", youSay: "Refactor the storage layer" }), session("s2")];
    const { page, context } = await openExpanded({ list_sessions: list }, { "panel.max_width": "360px" });
    const widths = await page.$$eval(".tn-session .tn-session-text", (els) => els.map((e) => e.getBoundingClientRect().width));
    expect(widths.length).toBe(2);
    for (const width of widths) expect(width).toBeGreaterThanOrEqual(110);
    await context.close();
  });

  test("collapsed bar: the agent label is not cut beside a long title", async () => {
    const lead = session("s1", { agent: "claude", youSay: "Refactor the storage layer of the whole project" });
    const { page, context } = await openBar(env.browser(), env.url(), { responses: { list_sessions: [lead] } });
    await waitForStartup(page);
    const agent = page.locator(".tn-idle-agent");
    await expect.poll(() => agent.evaluate((e) => e.scrollWidth <= e.clientWidth && e.clientWidth > 0)).toBe(true);
    expect(await agent.innerText()).toBe("claude");
    await context.close();
  });
});
