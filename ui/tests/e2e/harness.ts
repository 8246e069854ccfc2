// Browser test harness: serves the built dist/ on loopback with the production content security
// policy, drives Debian's chromium through playwright-core, and installs a stub host bridge
// before the page's scripts run.
import { createServer, type Server } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { afterAll, beforeAll } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

export const DIST = resolve(import.meta.dirname, "..", "..", "dist");
export const SCREENSHOTS = resolve(import.meta.dirname, "screenshots");

/** The production policy the host sends with the page, with the audio source of custom sounds. */
export const PRODUCTION_POLICY =
  "default-src 'self'; connect-src mewlark://localhost http://mewlark.localhost; img-src 'self' data:; " +
  "style-src 'self'; script-src 'self'; media-src 'self' data:";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".otf": "font/otf",
  ".map": "application/json",
};

export async function startServer(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no build in ${DIST}: run npm run build first`);
  const server: Server = createServer(async (req, res) => {
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
    if (path === "/favicon.ico") {
      // The browser asks for it; the desktop host never does.
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(DIST, path === "/" ? "index.html" : path));
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": PRODUCTION_POLICY,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export async function launchBrowser(): Promise<Browser> {
  // Playwright gives every launch a fresh temporary profile; each test gets its own context.
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** What the stub host answers. A command missing from both maps answers null. */
export interface StubConfig {
  responses?: Record<string, unknown>;
  failures?: Record<string, string>;
  /** Commands that never answer until released with `release(command)`. */
  held?: string[];
  storage?: Record<string, string>;
  /** The bridge says the host draws the page's resting sprites (as the desktop bar's does). */
  hostDrawsSprites?: boolean;
}

export interface StubCall {
  command: string;
  args: Record<string, unknown>;
  at: number;
}

declare global {
  interface Window {
    __stub: {
      calls: StubCall[];
      listens: string[];
      violations: string[];
      config: StubConfig;
      emit(event: string, payload: unknown): number;
      release(command: string): void;
    };
  }
}

/** Installed before any page script: the bridge the host would inject, backed by the config. */
function installStub(config: StubConfig) {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const held = new Map<string, Array<() => void>>();
  if (config.storage) {
    for (const [k, v] of Object.entries(config.storage)) window.localStorage.setItem(k, v);
  }
  const stub = {
    calls: [] as StubCall[],
    listens: [] as string[],
    violations: [] as string[],
    config,
    emit(event: string, payload: unknown) {
      const set = handlers.get(event);
      if (!set) return 0;
      for (const h of set) h(structuredClone(payload));
      return set.size;
    },
    release(command: string) {
      for (const go of held.get(command)?.splice(0) ?? []) go();
    },
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    stub.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__stub = stub;
  window.__MEWLARK_BRIDGE__ = {
    hostDrawsSprites: config.hostDrawsSprites === true,
    invoke(command: string, args: Record<string, unknown>) {
      stub.calls.push({ command, args: structuredClone(args ?? {}), at: Date.now() });
      const answer = () => {
        const failures = stub.config.failures ?? {};
        if (command in failures) return Promise.reject(failures[command]);
        const responses = stub.config.responses ?? {};
        return Promise.resolve(command in responses ? structuredClone(responses[command]) : null);
      };
      if ((stub.config.held ?? []).includes(command)) {
        return new Promise((ok, fail) => {
          const list = held.get(command) ?? [];
          list.push(() => answer().then(ok, fail));
          held.set(command, list);
        });
      }
      return answer();
    },
    listen(event: string, handler: (payload: unknown) => void) {
      stub.listens.push(event);
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
  };
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  consoleErrors: string[];
}

/** A preview as the host gives it for a new settings file (the page shows it as it is). */
export const HOST_CONSENT_PREVIEW = [
  '"hooks": {',
  ...["SessionStart", "PreToolUse", "PostToolUse", "Notification", "Stop", "UserPromptSubmit", "PreCompact",
    "PostCompact", "PermissionRequest", "SessionEnd"].map(
    (event, i, all) =>
      `  "${event}": [{"hooks":[{"command":"[ -x '/opt/mewlark/mewlark-hook' ] || exit 0; exec '/opt/mewlark/mewlark-hook'",` +
      `"type":"command"}],"matcher":""}]${i + 1 < all.length ? "," : ""}`,
  ),
  '}, "env": {"CLAUDE_CODE_DISABLE_TERMINAL_TITLE": "1"}',
].join("\n");

export const DEFAULT_RESPONSES: Record<string, unknown> = {
  get_system_theme: { accent: "#0078d4", accentRgba: "rgba(0, 120, 212, 1)", darkMode: true },
  get_all_settings: {},
  list_sessions: [],
  is_claude_code_registered: true,
  claude_code_hook_preview: HOST_CONSENT_PREVIEW,
  set_setting: {},
  is_cursor_over_bar: true,
};

export async function openBar(
  browser: Browser,
  baseUrl: string,
  config: StubConfig = {},
  options: { viewport?: { width: number; height: number }; clock?: boolean; query?: string } = {},
): Promise<Opened> {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 620, height: 480 } });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  if (options.clock) {
    // Paused: page timers move only when a test runs the clock.
    await page.clock.install({ time: new Date("2026-03-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-03-01T12:00:01Z"));
  }
  const consoleErrors: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy/i.test(m.text())) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  await page.addInitScript(installStub, {
    ...config,
    responses: { ...DEFAULT_RESPONSES, ...(config.responses ?? {}) },
  });
  await page.goto(`${baseUrl}/index.html${options.query ?? ""}`);
  return { context, page, consoleErrors };
}

/** Waits until the bar has subscribed to the host's last start-up event. */
export async function waitForStartup(page: Page) {
  await page.waitForFunction(() => window.__stub?.listens.includes("mewlark:usage"));
}

export async function calls(page: Page, command?: string): Promise<StubCall[]> {
  const all = await page.evaluate(() => window.__stub.calls);
  return command ? all.filter((c) => c.command === command) : all;
}

/** The settings window's result as the user sees it: in the head, or beside the action that gave it. */
export async function settingsResult(page: Page): Promise<string | null> {
  return page.evaluate(
    () => [...document.querySelectorAll(".tn-settings-status")].map((e) => e.textContent ?? "").find((t) => t !== "") ?? null,
  );
}

export async function emit(page: Page, event: string, payload: unknown) {
  return page.evaluate(([e, p]) => window.__stub.emit(e as string, p), [event, payload] as const);
}

export async function screenshot(page: Page, name: string) {
  await mkdir(SCREENSHOTS, { recursive: true });
  const path = join(SCREENSHOTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

export function session(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    user: "dev",
    title: `Task ${id}`,
    agent: "Claude",
    terminal: "xterm",
    status: "idle",
    pidChain: [100, 200],
    ...extra,
  };
}

/** One server and one browser per test file, closed after its last test. */
export function useBrowser(): { browser: () => Browser; url: () => string } {
  let browser: Browser | undefined;
  let server: { url: string; close: () => Promise<void> } | undefined;
  beforeAll(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return { browser: () => browser!, url: () => server!.url };
}
