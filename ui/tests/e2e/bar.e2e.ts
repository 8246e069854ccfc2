import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, openBar, screenshot, session, useBrowser, waitForStartup, type StubConfig } from "./harness";

const env = useBrowser();

const isExpanded = (page: Page) => page.evaluate(() => document.querySelector(".tn-bar")!.classList.contains("expanded"));
const sizeCalls = async (page: Page) => (await calls(page, "set_bar_size")).map((c) => c.args);
const soundKinds = async (page: Page) => (await calls(page, "play_sound_effect")).map((c) => c.args.kind);
const setResponse = (page: Page, command: string, value: unknown) =>
  page.evaluate(([c, v]) => ((window.__stub.config.responses ??= {})[c as string] = v), [command, value] as const);

async function openExpanded(config: StubConfig, viewport = { width: 620, height: 520 }) {
  const opened = await openBar(env.browser(), env.url(), config, { viewport });
  await waitForStartup(opened.page);
  await opened.page.mouse.move(300, 10);
  await opened.page.locator(".tn-bar.expanded").waitFor();
  return opened;
}

/**
 * The hand back over the bar after a panel went from under it: a busy machine may already have
 * let the bar collapse, and a pointer that comes back while it collapses leaves it as it is (by
 * design), so the hand waits for that, then comes onto the bar from outside it.
 */
/** The bar's size at rest: the same box twice, longer apart than its size transition. A button
 *  clicked while the detail still grows can move between the check and the press. */
async function barAtRest(page: Page) {
  const box = () => page.locator(".tn-bar").boundingBox().then((b) => JSON.stringify(b));
  let last = "";
  await expect
    .poll(async () => {
      const now = await box();
      const same = now === last;
      last = now;
      if (!same) await page.waitForTimeout(400);
      return same;
    })
    .toBe(true);
}

async function backOverTheBar(page: Page) {
  await expect.poll(() => page.locator(".tn-bar.tn-bar-collapsing").count()).toBe(0);
  if (!(await isExpanded(page))) await page.mouse.move(300, 500);
  await page.mouse.move(300, 10);
  await page.locator(".tn-bar.expanded").waitFor();
}

/** Expanded with a paused clock: the re-arm of a newly shown request moves only with `runFor`. */
async function openExpandedOnClock(config: StubConfig) {
  const opened = await openBar(env.browser(), env.url(), config, { viewport: { width: 620, height: 520 }, clock: true });
  await waitForStartup(opened.page);
  await emit(opened.page, "mewlark:native-hover", { inside: true });
  await expect.poll(() => isExpanded(opened.page)).toBe(true);
  return opened;
}
const REARM_MS = 600;

function question(id: string, extra: Record<string, unknown> = {}) {
  return {
    request_id: id,
    session_id: "s1",
    agent: "Claude",
    answer_transport: "hook",
    question: "Which database?",
    options: [{ label: "Postgres", description: "the usual" }, { label: "SQLite" }],
    allow_freeform: false,
    ...extra,
  };
}

function permission(id: string, extra: Record<string, unknown> = {}) {
  return {
    request_id: id,
    session_id: "s1",
    agent: "Claude",
    tool: "Bash",
    target: "npm test",
    risk: "medium",
    diff: null,
    ...extra,
  };
}

