import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, openBar, session, useBrowser, waitForStartup } from "./harness";

const env = useBrowser();

function permission(id: string) {
  return {
    request_id: id,
    session_id: "s1",
    agent: "Claude",
    tool_name: "Bash",
    tool_input: { command: "rm -rf build" },
    risk: "high",
  };
}

interface PulseReport {
  sheet: string;
  address: string;
  rect: [number, number, number, number];
  moving: boolean;
}

// The last report's badge sprite, with the address the page gave for its sheet.
async function pulseSprite(page: Page): Promise<PulseReport | null> {
  const reports = (await calls(page, "__mewlark_sprites")).map((c) => c.args as unknown as {
    sprites: { sheet: string; rect: [number, number, number, number]; moving: boolean }[];
    sheets: Record<string, string>;
  });
  const addresses: Record<string, string> = {};
  for (const report of reports) Object.assign(addresses, report.sheets);
  const last = reports.at(-1)?.sprites.find((s) => s.sheet.startsWith("pulse-"));
  return last ? { ...last, address: addresses[last.sheet] ?? "" } : null;
}

// A bar whose host draws sprites, with one request waiting, once the badge's sheet went to the host.
async function openWaitingBarDrawnByHost() {
  const opened = await openBar(env.browser(), env.url(), {
    hostDrawsSprites: true,
    responses: { list_sessions: [session("s1")] },
  });
  const { page } = opened;
  await waitForStartup(page);
  await emit(page, "mewlark:permission-request", permission("p1"));
  await page.locator(".tn-idle-alert.tn-pulse-by-host").waitFor();
  await expect.poll(() => pulseSprite(page).then((s) => s?.sheet ?? "")).toMatch(/^pulse-/);
  const sprite = (await pulseSprite(page))!;
  return { ...opened, sprite };
}

// The natural size of the sheet at `address`, as the page decodes it.
async function sheetSize(page: Page, address: string): Promise<number[]> {
  return page.evaluate(async (src) => {
    const image = new Image();
    image.src = src;
    await image.decode();
    return [image.naturalWidth, image.naturalHeight];
  }, address);
}

// The badge's transforms seen over a second, once every 40 ms.
async function transformsOverASecond(page: Page, selector: string): Promise<Set<string>> {
  return new Set(
    await page.evaluate(async (sel) => {
      const seen: string[] = [];
      for (let i = 0; i < 25; i++) {
        seen.push(getComputedStyle(document.querySelector(sel)!).transform);
        await new Promise((r) => setTimeout(r, 40));
      }
      return seen;
    }, selector),
  );
}

// What wakes the page over `ms`: frame callbacks, timers and host calls it schedules, and the
// animations still running at the end. A loop of any kind asks again while it is watched.
async function wakeUpsOver(page: Page, ms: number) {
  const before = (await calls(page)).length;
  const asked = await page.evaluate(async (ms) => {
    type Schedule = (handler: TimerHandler, delay?: number, ...rest: unknown[]) => number;
    const timers = window as unknown as { setTimeout: Schedule; setInterval: Schedule };
    const seen = { frames: 0, timers: [] as number[] };
    const frame = window.requestAnimationFrame;
    const { setTimeout: timeout, setInterval: interval } = timers;
    const counted =
      (schedule: Schedule): Schedule =>
      (handler, delay, ...rest) => {
        seen.timers.push(delay ?? 0);
        return schedule.call(window, handler, delay, ...rest);
      };
    window.requestAnimationFrame = (callback) => {
      seen.frames++;
      return frame.call(window, callback);
    };
    timers.setTimeout = counted(timeout);
    timers.setInterval = counted(interval);
    await new Promise((done) => timeout.call(window, done, ms));
    window.requestAnimationFrame = frame;
    timers.setTimeout = timeout;
    timers.setInterval = interval;
    const running = document.getAnimations().filter((a) => a.playState === "running").length;
    return { ...seen, running };
  }, ms);
  const hostCalls = (await calls(page)).slice(before).map((c) => c.command);
  return { ...asked, hostCalls };
}

