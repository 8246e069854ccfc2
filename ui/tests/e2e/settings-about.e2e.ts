import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, openBar, screenshot, useBrowser, type StubConfig, settingsResult } from "./harness";

const env = useBrowser();
const EN = { "app.language": "en" };

async function openAbout(settings: Record<string, string>, config: StubConfig = {}, clock = false) {
  const opened = await openBar(
    env.browser(),
    env.url(),
    { ...config, responses: { get_all_settings: settings, ...(config.responses ?? {}) } },
    { viewport: { width: 900, height: 900 }, query: "?window=settings", clock },
  );
  await opened.page.waitForFunction(() => window.__stub?.listens.includes("mewlark:update"));
  await expect.poll(() => calls(opened.page, "list_sessions").then((c) => c.length)).toBe(1);
  await opened.page.click(".tn-settings-nav-item[data-tab=about]");
  return opened;
}

const result = settingsResult;
const badge = (page: Page) => page.evaluate(() => document.querySelector(".tn-update-status")?.className + "|" + document.querySelector(".tn-update-status")?.textContent);

const AVAILABLE = {
  state: "available",
  installedVersion: "5.1.2",
  channel: "Stable",
  message: "A Mewlark update is available. Choose Update now when you're ready.",
  availableVersion: "5.2.0",
  releaseUrl: "https://mewlark.zelkora.com/releases/5.2.0",
};

describe("updates", () => {
  test("check, confirm, install with progress to installed", async () => {
    const { page, context } = await openAbout(EN, {
      responses: {
        check_for_updates: AVAILABLE,
        install_available_update: { ...AVAILABLE, state: "downloading", message: "Downloading update." },
      },
    });
    await page.click(".tn-update-check");
    await expect.poll(() => result(page)).toBe(AVAILABLE.message);
    expect(await badge(page)).toBe("tn-update-status tn-update-state-available|Update available");
    expect(await page.locator(".tn-about-update-row .tn-about-row-label").textContent()).toBe("Ready to install v5.2.0");
    // The window asks in a dialog of its own, never in the web view's script dialog.
    let scriptDialog = "";
    page.on("dialog", (d) => {
      scriptDialog = d.message();
      void d.dismiss();
    });
    await page.click(".tn-update-now-button");
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.locator("p").allTextContents()).toEqual([
      "Install this update now?",
      "Mewlark may need to close or restart to finish the update.",
      "Version: 5.2.0",
    ]);
    expect(await calls(page, "install_available_update")).toHaveLength(0);
    await screenshot(page, "settings-update-confirm");
    await dialog.getByRole("button", { name: "Update now" }).click();
    await expect.poll(() => result(page)).toBe("Downloading update.");
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    expect(scriptDialog).toBe("");
    await emit(page, "mewlark:update", { state: "installing", message: "Installing update." });
    await expect.poll(() => result(page)).toBe("Installing update.");
    expect(await badge(page)).toContain("Installing");
    expect(await page.locator(".tn-update-check").isDisabled()).toBe(true);
    await emit(page, "mewlark:update", { state: "installed", message: "Update installed." });
    await expect.poll(() => badge(page)).toContain("Installed");
    expect(await page.locator(".tn-update-check").isDisabled()).toBe(false);
    const outcomes = (await calls(page, "record_quality_diagnostic")).map((c) => (c.args.event as { name: string; outcome: string }));
    expect(outcomes.map((e) => `${e.name}:${e.outcome}`)).toEqual([
      "check:available",
      "manual_install:downloading",
      "progress:installing",
      "progress:installed",
    ]);
    await context.close();
  });

  test("a cancelled confirmation installs nothing; a failed check says Failed", async () => {
    const { page, context } = await openAbout(EN, { responses: { check_for_updates: AVAILABLE } });
    await page.click(".tn-update-check");
    await page.locator(".tn-update-now-button").waitFor();
    await page.click(".tn-update-now-button");
    await page.getByRole("alertdialog").getByRole("button", { name: "Cancel" }).click();
    // Escape closes the dialog alone, not the settings window.
    await page.click(".tn-update-now-button");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("alertdialog").count()).toBe(0);
    expect(await calls(page, "close_settings_window")).toHaveLength(0);
    expect(await calls(page, "install_available_update")).toHaveLength(0);
    await page.evaluate(() => (window.__stub.config.failures = { check_for_updates: "network unreachable" }));
    await page.click(".tn-update-check");
    await expect.poll(() => result(page)).toBe("Failed: network unreachable");
    expect(await badge(page)).toContain("tn-update-state-failed|Failed");
    await context.close();
  });

  test("What's new links only to a web address", async () => {
    const notes = (page: Page) =>
      page.evaluate(() => {
        const link = document.querySelector<HTMLAnchorElement>(".tn-update-notes-button");
        return link ? `${link.getAttribute("href")}|${link.target}` : null;
      });
    const cases: Array<[string, string | null]> = [
      [AVAILABLE.releaseUrl, `${AVAILABLE.releaseUrl}|_blank`],
      ["javascript:alert(document.domain)", null],
      [" JaVaScRiPt:alert(1)", null],
      ["file:///etc/passwd", null],
      ["mewlark://localhost/index.html", null],
      ["not a url", null],
    ];
    const { page, context } = await openAbout(EN);
    for (const [n, [releaseUrl, expected]] of cases.entries()) {
      const answer = { ...AVAILABLE, releaseUrl, availableVersion: `5.2.${n}` };
      await page.evaluate((a) => (window.__stub.config.responses = { ...window.__stub.config.responses, check_for_updates: a }), answer);
      await page.click(".tn-update-check");
      await expect.poll(() => page.locator(".tn-about-update-row .tn-about-row-label").textContent()).toBe(`Ready to install v5.2.${n}`);
      expect(await notes(page), releaseUrl).toBe(expected);
    }
    await context.close();
  });

  test("host messages translate where a table holds them and stay English otherwise", async () => {
    const { page, context } = await openAbout({}, {
      responses: { check_for_updates: { ...AVAILABLE, state: "current", message: "Mewlark is up to date." } },
    });
    await page.click(".tn-update-check");
    await expect.poll(() => result(page)).toBe("Mewlark 已是最新版本。");
    await emit(page, "mewlark:update", { state: "downloading", message: "A brand new host message." });
    await expect.poll(() => result(page)).toBe("A brand new host message.");
    await context.close();
  });
});