describe("geometry and hover", () => {
  test("hover delay, the guard after a hover expansion, the 320 ms shrink, and a leave before the delay", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), {}, { clock: true });
    await waitForStartup(page);
    await page.mouse.move(300, 10);
    await page.clock.runFor(149);
    expect(await isExpanded(page)).toBe(false);
    await page.clock.runFor(2);
    await expect.poll(() => isExpanded(page)).toBe(true);
    // The window grew before the page drew the panel.
    expect((await sizeCalls(page)).some((a) => a.expanded === true)).toBe(true);

    // Leaving 100 ms into the 500 ms guard collapses 400 ms after the leave, not 140 ms.
    await setResponse(page, "is_cursor_over_bar", false);
    await page.clock.runFor(100);
    await emit(page, "mewlark:native-hover", { inside: false });
    await page.clock.runFor(390);
    expect(await isExpanded(page)).toBe(true);
    const shrinksBefore = (await sizeCalls(page)).filter((a) => a.expanded === false).length;
    await page.clock.runFor(20);
    expect(await isExpanded(page)).toBe(false);
    expect(await page.locator(".tn-bar.tn-bar-collapsing").count()).toBe(1);
    await page.clock.runFor(330);
    await expect.poll(async () => (await sizeCalls(page)).filter((a) => a.expanded === false).length).toBe(shrinksBefore + 1);
    expect(await page.locator(".tn-bar.tn-bar-collapsing").count()).toBe(0);

    // A leave before the hover delay cancels the expansion.
    await page.mouse.move(300, 400);
    await page.mouse.move(-5, -5);
    await emit(page, "mewlark:native-hover", { inside: false });
    await page.mouse.move(300, 10);
    await page.clock.runFor(50);
    await emit(page, "mewlark:native-hover", { inside: false });
    await page.clock.runFor(500);
    expect(await isExpanded(page)).toBe(false);
    await context.close();
  });

  test("the window follows the pill even when the pointer stays over the window's empty part while the bar closes", async () => {
    // Where the compositor ignores the input shape (sway, for X windows) the page hears the
    // pointer over the whole window: its moves there keep the bar "hovered" while it closes.
    const { page, context } = await openBar(env.browser(), env.url(), {}, { clock: true });
    await waitForStartup(page);
    await page.mouse.move(300, 10);
    await page.clock.runFor(151);
    await expect.poll(() => isExpanded(page)).toBe(true);
    await setResponse(page, "is_cursor_over_bar", false);
    await page.clock.runFor(600);
    await emit(page, "mewlark:native-hover", { inside: false });
    await page.clock.runFor(150);
    expect(await isExpanded(page)).toBe(false);
    const shrinksBefore = (await sizeCalls(page)).filter((a) => a.expanded === false).length;
    // Over the empty part of the window, away from the pill, during the shrink delay; the host's
    // probe finds the pointer over the window.
    await setResponse(page, "is_cursor_over_bar", true);
    await page.mouse.move(580, 300);
    await page.clock.runFor(250);
    await expect.poll(() => page.locator(".tn-bar.tn-bar-collapsing").count()).toBe(0);
    expect(await isExpanded(page)).toBe(false);
    await page.clock.runFor(400);
    await expect.poll(async () => (await sizeCalls(page)).filter((a) => a.expanded === false).length).toBe(shrinksBefore + 1);
    await context.close();
  });

  test("a collapsed idle bar runs no timer, animation or filter; opening starts the probe and the clocks, closing stops them", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: { list_sessions: [session("s1"), session("s2")] },
    });
    // Counts the page's live interval timers, from before the page's own scripts run.
    await page.addInitScript(() => {
      const live = new Set<unknown>();
      const set = window.setInterval.bind(window);
      const clear = window.clearInterval.bind(window);
      window.setInterval = ((...args: Parameters<typeof setInterval>) => {
        const id = set(...args);
        live.add(id);
        return id;
      }) as typeof window.setInterval;
      window.clearInterval = ((id?: number) => {
        live.delete(id);
        clear(id);
      }) as typeof window.clearInterval;
      (window as unknown as { __live: Set<unknown> }).__live = live;
    });
    await page.reload();
    await waitForStartup(page);
    await page.locator(".tn-idle-title").waitFor();
    const liveTimers = () => page.evaluate(() => (window as unknown as { __live: Set<unknown> }).__live.size);
    const look = () =>
      page.evaluate(() => {
        const sprites = [...document.querySelectorAll(".tn-pixel-cat-sprite, .tn-pixel-companion-sprite")];
        const wrap = document.querySelector(".tn-pixel-wrap");
        return {
          sprites: sprites.length,
          animations: document.getAnimations().length,
          filtered: sprites.filter((e) => getComputedStyle(e).filter !== "none").length,
          glow: wrap ? getComputedStyle(wrap, "::before").backgroundImage : "",
        };
      });
    await page.waitForTimeout(300);
    expect(await liveTimers()).toBe(0);
    const idle = await look();
    expect(idle).toMatchObject({ animations: 0, filtered: 0 });
    expect(idle.sprites).toBeGreaterThan(0);
    expect(idle.glow).toMatch(/cat-std-glow-[\w-]+\.png/);

    const poses = async () => {
      const seen = new Set<string>();
      for (let i = 0; i < 6; i++) {
        seen.add(await page.evaluate(() => document.querySelector<HTMLElement>(".tn-session .tn-pixel-cat-sprite")?.style.backgroundPosition ?? ""));
        await page.waitForTimeout(90);
      }
      return seen.size;
    };
    // Open: the cursor probe and the cards' clock run, and the sprites step (on the wall clock's
    // frames, a timer to each next frame).
    await page.mouse.move(300, 10);
    await page.locator(".tn-bar.expanded").waitFor();
    expect(await liveTimers()).toBe(2);
    expect(await poses()).toBeGreaterThan(1);
    expect((await look()).filtered).toBe(0);

    // Closed again (the cursor left): all three stop once the shrink is over.
    await setResponse(page, "is_cursor_over_bar", false);
    await page.mouse.move(300, 400);
    await emit(page, "mewlark:native-hover", { inside: false });
    await expect.poll(() => page.locator(".tn-bar.expanded, .tn-bar.tn-bar-collapsing").count(), { timeout: 3000 }).toBe(0);
    expect(await liveTimers()).toBe(0);
    expect(await poses()).toBe(1);
    await context.close();
  });

  test("expand on hover off: neither the pointer nor the native report expands the bar", async () => {
    const { page, context } = await openBar(
      env.browser(),
      env.url(),
      {
        responses: {
          list_sessions: [session("s1")],
          get_all_settings: { "general.expand_on_hover": "false", "general.auto_collapse_mouse_leave": "false" },
        },
      },
      { clock: true },
    );
    await waitForStartup(page);
    await page.mouse.move(300, 10);
    await emit(page, "mewlark:native-hover", { inside: true });
    await page.clock.runFor(1000);
    expect(await isExpanded(page)).toBe(false);
    // A permission request only expands a bar that is already open.
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.clock.runFor(100);
    expect(await isExpanded(page)).toBe(false);
    expect(await page.locator(".tn-idle-alert-permission .tn-idle-alert-count").textContent()).toBe("1");
    // Pressing the collapsed bar's attention badge is what opens it, and the request can be answered.
    await page.locator(".tn-idle-alert").click({ force: true });
    await expect.poll(() => isExpanded(page)).toBe(true);
    await page.clock.runFor(REARM_MS);
    await page.getByRole("button", { name: /^Allow/ }).click();
    await expect.poll(async () => (await calls(page, "respond_to_permission")).map((c) => c.args.requestId)).toEqual(["p1"]);
    await context.close();
  });

  test("expand on hover off: a press anywhere on the collapsed bar opens it; with hover on a press does not", async () => {
    for (const [hover, opens] of [["false", true], ["true", false]] as const) {
      const { page, context } = await openBar(
        env.browser(),
        env.url(),
        { responses: { list_sessions: [session("s1")], get_all_settings: { "general.expand_on_hover": hover } } },
        { clock: true },
      );
      await waitForStartup(page);
      const box = (await page.locator(".tn-bar").boundingBox())!;
      await page.mouse.move(box.x + 8, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.clock.runFor(50);
      await expect.poll(() => isExpanded(page)).toBe(opens);
      await context.close();
    }
  });

  test("collapse on leave off: leaving keeps the bar open, losing focus closes it", async () => {
    const { page, context } = await openBar(
      env.browser(),
      env.url(),
      { responses: { list_sessions: [session("s1")], get_all_settings: { "general.auto_collapse_mouse_leave": "false" } } },
      { clock: true },
    );
    await waitForStartup(page);
    await emit(page, "mewlark:native-hover", { inside: true });
    await expect.poll(() => isExpanded(page)).toBe(true);
    await setResponse(page, "is_cursor_over_bar", false);
    await emit(page, "mewlark:native-hover", { inside: false });
    await page.clock.runFor(2000);
    expect(await isExpanded(page)).toBe(true);
    await emit(page, "mewlark:window-blur", null);
    expect(await isExpanded(page)).toBe(false);
    await context.close();
  });

  // The list is measured again once the bar has its open width: measured while it was still the
  // collapsed width, long texts wrapped and the bar stayed far taller than its cards.
  test("opened by hover, the bar is as high as its cards at its open width", async () => {
    const long = "Refactor the payment reconciliation job so that retries back off and partial failures are reported";
    const tasks = [0, 1, 2, 3].map((i) => ({ content: `${long} (${i})`, status: i === 0 ? "in_progress" : "pending" }));
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: {
        list_sessions: [
          session("s1", { status: "active", youSay: long, reply: long, tasks, lastEventAt: Date.now() }),
          session("s2", { youSay: long }),
        ],
      },
    }, { viewport: { width: 620, height: 700 } });
    await waitForStartup(page);
    await page.mouse.move(300, 10);
    await page.locator(".tn-bar.expanded").waitFor();
    // Well past the width and height transitions and the size requests that follow them.
    await page.waitForTimeout(1200);
    const band = await page.evaluate(() => {
      const bar = document.querySelector(".tn-bar")!.getBoundingClientRect();
      const cards = [...document.querySelectorAll(".tn-sessions > *")].map((e) => e.getBoundingClientRect().bottom);
      return bar.bottom - Math.max(...cards);
    });
    expect(band).toBeGreaterThan(0);
    expect(band).toBeLessThan(20);
    const last = (await sizeCalls(page)).at(-1)!;
    const bar = (await page.locator(".tn-bar").boundingBox())!;
    expect(last).toEqual({ expanded: true, expandedHeight: Math.round(bar.height) + 12 });
    await context.close();
  });

  test("clean mode: the collapsed bar's cat, badge and count sit together in its centre", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: { list_sessions: [session("s1"), session("s2")], get_all_settings: { "display.mode": "clean" } },
    });
    await waitForStartup(page);
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.locator(".tn-idle-alert").waitFor();
    const layout = await page.evaluate(() => {
      const bar = document.querySelector(".tn-idle")!.getBoundingClientRect();
      const shown = [...document.querySelectorAll(".tn-idle > *")]
        .map((e) => e.getBoundingClientRect())
        .filter((r) => r.width > 0);
      const left = Math.min(...shown.map((r) => r.left));
      const right = Math.max(...shown.map((r) => r.right));
      return { spread: right - left, offCentre: (left + right) / 2 - (bar.left + bar.right) / 2 };
    });
    expect(Math.abs(layout.offCentre)).toBeLessThanOrEqual(1);
    expect(layout.spread).toBeLessThan(110);
    await context.close();
  });

  // The host keeps the window within its limits (a collapsed width of 180 to 820, a panel width of
  // 360 to 820, 24px wider than the bar): the bar stays within them too, so what takes clicks is
  // what is drawn.
  test("the drawn bar keeps to the sizes the window can take", async () => {
    for (const [settings, collapsed, open] of [
      [{ "bar.collapsed_width": "100", "panel.max_width": "300px" }, 180, 360],
      [{ "bar.collapsed_width": "1000", "bar.collapsed_height": "10", "panel.max_width": "900px" }, 820, 820],
    ] as const) {
      const { page, context } = await openBar(env.browser(), env.url(), {
        responses: { list_sessions: [session("s1")], get_all_settings: settings },
      }, { viewport: { width: 900, height: 520 } });
      await waitForStartup(page);
      const size = async () => (await page.locator(".tn-bar").boundingBox())!;
      await expect.poll(async () => (await size()).width).toBe(collapsed);
      if ("bar.collapsed_height" in settings) expect((await size()).height).toBe(24);
      await page.mouse.move(450, 10);
      await page.locator(".tn-bar.expanded").waitFor();
      await expect.poll(async () => (await size()).width).toBe(open);
      await context.close();
    }
  });

  // Only the drawn bar takes the pointer in the desktop window: a pointer that comes back onto the
  // collapsed bar from its margin arrives as a move, never as an enter, and still opens it.
  test("a pointer coming onto the collapsed bar from the margin below opens it", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    const box = (await page.locator(".tn-bar").boundingBox())!;
    await page.mouse.move(300, box.y + box.height + 6);
    // Focus went elsewhere; the pointer, still in the window, keeps its native size.
    await emit(page, "mewlark:window-blur", null);
    await expect.poll(() => isExpanded(page)).toBe(false);
    // The collapse's second stage ends first (a pointer that comes back during it keeps the bar
    // as it is), however late a loaded machine runs its timer.
    await expect.poll(() => page.locator(".tn-bar.tn-bar-collapsing").count()).toBe(0);
    await page.waitForTimeout(500);
    expect(await isExpanded(page)).toBe(false);
    await page.mouse.move(300, 12, { steps: 4 });
    await expect.poll(() => isExpanded(page)).toBe(true);
    await context.close();
  });

  test("heights: session list, permission panel 300, empty panel 246, the height cap", async () => {
    const three = [session("s1", { status: "active" }), session("s2"), session("s3")];
    const { page, context } = await openExpanded({ responses: { list_sessions: three } });
    const barHeight = () => page.locator(".tn-bar").evaluate((el) => el.getBoundingClientRect().height);
    const lastExpandedRequest = async () =>
      (await sizeCalls(page)).filter((a) => a.expanded === true).at(-1)!.expandedHeight as number;
    // Measured again once the bar has its open width: the bar settles at what it last asked for.
    await expect.poll(async () => (await lastExpandedRequest()) - (await barHeight())).toBe(12);
    const listHeight = await barHeight();
    expect(listHeight).toBeGreaterThanOrEqual(146);
    expect(listHeight).toBeLessThanOrEqual(420);

    await emit(page, "mewlark:permission-request", permission("p1"));
    await expect.poll(barHeight).toBe(300);
    await expect.poll(lastExpandedRequest).toBe(312);
    await emit(page, "mewlark:permission-timeout", { request_id: "p1" });
    await expect.poll(() => isExpanded(page)).toBe(false);

    await emit(page, "mewlark:sessions", []);
    await emit(page, "mewlark:native-hover", { inside: true });
    await page.locator(".tn-bar.expanded").waitFor({ timeout: 3000 });
    await expect.poll(barHeight).toBe(246);

    await emit(page, "mewlark:sessions", three);
    await emit(page, "mewlark:settings-snapshot", { "panel.max_height": "140" });
    await expect.poll(barHeight).toBe(140);
    await emit(page, "mewlark:permission-request", permission("p2"));
    await expect.poll(barHeight).toBe(300);
    await context.close();
  });

  test("pin button stores its state and takes the bar out of the drag region", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    const pin = page.getByRole("button", { name: "Toggle pin" });
    // The page tells the host of a press on the free space of the top row, never of one on a button.
    const dragPresses = async () => (await calls(page, "__mewlark_drag_region_pressed")).length;
    const row = page.locator(".tn-topbar .tn-spacer");
    await row.dispatchEvent("mousedown", { button: 0, detail: 1 });
    await expect.poll(dragPresses).toBe(1);
    await pin.dispatchEvent("mousedown", { button: 0, detail: 1 });
    await row.dispatchEvent("mousedown", { button: 0, detail: 2 });
    expect(await pin.getAttribute("title")).toBe("Pin (lock position)");
    await pin.click();
    expect(await pin.getAttribute("title")).toBe("Unpin (drag enabled)");
    await row.dispatchEvent("mousedown", { button: 0, detail: 1 });
    expect(await page.evaluate(() => localStorage.getItem("tn_pinned"))).toBe("1");
    expect(await page.locator(".tn-bar.tn-bar-pinned").count()).toBe(1);
    await page.getByRole("button", { name: "Recenter window" }).click();
    await expect.poll(async () => (await calls(page, "recenter_window")).length).toBe(1);
    // Pinned, the row is no drag region: only the first press was reported.
    expect(await dragPresses()).toBe(1);
    await context.close();
  });
});

