// About page: identity, updates with progress, local diagnostics, acknowledgements, removal of every
// automatic configuration, and quit. Its update state (aboutState.ts) lives as long as the window.
import { Show } from "solid-js";
import { errorText, invoke, type CommandWithoutArgs } from "../bridge";
import { AboutGlyph, type AboutGlyphKind } from "../icons";
import { PixelIcon } from "../PixelIcon";
import { PRODUCT } from "../product";
import { chipSound } from "../sounds";
import { busyAction } from "./actions";
import { RESULT_FAILED_MS, type PageProps, type SettingsWindowContext } from "./context";
import { ResultNote, ToggleSetting } from "./controls";

/** Long enough to read which of the six removals failed. */
const REMOVAL_FAILED_MS = 9000;

const UPDATE_STATE_LABELS: Readonly<Record<string, string>> = {
  idle: "Not checked",
  current: "Current",
  available: "Update available",
  downloading: "Downloading",
  installing: "Installing",
  installed: "Installed",
  unavailable: "Unavailable",
  failed: "Failed",
};

export function updateStateLabel(state: string): string {
  return UPDATE_STATE_LABELS[state] ?? "Not checked";
}

// The release notes address as a link target: only an http(s) address with a host; anything else
// (a javascript: or file: address from a tampered answer) shows no link at all.
export function webLinkUrl(url: string | undefined | null): string | null {
  if (!url) return null;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === "https:" || parsed.protocol === "http:") && parsed.hostname ? parsed.href : null;
  } catch {
    return null;
  }
}

async function refreshSummary(ctx: SettingsWindowContext, message: string) {
  ctx.setDiagnosticsSummary(await invoke("get_local_diagnostics_summary"));
  ctx.flashResult(ctx.i18n(message), undefined, "diagnostics");
}

