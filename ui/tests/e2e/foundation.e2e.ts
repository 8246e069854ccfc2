import { describe, expect, test } from "vitest";
import { calls, emit, openBar, screenshot, session, useBrowser, waitForStartup } from "./harness";

const env = useBrowser();

describe("page shell and start-up", () => {
  test("default bar: collapsed classes, 200 x 30, start-up order, collapsed size requested", async () => {
    const { page, context, consoleErrors } = await openBar(env.browser(), env.url());
    await waitForStartup(page);
    const bar = page.locator(".tn-bar");
    expect((await bar.getAttribute("class"))!.split(/\s+/).sort()).toEqual(
      ["idle", "tn-attention-glow-off", "tn-bar", "tn-display-detailed"].sort(),
    );
    const box = (await bar.boundingBox())!;
    expect([box.width, box.height]).toEqual([200, 30]);
    expect(await page.evaluate(() => document.querySelector("title")?.textContent)).toBe(" ");

    const order = (await calls(page)).map((c) => c.command).filter((c) => c !== "set_bar_size" && c !== "repair_window_visuals");
    expect(order.slice(0, 2)).toEqual(["get_system_theme", "get_all_settings"]);
    expect(order.slice(2, 4).sort()).toEqual(["is_claude_code_registered", "list_sessions"]);
    const listens = await page.evaluate(() => window.__stub.listens);
    // The hover events may subscribe first; the start-up ones follow in their fixed order (news of a
    // hook registration before the start-up question, so that none comes between the two). The
    // session list comes before the requests: a request never arrives ahead of its session.
    expect(listens.filter((e) => e !== "mewlark:window-blur" && e !== "mewlark:native-hover")).toEqual([
      "mewlark:hook-registration",
      "mewlark:sessions",
      "mewlark:settings-snapshot",
      "mewlark:permission-request",
      "mewlark:permission-timeout",
      "mewlark:question-request",
      "mewlark:question-timeout",
      "mewlark:question-clear",
      "mewlark:usage",
    ]);
    expect((await calls(page, "set_bar_size"))[0].args).toEqual({ expanded: false });
    // The system accent is applied with its alpha replaced.
    const accent = await page.evaluate(() => document.documentElement.style.getPropertyValue("--tn-accent-translucent"));
    expect(accent).toBe("rgba(0, 120, 212, 0.18)");
    expect(consoleErrors).toEqual([]);
    await context.close();
  });

  test("settings reach the root: font scale and collapsed size", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: {
        get_all_settings: { "panel.font_size": "13", "bar.collapsed_width": "240" },
        list_sessions: [session("a", { status: "active" }), session("b"), session("c")],
      },
    });
    await waitForStartup(page);
    const fontOf = (selector: string) =>
      page.locator(selector).first().evaluate((el) => getComputedStyle(el).fontSize);
    expect(await fontOf(".tn-session-active .tn-session-title")).toBe("14.5px");
    expect(await fontOf(".tn-session-summary .tn-session-title")).toBe("14.5px");
    expect(await fontOf(".tn-session-active .tn-tag-status")).toBe("12.5px");
    expect(await fontOf(".tn-session-summary .tn-tag-status")).toBe("11.8px");
    expect((await page.locator(".tn-bar").boundingBox())!.width).toBe(240);

    // A later snapshot without the width removes the property again: the sheet's 200px applies.
    await emit(page, "mewlark:settings-snapshot", { "bar.collapsed_width": "0" });
    await expect.poll(async () => (await page.locator(".tn-bar").boundingBox())!.width).toBe(200);
    await context.close();
  });

  test("session filter: built-in rule and custom filters hide sessions from list and count", async () => {
    const sessions = [
      session("a", { title: "Refactor parser" }),
      session("b", { title: "Claude-Mem sync" }),
      session("c", { title: "nightly build run" }),
      session("d", { title: "rebuild docs" }),
    ];
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: {
        list_sessions: sessions,
        get_all_settings: {
          "notifications.show_claude_mem": "false",
          "notifications.custom_filters": JSON.stringify([" build ", 3, ""]),
        },
      },
    });
    await waitForStartup(page);
    await expect.poll(() => page.locator(".tn-session").count()).toBe(2);
    expect(await page.locator(".tn-session-task").allTextContents()).toEqual(
      expect.arrayContaining(["Refactor parser", "rebuild docs"]),
    );
    expect(await page.locator(".tn-idle-count").getAttribute("aria-label")).toBe("2 sessions");

    // Turning the rule back on shows the Claude-Mem session again, from the same snapshot.
    await emit(page, "mewlark:settings-snapshot", { "notifications.custom_filters": "not json" });
    await expect.poll(() => page.locator(".tn-session").count()).toBe(4);
    await context.close();
  });

  test("failed start-up: empty bar until the next sessions event", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), {
      failures: { list_sessions: "pipe closed" },
      responses: { is_claude_code_registered: true },
    });
    await waitForStartup(page);
    // None of the three results is applied: not registered, no helper path, no sessions.
    await expect.poll(() => page.locator(".tn-idle-empty .tn-idle-title").textContent()).toBe("Not connected");
    expect(await page.locator(".tn-idle-hint").textContent()).toBe("hover for setup");
    await emit(page, "mewlark:sessions", [session("x", { title: "Recovered" })]);
    await expect.poll(() => page.locator(".tn-idle-title").textContent()).toBe("Recovered");
    expect(await page.locator(".tn-idle-count").getAttribute("aria-label")).toBe("1 session");
    await context.close();
  });
});

