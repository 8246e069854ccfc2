// About page: identity, updates with progress (aboutUpdate.tsx), local diagnostics,
// acknowledgements, removal of every automatic configuration, and quit. Its update state
// (aboutState.ts) lives as long as the window.
import { Show } from "solid-js";
import { errorText, invoke, type CommandWithoutArgs } from "../bridge";
import { PixelIcon } from "../PixelIcon";
import { PRODUCT } from "../product";
import { chipSound } from "../sounds";
import { busyAction } from "./actions";
import { AboutSwitchRow, RowGlyph } from "./aboutRows";
import { UpdateCard, UpdateConfirmDialog } from "./aboutUpdate";
import { RESULT_FAILED_MS, type PageProps, type SettingsWindowContext } from "./context";
import { ResultNote } from "./controls";

/** Long enough to read which of the six removals failed. */
const REMOVAL_FAILED_MS = 9000;

async function refreshSummary(ctx: SettingsWindowContext, message: string) {
  ctx.setDiagnosticsSummary(await invoke("get_local_diagnostics_summary"));
  ctx.flashResult(ctx.i18n(message), undefined, "diagnostics");
}

function DiagnosticsCard(props: PageProps) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  // Diagnostics are far down the page: their results show beside them.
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
  return (
    <div class="tn-about-card">
      <button type="button" class="tn-about-row" disabled={ctx.busy()} onClick={() => void exportReport()}>
        <RowGlyph kind="diagnostics" />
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
  );
}

/** Remove All Auto-Configuration (on a second click) and Quit; results show beside them. */
function DangerCard(props: PageProps) {
  const ctx = props.ctx;
  const i = ctx.i18n;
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
  return (
    <div class="tn-about-card tn-about-danger-stack">
      <button
        type="button"
        class="tn-about-row tn-about-danger-row tn-settings-remove-all"
        classList={{ "tn-settings-confirming": ctx.confirming("remove-all") }}
        disabled={ctx.busy()}
        onClick={() => void ctx.confirmThen("remove-all", removeAll)}
      >
        <RowGlyph kind="trash" />
        <span>{ctx.confirming("remove-all") ? i("Confirm again to remove") : i("Remove All Auto-Configuration")}</span>
        <span />
      </button>
      <button type="button" class="tn-about-row tn-about-danger-row tn-settings-quit" disabled={ctx.busy()} onClick={() => void quit()}>
        <RowGlyph kind="quit" />
        <span>{i("Quit Mewlark")}</span>
        <span />
      </button>
      <ResultNote message={ctx.resultAt("danger")} />
    </div>
  );
}

export function AboutPage(props: PageProps) {
  const ctx = props.ctx;
  const about = ctx.about;
  const i = ctx.i18n;
  return (
    <div class="tn-about-page">
      <div class="tn-about-identity">
        <span class="tn-about-app-icon">
          <PixelIcon agent="Mewlark" state="std" active size={54} showCompanion={false} />
        </span>
        <b class="tn-about-name">{PRODUCT.displayName}</b>
        <span class="tn-about-version">v{PRODUCT.version}</span>
      </div>
      <UpdateCard ctx={ctx} />
      <DiagnosticsCard ctx={ctx} />
      <div class="tn-about-card tn-about-standalone">
        <AboutSwitchRow ctx={ctx} settingKey="privacy.help_improve" label="Help Improve Mewlark" glyph="community" />
      </div>
      <div class="tn-about-card tn-about-standalone">
        <button type="button" class="tn-about-row" disabled={ctx.busy()} onClick={() => void about.handleOpenLegalDocument()}>
          <RowGlyph kind="document" />
          <span class="tn-about-row-label">{i("Acknowledgements")}</span>
          <span class="tn-about-row-value">{i("Open source credits")}</span>
        </button>
      </div>
      <DangerCard ctx={ctx} />
      <UpdateConfirmDialog ctx={ctx} />
      <Show when={about.legalDocument()}>
        {(doc) => (
          <div class="tn-about-card tn-legal-card">
            <div class="tn-about-row">
              <RowGlyph kind="document" />
              <b>{i(doc().title)}</b>
              <button type="button" class="tn-about-mini-button" onClick={about.closeLegalDocument}>
                {ctx.t("action.close")}
              </button>
            </div>
            <pre class="tn-legal-body">{doc().body}</pre>
          </div>
        )}
      </Show>
    </div>
  );
}