describe("session list and cards", () => {
  test("show all: four cards and the button, all five, back to four when one ends", async () => {
    const five = ["a", "b", "c", "d", "e"].map((id) => session(id));
    const { page, context } = await openExpanded({ responses: { list_sessions: five } });
    const cards = page.locator(".tn-sessions > .tn-session");
    expect(await cards.count()).toBe(4);
    const button = page.locator(".tn-show-all");
    expect(await button.textContent()).toBe("Show all 5 sessions");
    await button.click();
    expect(await cards.count()).toBe(5);
    expect(await button.textContent()).toBe("Show fewer sessions");
    await emit(page, "mewlark:sessions", five.slice(0, 4));
    await expect.poll(() => cards.count()).toBe(4);
    expect(await button.count()).toBe(0);
    await emit(page, "mewlark:sessions", five);
    await expect.poll(() => page.locator(".tn-show-all").textContent()).toBe("Show all 5 sessions");
    await context.close();
  });

  test("after a whole list the host's changes update, add and remove cards in the host's order", async () => {
    const list = [
      session("a", { status: "active", lastEventAt: 30, title: "alpha" }),
      session("b", { lastEventAt: 20, title: "beta" }),
      session("c", { lastEventAt: 10, title: "gamma" }),
    ];
    const { page, context } = await openExpanded({ responses: { list_sessions: list } });
    const shown = () =>
      page.locator(".tn-sessions > .tn-session").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-session-id")));
    expect(await shown()).toEqual(["a", "b", "c"]);
    // Changes that come before a whole list belong to what an earlier page held: left alone.
    await emit(page, "mewlark:sessions", { changed: [], positions: [], removed: ["b"] });
    await page.waitForTimeout(100);
    expect(await shown()).toEqual(["a", "b", "c"]);

    await emit(page, "mewlark:sessions", list);
    await emit(page, "mewlark:sessions", {
      changed: [
        session("c", { status: "active", lastEventAt: 40, title: "gamma", reply: "gamma replied" }),
        session("d", { lastEventAt: 5, title: "delta" }),
      ],
      positions: [0, 2],
      removed: ["b"],
    });
    // The new session's prompt leads; the others follow in the host's order (c, which it put first, then a).
    await expect.poll(shown).toEqual(["d", "c", "a"]);
    expect(await page.locator('.tn-session[data-session-id="c"] .tn-session-reply').textContent()).toBe("gamma replied");
    await context.close();
  });

  test("card click moves the card to the top and focuses its terminal; End dismisses without focusing", async () => {
    const list = [session("a", { title: "alpha" }), session("b", { title: "beta" }), session("c", { title: "gamma" })];
    const { page, context } = await openExpanded({ responses: { list_sessions: list } });
    // At start the later of equal prompts leads.
    expect(await page.locator(".tn-session-active").getAttribute("data-session-id")).toBe("c");
    await page.locator('.tn-session-summary[data-session-id="b"]').click();
    expect(await page.locator(".tn-session-active").getAttribute("data-session-id")).toBe("b");
    await expect.poll(async () => (await calls(page, "focus_terminal")).map((c) => c.args)).toEqual([{ sessionId: "b" }]);

    await page.locator('.tn-session[data-session-id="a"] .tn-session-dismiss').click();
    await expect.poll(async () => (await calls(page, "dismiss_session")).map((c) => c.args)).toEqual([{ sessionId: "a" }]);
    expect((await calls(page, "focus_terminal")).length).toBe(1);

    await emit(page, "mewlark:settings-snapshot", { "general.disable_click_to_jump": "true" });
    await page.locator('.tn-session-summary[data-session-id="a"]').click();
    expect(await page.locator(".tn-session-active").getAttribute("data-session-id")).toBe("a");
    await page.waitForTimeout(100);
    expect((await calls(page, "focus_terminal")).length).toBe(1);
    await context.close();
  });

  test("tags: status kinds, agent class, terminal, time, archived marker", async () => {
    const now = Date.now();
    const list = [
      session("act", { status: "active", agent: "Codex", lastEventAt: now - 600_000, terminal: "Codex TUI", terminalName: "Konsole" }),
      session("cmp", { status: "active", reply: "Compact running", title: "x" }),
      session("wait", { status: "awaiting" }),
      session("arch", { status: "archived", agent: "My Agent!" }),
      session("perm", { status: "idle", timeAgo: "3h" }),
      session("tmx", { status: "idle", terminalName: "xterm", tmuxPane: "%3" }),
      session("kty", { status: "idle", terminalName: "kitty", kittyWindowId: "4" }),
      // A Codex TUI in a tmux pane: the host names its terminal "tmux" (the shell's parent).
      session("cdx", { status: "idle", agent: "Codex", terminal: "Codex TUI", terminalName: "tmux", tmuxPane: "%5" }),
    ];
    const { page, context } = await openExpanded({ responses: { list_sessions: list } });
    await page.locator(".tn-show-all").click();
    const tags = (id: string) => page.locator(`.tn-session[data-session-id="${id}"] .tn-session-tags`);
    const status = (id: string) => tags(id).locator(".tn-tag-status");
    expect(await status("perm").textContent()).toBe("閒置");
    expect(await status("act").textContent()).toBe("執行中");
    expect(await status("act").getAttribute("class")).toContain("tn-tag-status-active");
    expect(await tags("act").locator(".tn-tag-codex").textContent()).toBe("Codex");
    expect(await tags("act").locator(".tn-tag-time").textContent()).toBe("10m");
    // The terminal the user runs when the host names it, else the name the relay reported.
    const terminalTag = (id: string) => tags(id).locator(".tn-tag:not(.tn-tag-status):not([class*=tn-tag-])");
    expect(await terminalTag("act").textContent()).toBe("Konsole");
    expect(await terminalTag("wait").textContent()).toBe(list[2].terminal);
    expect(await status("cmp").textContent()).toBe("壓縮中");
    expect(await page.locator('.tn-session[data-session-id="cmp"] .tn-pixel-wrap').getAttribute("class")).toContain("tn-pixel-wait");
    expect(await status("wait").textContent()).toBe("等待");
    expect(await status("arch").textContent()).toBe("已收合");
    expect(await tags("arch").locator(".tn-tag-my-agent").count()).toBe(1);
    expect(await tags("arch").locator(".tn-tag-archive").count()).toBe(1);
    expect(await tags("arch").locator(".tn-session-dismiss").count()).toBe(0);
    expect(await tags("perm").locator(".tn-tag-time").textContent()).toBe("3h");
    // A session inside tmux says so beside its terminal's name; others do not.
    expect(await terminalTag("tmx").textContent()).toBe("xterm");
    expect(await tags("tmx").locator(".tn-tag-tmux").textContent()).toBe("tmux");
    expect(await page.locator(".tn-tag-tmux").count()).toBe(2);
    // Once, where the terminal's name is tmux itself.
    expect(await tags("cdx").evaluate((e) => [...e.querySelectorAll(".tn-tag")].map((t) => t.textContent))).toEqual([
      "閒置", "Codex", "tmux",
    ]);
    // So does a kitty window that kitty's remote control reaches, once.
    expect(await tags("kty").locator(".tn-tag-kitty").textContent()).toBe("kitty");
    expect(await terminalTag("kty").count()).toBe(0);
    expect(await page.locator(".tn-tag-kitty").count()).toBe(1);
    await context.close();
  });

  test("End of a card that slid under the resting pointer takes a click only after the pointer moves or the card stayed", async () => {
    const list = ["a", "b", "c", "d", "e"].map((id, i) => session(id, { lastEventAt: 50 - i, title: `task ${id}` }));
    const { page, context } = await openExpandedOnClock({ responses: { list_sessions: list } });
    const end = (id: string) => page.locator(`.tn-session[data-session-id="${id}"] .tn-session-dismiss`);
    const dismissed = async () => (await calls(page, "dismiss_session")).map((c) => c.args.sessionId);
    const centre = async (id: string) => {
      const box = (await end(id).boundingBox())!;
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    // The pointer goes to b's End, which has been where it is for the arm delay, and ends b; the
    // host's next list slides c up under it.
    // The bar's opening runs on the engine's own clock, not the page's fake one: wait until b's End
    // has stopped moving, then let the page's clock run the arm delay.
    let settled = "";
    await expect
      .poll(async () => {
        const now = JSON.stringify(await centre("b"));
        const same = now === settled;
        settled = now;
        return same;
      }, { interval: 150 })
      .toBe(true);
    const at = await centre("b");
    await page.mouse.move(at.x, at.y);
    await page.clock.runFor(REARM_MS);
    await expect.poll(() => end("b").getAttribute("data-unarmed")).toBeNull();
    await page.mouse.click(at.x, at.y);
    await expect.poll(dismissed).toEqual(["b"]);
    await emit(page, "mewlark:sessions", list.filter((s) => s.id !== "b"));
    await expect.poll(async () => (await centre("c")).y).toBe(at.y);
    // c's End is not lit under the pointer; still for the arm delay, it takes the click.
    expect(await end("c").getAttribute("data-unarmed")).toBe("");
    await page.clock.runFor(REARM_MS);
    expect(await end("c").getAttribute("data-unarmed")).toBeNull();
    await page.mouse.click(at.x, at.y);
    await expect.poll(dismissed).toEqual(["b", "c"]);
    // d slides up in turn: a click on it at once (the second of a double click, or one more
    // because the first seemed slow) ends nothing and says why; once the pointer moves onto its
    // End, the End takes the click.
    await emit(page, "mewlark:sessions", list.filter((s) => s.id !== "b" && s.id !== "c"));
    await expect.poll(async () => (await centre("d")).y).toBe(at.y);
    await page.mouse.click(at.x, at.y);
    await expect.poll(() => page.locator('.tn-session[data-session-id="d"] .tn-session-error').textContent()).toBe(
      "Not ended: this card had just moved under the pointer. Click End again to end this session.",
    );
    await screenshot(page, "bar-end-refused");
    expect(await dismissed()).toEqual(["b", "c"]);
    const again = await centre("d");
    await page.mouse.move(again.x, again.y + 1);
    await page.mouse.click(again.x, again.y + 1);
    await expect.poll(dismissed).toEqual(["b", "c", "d"]);
    await context.close();
  });

  test("a refused focus or dismiss says why on the card, and the card stays", async () => {
    const list = [
      session("a", { title: "alpha", terminalName: "GNOME Terminal" }),
      session("b", { title: "beta", terminalName: "xterm", tmuxPane: "%3" }),
    ];
    const refusal = "cannot tell which of the 2 windows of GNOME Terminal shows this session; nothing was done";
    const ended = "the session's processes in GNOME Terminal did not end";
    const { page, context } = await openExpanded({
      responses: { list_sessions: list },
      failures: { focus_terminal: refusal, dismiss_session: ended },
    });
    const card = (id: string) => page.locator(`.tn-session[data-session-id="${id}"]`);
    await card("a").click();
    await expect.poll(() => card("a").locator(".tn-session-error").textContent()).toBe(refusal);
    await card("b").locator(".tn-session-dismiss").click();
    await expect.poll(() => card("b").locator(".tn-session-error").textContent()).toBe(ended);
    expect(await card("b").count()).toBe(1);
    await screenshot(page, "bar-terminal-refusal");
    // The next attempt that works clears the message.
    await page.evaluate(() => delete window.__stub.config.failures!.focus_terminal);
    await card("a").click();
    await expect.poll(() => card("a").locator(".tn-session-error").count()).toBe(0);
    await context.close();
  });

  test("first-run consent: the host's preview of what registration writes, decline, connect", async () => {
    // The host works out what registering writes; the page shows that text as it is.
    const written = `"hooks": {\n  "Stop": […, {"hooks":[{"command":"[ -x '/opt/mewlark/mewlark-hook' ] || exit 0; exec '/opt/mewlark/mewlark-hook' 2>>~/log","type":"command"}],"matcher":""}]\n}`;
    const { page, context } = await openExpanded({
      responses: { is_claude_code_registered: false, claude_code_hook_preview: written },
      failures: { register_claude_code_hook: "settings root is not a JSON object" },
    });
    await expect.poll(() => page.locator(".tn-consent-preview").textContent()).toBe(written);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await expect.poll(() => page.locator(".tn-consent-error").textContent()).toBe(
      "Registration failed: settings root is not a JSON object",
    );
    // After a failed registration the preview is asked for again: the file may have changed.
    await expect.poll(async () => (await calls(page, "claude_code_hook_preview")).length).toBe(2);
    await page.getByRole("button", { name: "Not now" }).click();
    await backOverTheBar(page);
    expect(await page.locator(".tn-empty-title").textContent()).toBe("Not connected to Claude Code");
    expect(await page.evaluate(() => localStorage.getItem("tn_consent_dismissed_v1"))).toMatch(/^\d{4}-\d\d-\d\dT/);
    await page.evaluate(() => delete window.__stub.config.failures!.register_claude_code_hook);
    await page.getByRole("button", { name: "Connect Claude Code" }).click();
    await barAtRest(page);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await backOverTheBar(page);
    await expect.poll(() => page.locator(".tn-empty-title").textContent()).toBe("Listening for hook events");
    expect(await page.evaluate(() => localStorage.getItem("tn_consent_dismissed_v1"))).toBeNull();
    await context.close();
  });

  test("first-run consent: a settings file registration cannot write says why instead of a preview", async () => {
    const why = "invalid JSON: syntax error while parsing object key at line 1, column 3";
    const { page, context } = await openExpanded({
      responses: { is_claude_code_registered: false },
      failures: { claude_code_hook_preview: why },
    });
    await expect.poll(() => page.locator(".tn-consent-preview-error").textContent()).toBe(
      `Cannot show what would be written: ${why}`,
    );
    expect(await page.locator("pre.tn-consent-preview").count()).toBe(0);
    await context.close();
  });

  test("a registration made in another window reaches the bar: Not connected becomes Listening, and back", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: { is_claude_code_registered: false },
      storage: { tn_consent_dismissed_v1: "2026-01-01T00:00:00.000Z" },
    });
    await waitForStartup(page);
    await expect.poll(() => page.locator(".tn-idle-title").textContent()).toBe("Not connected");
    await emit(page, "mewlark:hook-registration", { kind: "codex", registered: true });
    await emit(page, "mewlark:hook-registration", { kind: "claude", registered: true });
    await expect.poll(() => page.locator(".tn-idle-title").textContent()).toBe("Listening");
    await page.mouse.move(300, 10);
    await expect.poll(() => page.locator(".tn-empty-title").textContent()).toBe("Listening for hook events");
    await emit(page, "mewlark:hook-registration", { kind: "claude", registered: false });
    await expect.poll(() => page.locator(".tn-consent").count()).toBe(1);
    await context.close();
  });

  test("Codex, Gemini or Cursor alone connect the bar; Codex only once its hooks may run", async () => {
    const runnable = { registered: true, featureEnabled: true, enabled: true, trusted: true, runnable: true };
    const cases: [string, Record<string, unknown>, string, string][] = [
      ["codex", { codex_hook_health: runnable }, "run codex in a terminal", "Run codex in any terminal. The next time Codex"],
      ["gemini", { is_gemini_hook_registered: true }, "run gemini in a terminal", "Run gemini in any terminal. The next time Gemini"],
      ["cursor", { is_cursor_hook_registered: true }, "use the agent in Cursor", "Use the agent in Cursor. The next time Cursor"],
    ];
    for (const [kind, responses, idleHint, detailHint] of cases) {
      const { page, context } = await openBar(env.browser(), env.url(), {
        responses: { is_claude_code_registered: false, ...responses },
      });
      await waitForStartup(page);
      await expect.poll(() => page.locator(".tn-idle-title").textContent()).toBe("Listening");
      expect(await page.locator(".tn-idle-hint").textContent()).toBe(idleHint);
      if (kind === "codex") await screenshot(page, "bar-codex-only-listening");
      await page.mouse.move(300, 10);
      await page.locator(".tn-bar.expanded").waitFor();
      await expect.poll(() => page.locator(".tn-empty-title").textContent()).toBe("Listening for hook events");
      expect(await page.locator(".tn-empty-hint").textContent()).toContain(detailHint);
      expect(await page.locator(".tn-consent").count()).toBe(0);
      if (kind === "codex") await screenshot(page, "bar-codex-only-listening-expanded");
      await context.close();
    }

    // Registered but not trusted: Codex would not run the hooks, so nothing is connected; trusting
    // them in the settings window (its registration news) connects the bar.
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: { is_claude_code_registered: false, codex_hook_health: { ...runnable, trusted: false, runnable: false } },
    });
    await waitForStartup(page);
    await expect.poll(() => page.locator(".tn-idle-title").textContent()).toBe("Not connected");
    await page.evaluate((health) => (window.__stub.config.responses!.codex_hook_health = health), runnable);
    await emit(page, "mewlark:hook-registration", { kind: "codex", registered: true });
    await expect.poll(() => page.locator(".tn-idle-title").textContent()).toBe("Listening");
    await emit(page, "mewlark:hook-registration", { kind: "gemini", registered: false });
    expect(await page.locator(".tn-idle-title").textContent()).toBe("Listening");
    await context.close();
  });
});