describe("security", () => {
  test("the built page runs under the production policy without a violation, and the policy is enforced", async () => {
    const { page, context, consoleErrors } = await openBar(env.browser(), env.url(), {
      responses: {
        list_sessions: [session("a", { status: "active", tasks: [{ content: "Write tests", status: "in_progress" }] }), session("b")],
      },
    });
    await waitForStartup(page);
    await page.hover(".tn-shell");
    await page.locator(".tn-bar.expanded").waitFor();
    await page.waitForTimeout(400);
    // Sprites loaded (the cat sheet from the page's origin, the companion as a data: image) and
    // shown from copies made at their shown sizes (28 and 24 px frames), as data: images too.
    const sheets = await page.locator('.tn-session[data-session-id="a"] .tn-pixel-wrap').evaluate(async (el) => {
      const size = async (value: string) => {
        const image = new Image();
        image.src = value.trim().replace(/^url\("?/, "").replace(/"?\)$/, "");
        await image.decode();
        return [image.naturalWidth, image.naturalHeight];
      };
      const cat = getComputedStyle(el).getPropertyValue("--tn-cat-sheet");
      const companion = getComputedStyle(el).getPropertyValue("--tn-companion-sheet");
      return { cat, companion, catSize: await size(cat), companionSize: await size(companion) };
    });
    expect(await page.evaluate(() => [...document.images, ...performance.getEntriesByType("resource")]
      .some((e) => /\/assets\/cat-edit-sheet-[\w-]+\.png/.test((e as PerformanceEntry).name ?? "")))).toBe(true);
    expect(sheets.cat).toContain("data:image/png;base64,");
    expect(sheets.companion).toContain("data:image/png;base64,");
    expect(sheets.catSize).toEqual([28 * 8, 28]);
    expect(sheets.companionSize).toEqual([24 * 8, 24]);
    expect(await page.evaluate(() => window.__stub.violations)).toEqual([]);
    expect(consoleErrors).toEqual([]);

    // The harness sees a violation when one happens: an inline script is refused.
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__ran = true";
      document.body.append(s);
    });
    await expect.poll(() => page.evaluate(() => window.__stub.violations.length)).toBeGreaterThan(0);
    expect(await page.evaluate(() => (window as unknown as { __ran?: boolean }).__ran)).toBeUndefined();
    await context.close();
  });

  test("agent text is shown literally, never as markup", async () => {
    const hostile = "<img src=x onerror=alert(1)>";
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: {
        list_sessions: [session("evil", { title: hostile, youSay: hostile, agent: "<b>Claude</b>" })],
      },
    });
    let dialogs = 0;
    page.on("dialog", async (d) => {
      dialogs++;
      await d.dismiss();
    });
    await waitForStartup(page);
    expect(await page.locator(".tn-idle-title").textContent()).toBe(hostile);
    await page.hover(".tn-shell");
    await page.locator(".tn-bar.expanded").waitFor();
    expect(await page.locator(".tn-session-active .tn-session-task").textContent()).toBe(hostile);
    expect(await page.locator(".tn-session-active .tn-session-snippet").first().textContent()).toBe(hostile);
    expect(await page.locator(".tn-tag-b-claude-b").textContent()).toBe("<b>Claude</b>");
    expect(await page.locator(".tn-bar img, .tn-bar b").count()).toBe(0);
    expect(dialogs).toBe(0);
    await context.close();
  });
});

describe("look", () => {
  test("screenshot: expanded bar with three sessions", async () => {
    const now = Date.now();
    const { page, context } = await openBar(env.browser(), env.url(), {
      responses: {
        list_sessions: [
          session("s1", {
            user: "mira",
            title: "Add retry to the upload client",
            youSay: "add retries with backoff to the upload client",
            reply: "Editing src/upload/client.ts",
            status: "active",
            lastEventAt: now - 5_000,
            tasks: [
              { content: "Read client", status: "completed" },
              { content: "Add backoff", status: "in_progress", activeForm: "Adding backoff" },
              { content: "Write tests", status: "pending" },
            ],
          }),
          session("s2", { user: "mira", agent: "Codex", title: "Fix flaky test", status: "idle", lastEventAt: now - 600_000, terminal: "kitty" }),
          session("s3", { user: "jon", title: "Summarise logs", status: "awaiting", lastEventAt: now - 7_200_000, pidChain: [] }),
        ],
      },
    });
    await waitForStartup(page);
    await page.hover(".tn-shell");
    await page.locator(".tn-bar.expanded").waitFor();
    await page.waitForTimeout(600);
    const path = await screenshot(page, "bar-three-sessions");
    expect(path).toMatch(/bar-three-sessions\.png$/);
    expect(await page.locator(".tn-session").count()).toBe(3);
    await context.close();
  });
});