export function AboutPage(props: PageProps) {
  const ctx = props.ctx;
  const about = ctx.about;
  const i = ctx.i18n;
  const t = ctx.t;
  const state = () => about.updateCheck()?.state;
  // Diagnostics and the danger buttons are far down the page: their results show beside them.
  const diagnostics = (action: () => Promise<void>) => busyAction(ctx, action, undefined, "diagnostics");
  const view = () => diagnostics(() => refreshSummary(ctx, "Local diagnostics refreshed."));
  const exportReport = () =>
    diagnostics(async () => {
      const answer = await invoke("export_diagnostic_report");
      ctx.flashResult(i(answer.message), 5000, "diagnostics");
      await refreshSummary(ctx, "Local diagnostics refreshed.");
    });
  const clear = () =>
    diagnostics(async () => {
      await invoke("clear_local_diagnostics");
      await refreshSummary(ctx, "Local diagnostics cleared.");
    });
  const removeAll = () =>
    busyAction(ctx, async () => {
      const removals: Array<[command: CommandWithoutArgs, what: string]> = [
        ["unregister_claude_code_hook", i("Claude Code hooks")],
        ["unregister_codex_hook", i("Codex hooks")],
        ["unregister_gemini_hook", i("Gemini CLI hooks")],
        ["unregister_cursor_hook", i("Cursor hooks")],
        ["uninstall_vscode_bridge", i("VS Code terminal switching")],
        ["uninstall_cursor_bridge", i("Cursor terminal switching")],
        ["remove_cli_launchers_from_path", i("Command launchers on PATH")],
      ];
      const settled = await Promise.allSettled(removals.map(([command]) => invoke(command)));
      await ctx.loadSettingsWindow();
      // Each removal stands alone: the others still run, and the result names what stayed.
      const failed = settled.flatMap((result, n) =>
        result.status === "rejected" ? [`${removals[n][1]} (${errorText(result.reason)})`] : [],
      );
      if (failed.length > 0) {
        ctx.flashResult(i("Not removed: {items}").replace("{items}", failed.join("; ")), REMOVAL_FAILED_MS, "danger");
        ctx.playSettingsSound(() => chipSound.error());
        return;
      }
      ctx.flashResult(i("Auto-configuration removed."), undefined, "danger");
      ctx.playSettingsSound(() => chipSound.allow());
    }, undefined, "danger");
  const quit = () =>
    invoke("quit_app").catch((error) => {
      ctx.flashResult(ctx.failedText(error), RESULT_FAILED_MS, "danger");
      ctx.playSettingsSound(() => chipSound.error());
    });
  const glyph = (kind: AboutGlyphKind) => (
    <span class="tn-about-row-icon">
      <AboutGlyph kind={kind} />
    </span>
  );
  const switchRow = (key: string, label: string, glyphKind: AboutGlyphKind, hint?: string) => (
    <div class="tn-about-row">
      {glyph(glyphKind)}
      <span class="tn-settings-copy">
        <span class="tn-about-row-label">{i(label)}</span>
        <Show when={hint}>
          <span class="tn-about-row-hint">{i(hint!)}</span>
        </Show>
      </span>
      <ToggleSetting
        checked={ctx.enabled(key)}
        disabled={ctx.busy()}
        onChange={(next) => void ctx.saveSetting(key, next ? "true" : "false")}
      />
    </div>
  );
  return (
    <div class="tn-about-page">
      <div class="tn-about-identity">
        <span class="tn-about-app-icon">
          <PixelIcon agent="Mewlark" state="std" active size={54} showCompanion={false} />
        </span>
        <b class="tn-about-name">{PRODUCT.displayName}</b>
        <span class="tn-about-version">v{PRODUCT.version}</span>
      </div>
      <div class="tn-about-card tn-about-primary-card">
        <button
          type="button"
          class="tn-about-row tn-about-row-strong tn-update-check"
          disabled={about.updateChecking() || about.updateInstalling()}
          onClick={() => void about.handleCheckForUpdates()}
        >
          {glyph("sync")}
          <span>
            <span class="tn-about-row-label">{i("Check for Updates")}</span>{" "}
            <Show when={state()}>
              <span class={`tn-update-status tn-update-state-${state()}`}>{i(updateStateLabel(state()!))}</span>
            </Show>
          </span>
          <span class="tn-about-row-value">{about.updateChecking() ? i("Checking") : i("Check")}</span>
        </button>
        <Show when={state() === "available" && !ctx.enabled("updates.auto_install") ? about.updateCheck() : null}>
          {(answer) => (
            <div class="tn-about-row tn-about-update-row">
              {glyph("download")}
              <span class="tn-settings-copy">
                <span class="tn-about-row-label">
                  {i("Ready to install")}
                  {answer().availableVersion ? ` v${answer().availableVersion}` : ""}
                </span>
                <span class="tn-about-row-hint">{i("Mewlark may need to close or restart to finish the update.")}</span>
              </span>
              <span class="tn-update-actions">
                <Show when={webLinkUrl(answer().releaseUrl)}>
                  {(href) => (
                    <a class="tn-update-notes-button" href={href()} target="_blank" rel="noreferrer">
                      {i("What's new")}
                    </a>
                  )}
                </Show>
                <button
                  type="button"
                  class="tn-update-now-button"
                  disabled={about.updateChecking() || about.updateInstalling()}
                  onClick={() => about.handleInstallAvailableUpdate()}
                >
                  {about.updateInstalling() ? i("Installing") : i("Update now")}
                </button>
              </span>
            </div>
          )}
        </Show>
        {switchRow("updates.auto_check", "Check for updates automatically", "sync", "When off, only manual Check for Updates will look for new versions")}
        {switchRow(
          "updates.auto_install",
          "Install updates automatically",
          "download",
          "When off, you'll see an update button on the panel when an update is ready",
        )}
      </div>
      <div class="tn-about-card">
        <button type="button" class="tn-about-row" disabled={ctx.busy()} onClick={() => void exportReport()}>
          {glyph("diagnostics")}
          <span class="tn-about-row-label">{i("Export Diagnostic Report")}</span>
          <span />
        </button>
        <div class="tn-about-row">
          <span class="tn-about-row-icon" />
          <span class="tn-about-row-hint">
            {i("Includes app version, system info, and aggregate counters. No prompts or raw logs.")}{" "}
            {i("Stored days")}: {ctx.diagnosticsSummary()?.dayCount ?? 0}
          </span>
          <span class="tn-about-diagnostics-actions">
            <button type="button" class="tn-about-mini-button" disabled={ctx.busy()} onClick={() => void view()}>
              {i("View local diagnostics")}
            </button>
            <button type="button" class="tn-about-mini-button" disabled={ctx.busy()} onClick={() => void clear()}>
              {i("Clear diagnostics data")}
            </button>
          </span>
        </div>
        <ResultNote message={ctx.resultAt("diagnostics")} />
      </div>
      <div class="tn-about-card tn-about-standalone">{switchRow("privacy.help_improve", "Help Improve Mewlark", "community")}</div>
      <div class="tn-about-card tn-about-standalone">
        <button type="button" class="tn-about-row" disabled={ctx.busy()} onClick={() => void about.handleOpenLegalDocument()}>
          {glyph("document")}
          <span class="tn-about-row-label">{i("Acknowledgements")}</span>
          <span class="tn-about-row-value">{i("Open source credits")}</span>
        </button>
      </div>
      <div class="tn-about-card tn-about-danger-stack">
        <button
          type="button"
          class="tn-about-row tn-about-danger-row tn-settings-remove-all"
          classList={{ "tn-settings-confirming": ctx.confirming("remove-all") }}
          disabled={ctx.busy()}
          onClick={() => void ctx.confirmThen("remove-all", removeAll)}
        >
          {glyph("trash")}
          <span>{ctx.confirming("remove-all") ? i("Confirm again to remove") : i("Remove All Auto-Configuration")}</span>
          <span />
        </button>
        <button type="button" class="tn-about-row tn-about-danger-row tn-settings-quit" disabled={ctx.busy()} onClick={() => void quit()}>
          {glyph("quit")}
          <span>{i("Quit Mewlark")}</span>
          <span />
        </button>
        <ResultNote message={ctx.resultAt("danger")} />
      </div>
      <Show when={about.updateConfirmation()}>
        {(lines) => (
          <div class="tn-settings-dialog-backdrop" onClick={(e) => e.target === e.currentTarget && about.cancelUpdate()}>
            <div
              class="tn-settings-dialog"
              role="alertdialog"
              aria-modal="true"
              aria-labelledby="tn-update-confirm-title"
            >
              <p id="tn-update-confirm-title" class="tn-settings-dialog-title">
                {lines()[0]}
              </p>
              {lines()
                .slice(1)
                .map((line) => (
                  <p class="tn-settings-dialog-text">{line}</p>
                ))}
              <div class="tn-settings-dialog-actions">
                <button type="button" class="tn-settings-dialog-cancel" onClick={() => about.cancelUpdate()}>
                  {i("Cancel")}
                </button>
                <button
                  type="button"
                  class="tn-settings-dialog-confirm"
                  ref={(el) => queueMicrotask(() => el.focus())}
                  onClick={() => void about.confirmUpdate()}
                >
                  {i("Update now")}
                </button>
              </div>
            </div>
          </div>
        )}
      </Show>
      <Show when={about.legalDocument()}>
        {(doc) => (
          <div class="tn-about-card tn-legal-card">
            <div class="tn-about-row">
              {glyph("document")}
              <b>{i(doc().title)}</b>
              <button type="button" class="tn-about-mini-button" onClick={about.closeLegalDocument}>
                {t("action.close")}
              </button>
            </div>
            <pre class="tn-legal-body">{doc().body}</pre>
          </div>
        )}
      </Show>
    </div>
  );
}