describe("question panel", () => {
  test("hook question: shown without expanding, answered by click, removed, bar collapses", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), { responses: { list_sessions: [session("s1")] } });
    await waitForStartup(page);
    await emit(page, "mewlark:question-request", question("q1"));
    await expect.poll(() => page.locator(".tn-idle-alert-question .tn-idle-alert-count").textContent()).toBe("1");
    expect(await page.locator(".tn-idle-title").textContent()).toBe("Which database?");
    expect(await isExpanded(page)).toBe(false);
    expect(await soundKinds(page)).toEqual(["question"]);
    expect((await calls(page, "record_quality_diagnostic"))[0].args).toEqual({
      event: { category: "prompt", name: "question", outcome: "shown" },
    });

    await page.mouse.move(300, 10);
    await page.locator(".tn-question").waitFor();
    expect(await page.locator(".tn-question-option kbd").allTextContents()).toEqual(["Ctrl+1", "Ctrl+2"]);
    await page.locator(".tn-question-option", { hasText: "SQLite" }).click();
    await expect.poll(async () => (await calls(page, "respond_to_question")).map((c) => c.args)).toEqual([
      { requestId: "q1", answers: { "0": "SQLite" }, answerSources: { "0": "option" }, sessionId: "s1" },
    ]);
    await expect.poll(() => page.locator(".tn-question").count()).toBe(0);
    await expect.poll(() => isExpanded(page)).toBe(false);
    expect(await soundKinds(page)).toEqual(["question", "allow"]);
    await context.close();
  });

  test("Ctrl+digit answers the first single-select question once re-armed; out-of-range and Alt do nothing", async () => {
    const { page, context } = await openExpandedOnClock({ responses: { list_sessions: [session("s1")] } });
    await emit(page, "mewlark:question-request", question("q1"));
    await page.locator(".tn-question").waitFor();
    // Just shown: marked new, and neither a key nor a click decides yet.
    expect(await page.locator(".tn-question .tn-request-new").count()).toBe(1);
    await page.keyboard.press("Control+2");
    await page.locator(".tn-question-option", { hasText: "SQLite" }).click({ force: true });
    await page.clock.runFor(REARM_MS);
    expect(await page.locator(".tn-request-new").count()).toBe(0);
    await page.keyboard.press("Control+3");
    await page.keyboard.press("Control+Alt+2");
    await page.waitForTimeout(100);
    expect(await calls(page, "respond_to_question")).toEqual([]);
    await page.keyboard.press("Control+2");
    await expect.poll(async () => (await calls(page, "respond_to_question")).map((c) => c.args.answers)).toEqual([
      { "0": "SQLite" },
    ]);
    await context.close();
  });

  test("Ctrl+digit on two questions picks the first one's option as a click does; the answer goes once both have one", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    await emit(
      page,
      "mewlark:question-request",
      question("two", {
        questions: [
          { question: "Which database?", options: [{ label: "Postgres" }, { label: "SQLite" }], allow_freeform: false },
          { question: "Ship when?", options: [{ label: "Today" }, { label: "Tomorrow" }], allow_freeform: false },
        ],
      }),
    );
    await page.locator(".tn-question").waitFor();
    await expect.poll(() => page.locator(".tn-request-new").count()).toBe(0);
    await page.keyboard.press("Control+2");
    await expect.poll(() => page.locator(".tn-question-option-selected .tn-question-option-label").allTextContents()).toEqual(["SQLite"]);
    await page.waitForTimeout(150);
    expect(await calls(page, "respond_to_question")).toEqual([]);
    await page.locator(".tn-question-option", { hasText: "Tomorrow" }).click();
    await expect.poll(async () => (await calls(page, "respond_to_question")).map((c) => c.args.answers)).toEqual([
      { "0": "SQLite", "1": "Tomorrow" },
    ]);
    await context.close();
  });

  test("terminal question: typed into the terminal with the option index, stays until cleared", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    await emit(page, "mewlark:question-request", question("t1", { answer_transport: "terminal", hook_event_name: "Notification" }));
    await page.locator(".tn-question-option", { hasText: "SQLite" }).click();
    await expect.poll(async () => (await calls(page, "answer_question_in_terminal")).map((c) => c.args)).toEqual([
      { sessionId: "s1", choiceIndex: 1, optionCount: 2, freeform: null },
    ]);
    expect(await page.locator(".tn-question").count()).toBe(1);
    await emit(page, "mewlark:question-clear", { session_id: "s1" });
    await expect.poll(() => page.locator(".tn-question").count()).toBe(0);
    await context.close();
  });

  test("deferred answer: a terminal PreToolUse question waits for its hook twin, which gets the answer at once", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    await emit(page, "mewlark:question-request", question("t1", { answer_transport: "terminal", hook_event_name: "PreToolUse" }));
    await page.locator(".tn-question-option", { hasText: "Postgres" }).click();
    await expect.poll(() => page.locator(".tn-question-waiting").textContent()).toBe(
      'Answer "Postgres" waiting: it is sent when Claude asks for it',
    );
    expect(await calls(page, "answer_question_in_terminal")).toEqual([]);
    expect(await calls(page, "respond_to_question")).toEqual([]);
    expect(await page.locator(".tn-question").count()).toBe(1);

    await emit(page, "mewlark:question-request", question("h1", { answer_transport: "hook" }));
    await expect.poll(async () => (await calls(page, "respond_to_question")).map((c) => c.args)).toEqual([
      { requestId: "h1", answers: { "0": "Postgres" }, answerSources: { "0": "option" }, sessionId: "s1" },
    ]);
    await expect.poll(() => page.locator(".tn-question").count()).toBe(0);
    expect(await calls(page, "answer_question_in_terminal")).toEqual([]);
    // The host's clear for the delivered answer says nothing about delivery failing.
    await emit(page, "mewlark:question-clear", { request_id: "h1" });
    expect(await page.locator(".tn-answer-undelivered").count()).toBe(0);
    await context.close();
  });

  test.each([
    ["mewlark:question-timeout", "timed out"],
    ["mewlark:question-clear", "was closed"],
  ])("a kept answer dropped by %s says it was not delivered", async (event, why) => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    await emit(page, "mewlark:question-request", question("t1", { answer_transport: "terminal", hook_event_name: "PreToolUse" }));
    await page.locator(".tn-question-option", { hasText: "SQLite" }).click();
    await page.locator(".tn-question-waiting").waitFor();
    await emit(page, event, { request_id: "t1" });
    await expect.poll(() => page.locator(".tn-question").count()).toBe(0);
    // The bar collapses with nothing left pending; its summary carries the notice.
    await expect.poll(() => isExpanded(page)).toBe(false);
    const notice = page.locator(".tn-idle .tn-answer-undelivered");
    expect(await notice.textContent()).toBe("Not delivered");
    expect(await notice.getAttribute("title")).toBe(
      `Your answer "SQLite" was not delivered: the question ${why} before Claude asked for it.`,
    );
    expect(await soundKinds(page)).toContain("error");
    await emit(page, "mewlark:native-hover", { inside: true });
    expect(await page.locator(".tn-topbar .tn-answer-undelivered").textContent()).toBe("Answer not delivered");
    await screenshot(page, "bar-answer-undelivered");
    await context.close();
  });

  test("multi-select with a typed answer; two questions submit only when both are answered", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    await emit(
      page,
      "mewlark:question-request",
      question("m1", {
        allow_freeform: true,
        questions: [
          { header: "Stack", question: "Which parts?", multi_select: true, options: [{ label: "API" }, { label: "UI" }] },
          { question: "Ship when?", options: [{ label: "Today" }, { label: "Tomorrow" }], allow_freeform: false },
        ],
      }),
    );
    const submit = page.getByRole("button", { name: "Submit" });
    await page.locator(".tn-question-option", { hasText: "API" }).click();
    await page.locator(".tn-question-option", { hasText: "UI" }).click();
    await page.getByRole("textbox", { name: "Other answer" }).fill("docs");
    expect(await submit.isDisabled()).toBe(true);
    // Picking the second question's option completes the answers; a single click then submits.
    await page.locator(".tn-question-option", { hasText: "Today" }).click();
    await expect.poll(async () => (await calls(page, "respond_to_question")).map((c) => c.args)).toEqual([
      {
        requestId: "m1",
        answers: { "0": ["API", "UI", "docs"], "1": "Today" },
        answerSources: { "0": ["option", "option", "freeform"], "1": "option" },
        sessionId: "s1",
      },
    ]);
    await context.close();
  });

  test("four questions from four sessions: +3 more and the other questions listed first", async () => {
    const sessions = ["s1", "s2", "s3", "s4", "s5"].map((id) => session(id));
    const { page, context } = await openExpanded({ responses: { list_sessions: sessions } });
    for (const id of ["s1", "s2", "s3", "s4"]) {
      await emit(page, "mewlark:question-request", question(`q-${id}`, { session_id: id, question: `Question of ${id}` }));
    }
    await expect.poll(() => page.locator(".tn-question-queue").textContent()).toBe("+3 more");
    const rows = page.locator(".tn-question-context-sessions > .tn-session");
    expect(await rows.count()).toBe(4);
    const firstThree = await rows.evaluateAll((els) => els.slice(0, 3).map((e) => e.classList.contains("tn-question-prompt-row")));
    expect(firstThree).toEqual([true, true, true]);
    await rows.first().click();
    await expect.poll(() => page.locator(".tn-question-heading").textContent()).toMatch(/Question of s[234]/);
    await screenshot(page, "bar-question");
    await context.close();
  });
});

