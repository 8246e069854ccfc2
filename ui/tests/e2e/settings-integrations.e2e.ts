import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, openBar, screenshot, session, useBrowser, type StubConfig, settingsResult } from "./harness";

const env = useBrowser();
const EN = { "app.language": "en" };

async function openIntegrations(settings: Record<string, string>, config: StubConfig = {}) {
  const opened = await openBar(
    env.browser(),
    env.url(),
    { ...config, responses: { get_all_settings: settings, ...(config.responses ?? {}) } },
    { viewport: { width: 900, height: 900 }, query: "?window=settings" },
  );
  await opened.page.waitForFunction(() => window.__stub?.listens.includes("mewlark:update"));
  await expect.poll(() => calls(opened.page, "list_sessions").then((c) => c.length)).toBe(1);
  await opened.page.click(".tn-settings-nav-item[data-tab=integrations]");
  return opened;
}

const result = settingsResult;
const group = (page: Page, title: string) =>
  page.locator(".tn-integration-source", { has: page.locator(".tn-settings-label", { hasText: new RegExp(`^${title}$`) }) });
const pills = (page: Page, title: string) =>
  group(page, title).locator(".tn-integration-source-control .tn-toggle-pill").evaluateAll((els) =>
    els.map((e) => `${e.className.replace("tn-toggle-pill ", "")}|${e.textContent}`),
  );

const health = (extra: Record<string, unknown>) => ({
  registered: true, featureEnabled: true, enabled: true, trusted: true, runnable: false,
  missingEvents: [], disabledEvents: [], untrustedEvents: [], modifiedEvents: [], message: "", ...extra,
});

describe("integrations", () => {
  test.each([
    [null, "tn-toggle-off|Inactive", "false"],
    [health({ runnable: true }), "tn-toggle-on|Active", "true"],
    [health({ modifiedEvents: ["Stop"], untrustedEvents: ["Stop"] }), "tn-toggle-warn|Trust stale", "false"],
    [health({ untrustedEvents: ["Stop"] }), "tn-toggle-warn|Needs trust", "false"],
    [health({ disabledEvents: ["Stop"] }), "tn-toggle-warn|Disabled", "false"],
    [health({ registered: false }), "tn-toggle-off|Inactive", "false"],
  ])("Codex health %j shows %s", async (answer, shown, switchOn) => {
    const { page, context } = await openIntegrations(EN, { responses: { codex_hook_health: answer } });
    await expect.poll(() => pills(page, "Codex")).toEqual([shown]);
    expect(await group(page, "Codex").locator("[role=switch]").getAttribute("aria-checked")).toBe(switchOn);
    await context.close();
  });

  test("turning the Codex hook on registers, reads health again; a failure says Failed for 5.2 s", async () => {
    const { page, context } = await openIntegrations(EN, {
      responses: { codex_hook_health: health({ registered: false }) },
    });
    await page.evaluate(() => (window.__stub.config.responses!.codex_hook_health = {
      registered: true, featureEnabled: true, enabled: true, trusted: true, runnable: true,
      missingEvents: [], disabledEvents: [], untrustedEvents: [], modifiedEvents: [], message: "",
    }));
    await group(page, "Codex").locator("[role=switch]").click();
    await expect.poll(() => result(page)).toBe("Enabled");
    expect(await pills(page, "Codex")).toEqual(["tn-toggle-on|Active"]);
    expect(await calls(page, "register_codex_hook")).toHaveLength(1);
    await page.evaluate(() => (window.__stub.config.failures = { unregister_codex_hook: "config.toml is read-only" }));
    await group(page, "Codex").locator("[role=switch]").click();
    await expect.poll(() => result(page)).toBe("Failed: config.toml is read-only");
    expect(await pills(page, "Codex")).toEqual(["tn-toggle-on|Active"]);
    await context.close();
  });

  test("session counts and the VS Code bridge install", async () => {
    const { page, context } = await openIntegrations(
      { ...EN, "integrations.vscode_bridge_enabled": "true" },
      {
        responses: {
          list_sessions: [
            session("a", { agent: "Aider", hostKind: "windows-terminal" }),
            session("b", { hostKind: "vscode", terminal: "powershell" }),
          ],
          vscode_bridge_status: { installed: false, registered: false, responding: false, upToDate: false, needsRepair: false, needsReload: false, sourceAvailable: true, installPath: "", sourcePath: "/src" },
          install_vscode_bridge: { installed: true, registered: true, responding: false, upToDate: true, needsRepair: false, needsReload: true, sourceAvailable: true, installPath: "/x", sourcePath: "/src" },
        },
      },
    );
    await expect.poll(() => pills(page, "Aider")).toEqual(["tn-toggle-on|1 session"]);
    expect(await pills(page, "Terminal shells")).toEqual(["tn-toggle-on|Integrated", "tn-toggle-on|1 session"]);
    expect(await pills(page, "VS Code")).toEqual(["tn-toggle-off|Missing"]);
    await group(page, "VS Code").locator(".tn-integration-source-title").click();
    await group(page, "VS Code").locator(".tn-settings-reset", { hasText: "Install" }).click();
    await expect.poll(() => result(page)).toBe("VS Code terminal switching installed. Reload or restart VS Code to activate it.");
    expect(await pills(page, "VS Code")).toEqual(["tn-toggle-warn|Needs reload"]);
    await screenshot(page, "settings-integrations-en");
    await context.close();
  });
});