describe("the attention badge's pulse", () => {
  // A bar can sit in these states for hours: once it rests, nothing may keep its page awake (the
  // host steps the cats and the badge's poses).
  test.each([
    ["an empty bar", [], false],
    ["one agent at work", [session("s1", { status: "active" })], false],
    ["a request waiting", [session("s1")], true],
  ])("%s, collapsed and drawn by the host, wakes its page for nothing once it rests", async (_, sessions, waiting) => {
    const { page, context, consoleErrors } = await openBar(env.browser(), env.url(), {
      hostDrawsSprites: true,
      responses: { list_sessions: sessions },
    });
    await waitForStartup(page);
    if (waiting) {
      await emit(page, "mewlark:permission-request", permission("p1"));
      await page.locator(".tn-idle-alert.tn-pulse-by-host").waitFor();
    }
    // The new state's sound rests a second after its tones, and the last report goes out.
    await page.waitForTimeout(1500);
    expect(await wakeUpsOver(page, 2000)).toEqual({ frames: 0, timers: [], running: 0, hostCalls: [] });
    expect(consoleErrors).toEqual([]);
    await context.close();
  });


  test("where the host draws sprites, the badge's poses go to it as a sheet and the page paints no step", async () => {
    const { page, context, consoleErrors, sprite } = await openWaitingBarDrawnByHost();
    expect(sprite.moving).toBe(true);
    // A square frame centred on the badge, holding every pose.
    const badge = (await page.locator(".tn-idle-alert").boundingBox())!;
    const [x, y, w, h] = sprite.rect;
    expect(w).toBe(h);
    expect(w).toBeGreaterThanOrEqual(badge.width * 1.06);
    expect(Math.abs(x + w / 2 - (badge.x + badge.width / 2))).toBeLessThanOrEqual(0.5);
    expect(Math.abs(y + h / 2 - (badge.y + badge.height / 2))).toBeLessThanOrEqual(0.5);
    // The sheet: eight square frames at the window's pixels (what the host takes).
    expect(sprite.address).toMatch(/^data:image\/png;base64,/);
    const size = await sheetSize(page, sprite.address);
    expect(size).toEqual([8 * w, w]);

    // The page keeps the badge still: nothing of it is painted per step.
    expect([...(await transformsOverASecond(page, ".tn-idle-alert"))]).toEqual(["none"]);

    // The open bar's permission panel: its badge too, once the bar rests.
    await page.mouse.move(300, 10);
    await page.locator(".tn-bar.expanded .tn-permission .tn-session-attention.tn-pulse-by-host").waitFor();
    await page.waitForTimeout(800);
    expect([...(await transformsOverASecond(page, ".tn-permission .tn-session-attention"))]).toEqual(["none"]);
    expect(consoleErrors).toEqual([]);
    await context.close();
  });

  // A layout change that outlasts the badge's arrival (as on a busy machine) leaves the pulse to
  // the page; the host takes it back in a grown pose of the page's, and must take the badge's box
  // at rest, not that pose's.
  test("the badge taken back by the host mid-pulse is reported where it rests", async () => {
    const { page, context, consoleErrors } = await openBar(env.browser(), env.url(), {
      hostDrawsSprites: true,
      responses: { list_sessions: [session("s1")] },
    });
    await waitForStartup(page);
    // A width transition somewhere in the page: while it runs, every sprite is the page's.
    await page.evaluate(() => {
      const mover = document.createElement("div");
      mover.id = "mover";
      mover.style.cssText = "position:fixed;left:0;top:300px;height:1px;width:0;transition:width 60s linear";
      document.body.append(mover);
      void mover.offsetWidth;
      mover.style.width = "100px";
    });
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.locator(".tn-idle-alert").waitFor();
    // The page pulses the badge itself; once its pose is grown, the transition is cancelled.
    const grownAt = await page.evaluate(
      () =>
        new Promise<string>((resolve, reject) => {
          const started = performance.now();
          const look = () => {
            const transform = getComputedStyle(document.querySelector(".tn-idle-alert")!).transform;
            const scale = transform.startsWith("matrix(") ? Number.parseFloat(transform.slice(7)) : 1;
            if (scale > 1.02) {
              document.getElementById("mover")!.style.transition = "none";
              resolve(transform);
            } else if (performance.now() - started > 20_000) reject(new Error(`no grown pose: ${transform}`));
            else requestAnimationFrame(look);
          };
          look();
        }),
    );
    expect(grownAt).toMatch(/^matrix\(/);
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.querySelector(".tn-idle-alert")!).transform))
      .toBe("none");
    await expect.poll(() => pulseSprite(page).then((s) => s?.sheet ?? "")).toMatch(/^pulse-/);
    await page.waitForTimeout(300);
    const sprite = (await pulseSprite(page))!;
    const badge = (await page.locator(".tn-idle-alert").boundingBox())!;
    const [x, y, w, h] = sprite.rect;
    expect(w).toBe(h);
    expect(Math.abs(x + w / 2 - (badge.x + badge.width / 2))).toBeLessThanOrEqual(0.5);
    expect(Math.abs(y + h / 2 - (badge.y + badge.height / 2))).toBeLessThanOrEqual(0.5);
    const size = await sheetSize(page, sprite.address);
    expect(size).toEqual([8 * w, w]);
    // Nor did any report before it hand the host the grown pose, even for a frame.
    const sizes = (await calls(page, "__mewlark_sprites"))
      .flatMap((c) => (c.args as unknown as { sprites: { sheet: string; rect: number[] }[] }).sprites)
      .filter((s) => s.sheet.startsWith("pulse-"))
      .map((s) => s.rect[2]);
    expect(new Set(sizes)).toEqual(new Set([w]));
    expect(consoleErrors).toEqual([]);
    await context.close();
  });

  test("the host's poses look like the page's badge: at rest the same pixels, at mid-cycle risen and grown", async () => {
    const { page, context, sprite } = await openWaitingBarDrawnByHost();
    const [x, y, w] = sprite.rect;
    // The part of the frame inside the window (the collapsed bar hangs from its top edge).
    const top = Math.max(0, y);
    const clip = { x, y: top, width: w, height: w - (top - y) };
    // What the window shows under the host's drawing (the badge left to the host), and the badge
    // as the page itself paints it at rest.
    const under = (await page.screenshot({ clip })).toString("base64");
    await page.evaluate(() => document.querySelector(".tn-idle-alert")!.classList.remove("tn-pulse-by-host"));
    const own = (await page.screenshot({ clip })).toString("base64");
    const compared = await page.evaluate(
      async ([sheet, under, own, edge, cut]) => {
        const height = edge - cut;
        const load = async (src: string) => {
          const image = new Image();
          image.src = src;
          await image.decode();
          return image;
        };
        const pixels = (draw: (ctx: CanvasRenderingContext2D) => void) => {
          const canvas = document.createElement("canvas");
          canvas.width = edge;
          canvas.height = height;
          const ctx = canvas.getContext("2d")!;
          draw(ctx);
          return ctx.getImageData(0, 0, edge, height).data;
        };
        const [sheetImage, underImage, ownImage] = await Promise.all([
          load(sheet),
          load(`data:image/png;base64,${under}`),
          load(`data:image/png;base64,${own}`),
        ]);
        const pose = (frame: number) =>
          pixels((ctx) => {
            ctx.drawImage(underImage, 0, 0);
            ctx.drawImage(sheetImage, frame * edge, cut, edge, height, 0, 0, edge, height);
          });
        const page = pixels((ctx) => ctx.drawImage(ownImage, 0, 0));
        const difference = (a: Uint8ClampedArray, b: Uint8ClampedArray) => {
          let total = 0;
          let far = 0;
          for (let i = 0; i < a.length; i += 4) {
            const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
            total += d;
            far += d > 96 ? 1 : 0;
          }
          return { mean: total / (a.length / 4), far };
        };
        // Where the badge's body sits: its amber rows, top and bottom.
        const amberRows = (p: Uint8ClampedArray) => {
          const rows: number[] = [];
          for (let row = 0; row < height; row++) {
            let amber = 0;
            for (let col = 0; col < edge; col++) {
              const i = (row * edge + col) * 4;
              amber += p[i] > 200 && p[i + 1] > 120 && p[i + 1] < 190 && p[i + 2] < 60 ? 1 : 0;
            }
            if (amber > 4) rows.push(row);
          }
          return [rows[0], rows.at(-1)!, rows.length];
        };
        return { rest: difference(pose(0), page), restRows: amberRows(pose(0)), midRows: amberRows(pose(4)), pageRows: amberRows(page) };
      },
      [sprite.address, under, own, w, top - y] as const,
    );
    // Text is antialiased by another painter, and the host puts the frame on whole pixels where
    // the page may put the badge a fraction off: a few glyph edges differ, the badge does not.
    expect(compared.rest.mean).toBeLessThan(6);
    expect(compared.rest.far).toBeLessThan(30);
    expect(compared.restRows).toEqual(compared.pageRows);
    // Mid-cycle: taller (scale 1.06 of 24 px) and risen by a pixel.
    const [restTop, , restCount] = compared.restRows;
    const [midTop, , midCount] = compared.midRows;
    expect(midCount).toBeGreaterThan(restCount);
    expect(midTop).toBeLessThan(restTop);
    await context.close();
  });

  test("where the page draws its sprites, it pulses the badge itself", async () => {
    const { page, context } = await openBar(env.browser(), env.url(), { responses: { list_sessions: [session("s1")] } });
    await waitForStartup(page);
    await emit(page, "mewlark:permission-request", permission("p1"));
    await page.locator(".tn-idle-alert").waitFor();
    expect((await transformsOverASecond(page, ".tn-idle-alert")).size).toBeGreaterThanOrEqual(3);
    expect(await page.locator(".tn-pulse-by-host").count()).toBe(0);
    expect(await calls(page, "__mewlark_sprites")).toEqual([]);
    await context.close();
  });
});