describe("waiting requests sent again", () => {
  // The host sends every waiting request again to a page that starts listening: one the bar
  // already holds is neither shown, counted nor sounded a second time.
  test("a request the bar already holds is not shown, counted or sounded twice", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), { responses: { list_sessions: [session("s1")] } });
    await waitForStartup(page);
    for (let i = 0; i < 2; i++) {
      await emit(page, "mewlark:permission-request", permission("p1"));
      await emit(page, "mewlark:question-request", question("q1"));
    }
    await expect.poll(() => page.locator(".tn-idle-alert-count").textContent()).toBe("2");
    await page.waitForTimeout(100);
    expect(await soundKinds(page)).toEqual(["permission", "question"]);
    expect((await calls(page, "record_quality_diagnostic")).map((c) => (c.args.event as { name: string }).name)).toEqual(["permission", "question"]);
    await context.close();
  });
});

describe("permission panel", () => {
  test("decisions: first of two with +1 more, Allow then Deny, diff classes, then collapse", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    await emit(page, "mewlark:permission-request", permission("p1", {
      tool: "Edit",
      target: "src/app.ts",
      risk: "high",
      diff: "--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1 +1 @@\n-old\n+new\n\n$ npm test\n$npm",
    }));
    await emit(page, "mewlark:permission-request", permission("p2"));
    await emit(page, "mewlark:permission-request", permission("p2"));
    await expect.poll(() => page.locator(".tn-permission-queue").textContent()).toBe("+1 more");
    expect(await page.locator(".tn-bar.tn-bar-awaiting").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Settings" }).isDisabled()).toBe(true);
    expect(await page.locator(".tn-diff-line").evaluateAll((els) => els.map((e) => e.className.replace("tn-diff-line ", "")))).toEqual([
      "tn-diff-del", "tn-diff-add", "tn-diff-hunk", "tn-diff-del", "tn-diff-add", "tn-diff-ctx", "tn-diff-cmd", "tn-diff-ctx",
    ]);
    expect(await page.locator(".tn-risk").getAttribute("class")).toBe("tn-risk tn-risk-high");
    await screenshot(page, "bar-permission");

    await page.getByRole("button", { name: /^Allow/ }).click();
    await expect.poll(() => page.locator(".tn-permission-target").textContent()).toBe("npm test");
    expect(await page.locator(".tn-permission-queue").count()).toBe(0);
    await page.getByRole("button", { name: /^Deny/ }).click();
    await expect.poll(() => isExpanded(page)).toBe(false);
    expect((await calls(page, "respond_to_permission")).map((c) => c.args)).toEqual([
      { requestId: "p1", allow: true, remember: false },
      { requestId: "p2", allow: false, remember: false },
    ]);
    // The repeated request is neither queued nor sounded again.
    expect(await soundKinds(page)).toEqual(["permission", "permission", "allow", "deny"]);
    await context.close();
  });

  test("always allow sends remember; a timeout removes the second of three; a failure keeps the request", async () => {
    const { page, context } = await openExpanded({ responses: { list_sessions: [session("s1")] } });
    for (const id of ["p1", "p2", "p3"]) await emit(page, "mewlark:permission-request", permission(id, { tool: `T${id}` }));
    await emit(page, "mewlark:permission-timeout", { request_id: "p2" });
    await expect.poll(() => page.locator(".tn-permission-queue").textContent()).toBe("+1 more");
    const always = page.getByRole("button", { name: /Always allow/ });
    expect(await always.textContent()).toBe("⚡ Always allow Tp1");
    await always.click();
    await expect.poll(async () => (await calls(page, "respond_to_permission")).map((c) => c.args)).toEqual([
      { requestId: "p1", allow: true, remember: true },
    ]);
    await expect.poll(() => page.locator(".tn-permission-tool").textContent()).toBe("Tp3");

    await page.evaluate(() => ((window.__stub.config.failures ??= {}).respond_to_permission = "no pending permission request: p3"));
    await page.getByRole("button", { name: /^Allow/ }).click();
    await expect.poll(async () => soundKinds(page)).toContain("error");
    expect(await page.locator(".tn-permission-tool").textContent()).toBe("Tp3");
    await context.close();
  });

  test("the request that slides into place is shown as new; a double click or a repeated Ctrl+Y does not decide it", async () => {
    const { page, context } = await openExpandedOnClock({ responses: { list_sessions: [session("s1")] } });
    await emit(page, "mewlark:permission-request", permission("p1"));
    await emit(page, "mewlark:permission-request", permission("p2", { target: "rm -rf ~/src" }));
    await page.clock.runFor(REARM_MS);
    const decided = async () => (await calls(page, "respond_to_permission")).map((c) => [c.args.requestId, c.args.allow]);
    // The stub host answers at once, as the real one does within milliseconds.
    await page.getByRole("button", { name: /^Allow/ }).dblclick();
    await page.keyboard.press("Control+y");
    await expect.poll(() => page.locator(".tn-permission-target").textContent()).toBe("rm -rf ~/src");
    expect(await page.locator(".tn-permission .tn-request-new").count()).toBe(1);
    expect(await page.getByRole("button", { name: /^Allow/ }).isDisabled()).toBe(true);
    expect(await decided()).toEqual([["p1", true]]);
    await page.clock.runFor(REARM_MS);
    expect(await page.locator(".tn-request-new").count()).toBe(0);
    await page.keyboard.press("Control+n");
    await expect.poll(decided).toEqual([["p1", true], ["p2", false]]);
    await expect.poll(() => isExpanded(page)).toBe(false);
    await context.close();
  });

  test("requests arriving and leaving behind the shown one leave its buttons as they are; a refused click says why", async () => {
    const { page, context } = await openExpandedOnClock({ responses: { list_sessions: [session("s1")] } });
    const decided = async () => (await calls(page, "respond_to_permission")).map((c) => [c.args.requestId, c.args.allow]);
    const notice = () => page.locator(".tn-permission .tn-decision-notice").textContent();
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.clock.runFor(REARM_MS);
    // Another request queues behind the shown one (and a third comes and goes): the click that
    // follows at once still decides the request on screen. (Clicks are forced: the automation
    // would wait for a sleeping button to wake; a person does not.)
    await emit(page, "mewlark:permission-request", permission("p2", { target: "rm -rf ~/src" }));
    await emit(page, "mewlark:permission-request", permission("p3"));
    await emit(page, "mewlark:permission-timeout", { request_id: "p3" });
    await page.getByRole("button", { name: /^Allow/ }).click({ force: true });
    await expect.poll(decided).toEqual([["p1", true]]);

    // The request that took its place is too new: the click is refused, and the panel says so.
    await expect.poll(() => page.locator(".tn-permission-target").textContent()).toBe("rm -rf ~/src");
    await page.getByRole("button", { name: /^Deny/ }).click({ force: true });
    expect(await notice()).toBe("Not sent: this request just appeared. Click again to decide it.");
    await screenshot(page, "bar-permission-refused");
    expect(await decided()).toEqual([["p1", true]]);
    await page.clock.runFor(REARM_MS);
    await emit(page, "mewlark:permission-request", permission("p4"));
    await page.evaluate(() => ((window.__stub.config.failures ??= {}).respond_to_permission = "no pending permission request: p2"));
    await page.getByRole("button", { name: /^Deny/ }).click();
    await expect.poll(notice).toBe("Not decided: no pending permission request: p2");
    await page.evaluate(() => delete window.__stub.config.failures!.respond_to_permission);
    await page.getByRole("button", { name: /^Deny/ }).click();
    await expect.poll(decided).toEqual([["p1", true], ["p2", false], ["p2", false]]);
    await expect.poll(() => page.locator(".tn-permission-tool").count()).toBe(1);
    expect(await page.locator(".tn-decision-notice").count()).toBe(0);
    await context.close();
  });

  test("Ctrl+Y and Ctrl+N decide only an open permission panel", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), { responses: { list_sessions: [session("s1")] } }, { clock: true });
    await waitForStartup(page);
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.clock.runFor(REARM_MS);
    // Collapsed: the request is not in view, so the keys leave it alone.
    await page.keyboard.press("Control+y");
    await page.keyboard.press("Control+n");
    // A question shown over it takes the panel: the keys leave the permission alone too.
    await emit(page, "mewlark:question-request", question("q1"));
    await emit(page, "mewlark:native-hover", { inside: true });
    await expect.poll(() => isExpanded(page)).toBe(true);
    await page.clock.runFor(REARM_MS);
    await page.keyboard.press("Control+y");
    expect(await calls(page, "respond_to_permission")).toEqual([]);
    await emit(page, "mewlark:question-clear", { request_id: "q1" });
    await page.locator(".tn-permission").waitFor();
    await page.clock.runFor(REARM_MS);
    await page.keyboard.press("Control+Shift+y");
    await page.keyboard.press("Control+y");
    await expect.poll(async () => (await calls(page, "respond_to_permission")).map((c) => c.args)).toEqual([
      { requestId: "p1", allow: true, remember: false },
    ]);
    await context.close();
  });

  test("a double click on Allow sends one decision", async () => {
    const { page, context } = await openExpanded({
      responses: { list_sessions: [session("s1")] },
      held: ["respond_to_permission"],
    });
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.getByRole("button", { name: /^Allow/ }).dblclick();
    await page.getByRole("button", { name: /^Allow/ }).click();
    await page.waitForTimeout(100);
    expect((await calls(page, "respond_to_permission")).length).toBe(1);
    await page.evaluate(() => window.__stub.release("respond_to_permission"));
    await expect.poll(() => page.locator(".tn-permission").count()).toBe(0);
    expect((await calls(page, "respond_to_permission")).length).toBe(1);
    expect(await soundKinds(page)).not.toContain("error");
    await context.close();
  });
});