describe("maintenance", () => {
  test("each destructive button has its own confirmation: arming one neither arms nor keeps the other", async () => {
    const { page, context } = await openAbout(EN);
    const general = () => page.click(".tn-settings-nav-item[data-tab=general]");
    const aboutTab = () => page.click(".tn-settings-nav-item[data-tab=about]");
    const reset = page.locator(".tn-settings-danger");
    const remove = page.locator(".tn-settings-remove-all");
    await general();
    await reset.click();
    expect(await reset.textContent()).toBe("Click again to confirm");
    await aboutTab();
    expect((await remove.textContent())?.trim()).toBe("Remove All Auto-Configuration");
    // Its first click only arms it, and takes the arming away from the grants reset.
    await remove.click();
    expect((await remove.textContent())?.trim()).toBe("Confirm again to remove");
    expect(await remove.getAttribute("class")).toContain("tn-settings-confirming");
    expect(await calls(page, "unregister_claude_code_hook")).toHaveLength(0);
    await general();
    expect(await reset.textContent()).toBe("Reset always-allow grants");
    await reset.click();
    expect(await calls(page, "revoke_all_grants")).toHaveLength(0);
    await aboutTab();
    expect((await remove.textContent())?.trim()).toBe("Remove All Auto-Configuration");
    await context.close();
  });

  test.each([
    ["en", {}, "Auto-configuration removed."],
    [
      "en",
      { unregister_codex_hook: "config.toml is not valid TOML", uninstall_cursor_bridge: "permission denied" },
      "Not removed: Codex hooks (config.toml is not valid TOML); Cursor terminal switching (permission denied)",
    ],
    ["ja", { unregister_claude_code_hook: "settings.json is read-only" }, "削除できませんでした：Claude Code のフック (settings.json is read-only)"],
  ])("removing everything in %s with failures %j says %j", async (lang, failures, text) => {
    const { page, context } = await openAbout({ "app.language": lang }, { failures });
    const remove = page.locator(".tn-settings-remove-all");
    await remove.click();
    await remove.click();
    await expect.poll(() => result(page)).toBe(text);
    // Every removal is tried, whichever fail, and the window reloads what is left.
    const commands = (await calls(page)).map((c) => c.command);
    for (const c of ["unregister_claude_code_hook", "unregister_codex_hook", "unregister_gemini_hook", "unregister_cursor_hook", "uninstall_vscode_bridge", "uninstall_cursor_bridge", "remove_cli_launchers_from_path"]) {
      expect(commands).toContain(c);
    }
    expect(commands.filter((c) => c === "get_all_settings")).toHaveLength(2);
    expect(await calls(page, "revoke_all_grants")).toHaveLength(0);
    expect(await remove.getAttribute("class")).not.toContain("tn-settings-confirming");
    await context.close();
  });

  // Far down the page, the head has scrolled out of view: a result shows beside the action the
  // user clicked, and nothing on the page moves when it comes or goes.
  test("results of the diagnostics and grants show beside them, and no result moves the page", async () => {
    const { page, context } = await openAbout(EN, {
      responses: {
        get_local_diagnostics_summary: { enabled: true, shareDiagnostics: false, retentionDays: 30, dayCount: 4, counters: {} },
        export_diagnostic_report: { path: "/tmp/r.md", message: "Diagnostic report exported locally. Nothing was uploaded." },
        revoke_all_grants: 2,
        set_setting: EN,
      },
    }, true);
    const quit = page.locator(".tn-settings-quit");
    const at = async () => (await quit.boundingBox())!.y;
    const atFirst = await at();
    await page.locator("button", { hasText: "Export Diagnostic Report" }).click();
    const beside = page.locator(".tn-about-card", { hasText: "Stored days" }).locator(".tn-settings-status");
    await expect.poll(() => beside.textContent()).toBe("Local diagnostics refreshed.");
    await screenshot(page, "settings-result-beside");
    expect(await page.locator(".tn-settings-head-status").count()).toBe(0);
    expect(await at()).toBe(atFirst);
    await page.clock.runFor(6000);
    await expect.poll(() => result(page)).toBe(null);
    expect(await at()).toBe(atFirst);

    await page.click(".tn-settings-nav-item[data-tab=general]");
    const reset = page.locator(".tn-settings-danger");
    await reset.click();
    await reset.click();
    await expect.poll(() => page.locator(".tn-settings-actions .tn-settings-status").textContent()).toBe("Cleared 2 grants.");
    // A save reports in the head, which takes no room of the page for it.
    const first = page.locator(".tn-settings-section").first();
    const top = () => first.evaluate((e) => (e as HTMLElement).offsetTop);
    const before = await top();
    await page.locator(".tn-switch").first().click();
    await expect.poll(() => page.locator(".tn-settings-head-status").count()).toBe(1);
    expect(await top()).toBe(before);
    await context.close();
  });

  test("diagnostics, acknowledgements and a failed quit", async () => {
    const { page, context } = await openAbout(EN, {
      responses: {
        get_local_diagnostics_summary: { enabled: true, shareDiagnostics: false, retentionDays: 30, dayCount: 4, counters: {} },
        export_diagnostic_report: { path: "/tmp/r.md", message: "Diagnostic report exported locally. Nothing was uploaded." },
        get_legal_document: { kind: "third_party_notices", title: "Acknowledgements", body: "solid-js MIT" },
      },
      failures: { quit_app: "refused" },
    });
    await expect.poll(() => page.locator(".tn-about-card", { hasText: "Stored days" }).textContent()).toContain("Stored days: 4");
    await page.locator("button", { hasText: "Clear diagnostics data" }).click();
    await expect.poll(() => result(page)).toBe("Local diagnostics cleared.");
    await page.locator("button", { hasText: "Acknowledgements" }).click();
    await expect.poll(() => page.locator(".tn-legal-body").textContent()).toBe("solid-js MIT");
    expect((await calls(page, "get_legal_document"))[0].args).toEqual({ kind: "third_party_notices" });
    await screenshot(page, "settings-about-en");
    await page.locator(".tn-settings-quit").click();
    await expect.poll(() => result(page)).toBe("Failed: refused");
    await context.close();
  });
});