describe("bar sounds", () => {
  test("completion sound 8 s after a session stops running, not when it runs again in between", async () => {
    const running = session("s1", { status: "active", lastRunningEventAt: 1 });
    const { page, context } = await openBar(env.browser(), env.url(), { responses: { list_sessions: [running] } }, { clock: true });
    await waitForStartup(page);
    await emit(page, "mewlark:sessions", [{ ...running, status: "idle" }]);
    await page.clock.runFor(7990);
    expect(await soundKinds(page)).toEqual([]);
    await page.clock.runFor(20);
    await expect.poll(() => soundKinds(page)).toEqual(["complete"]);

    // Running again within the 8 s cancels; a new session plays the start sound.
    await emit(page, "mewlark:sessions", [running]);
    await emit(page, "mewlark:sessions", [{ ...running, status: "idle" }]);
    await page.clock.runFor(3000);
    await emit(page, "mewlark:sessions", [running, session("s2")]);
    await page.clock.runFor(9000);
    expect(await soundKinds(page)).toEqual(["complete", "question"]);

    // Quiet hours silence everything and the mute button shows the muted look.
    await emit(page, "mewlark:settings-snapshot", {
      "sound.quiet_hours_enabled": "true",
      "sound.quiet_hours_start": "00:00",
      "sound.quiet_hours_end": "23:59",
    });
    await emit(page, "mewlark:sessions", [{ ...running, status: "idle" }, session("s2"), session("s3")]);
    await page.clock.runFor(9000);
    expect(await soundKinds(page)).toEqual(["complete", "question"]);
    await context.close();
  });

  test("volume 0 is silent: no beep is asked for; at 5 it sounds again", async () => {
    const { page, context } = await openExpanded({
      responses: { list_sessions: [session("s1")], get_all_settings: { "sound.volume": "0" } },
    });
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.locator(".tn-permission").waitFor();
    expect(await soundKinds(page)).toEqual([]);
    await emit(page, "mewlark:settings-snapshot", { "sound.volume": "5" });
    await emit(page, "mewlark:permission-request", permission("p2"));
    await expect.poll(() => soundKinds(page)).toEqual(["permission"]);
    await context.close();
  });

  test("during quiet hours Unmute ends the quiet hours and never turns sound off", async () => {
    // Quiet from two hours ago to two hours ahead: a fixed 00:00-23:59 was over during 23:59.
    const clock = (minutes: number) => {
      const at = new Date(Date.now() + minutes * 60_000);
      return `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
    };
    const quiet = { "sound.quiet_hours_enabled": "true", "sound.quiet_hours_start": clock(-120), "sound.quiet_hours_end": clock(120) };
    for (const enabled of ["true", "false"]) {
      const { page, context } = await openExpanded({
        responses: {
          list_sessions: [session("s1")],
          get_all_settings: { ...quiet, "sound.enabled": enabled },
          set_setting: { ...quiet, "sound.enabled": "true", "sound.quiet_hours_enabled": "false" },
        },
      });
      const mute = page.getByRole("button", { name: "Toggle sound" });
      expect(await mute.getAttribute("title")).toBe("Unmute notifications");
      await mute.click();
      await expect.poll(() => mute.getAttribute("title")).toBe("Mute notifications");
      const writes = (await calls(page, "set_setting")).map((c) => `${c.args.key}=${c.args.value}`);
      expect(writes, `sound.enabled ${enabled}`).toEqual(
        enabled === "true" ? ["sound.quiet_hours_enabled=false"] : ["sound.enabled=true", "sound.quiet_hours_enabled=false"],
      );
      await context.close();
    }
  });

  test("mute button writes sound.enabled and restores it when the host refuses", async () => {
    const { page, context } = await openExpanded({
      responses: { list_sessions: [session("s1")], set_setting: { "sound.enabled": "false" } },
    });
    const mute = page.getByRole("button", { name: "Toggle sound" });
    expect(await mute.getAttribute("title")).toBe("Mute notifications");
    await mute.click();
    await expect.poll(() => mute.getAttribute("title")).toBe("Unmute notifications");
    expect((await calls(page, "set_setting"))[0].args).toEqual({ key: "sound.enabled", value: "false" });
    expect(await page.evaluate(() => localStorage.getItem("tn_sound_muted"))).toBe("1");

    await page.evaluate(() => ((window.__stub.config.failures ??= {}).set_setting = "store unavailable"));
    await mute.click();
    await expect.poll(async () => (await calls(page, "set_setting")).length).toBe(2);
    await expect.poll(() => mute.getAttribute("title")).toBe("Unmute notifications");
    await context.close();
  });
});
