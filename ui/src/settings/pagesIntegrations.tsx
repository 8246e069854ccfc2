// Integrations page: per-source groups with hook switches, IDE bridges, WezTerm and session counts.
// What each state reads as is in integrationStatus.tsx; what the page does, and the controls that
// do it, in integrationControls.tsx.
import type { PageProps, SettingsWindowContext } from "./context";
import { IntegrationSourceGroup, SettingRow, ToggleSetting } from "./controls";
import { createIntegrationControls, type IntegrationControls } from "./integrationControls";
import { bridgeHint, bridgePill, codexHookPill, shellSessionCount, weztermHint, weztermPill } from "./integrationStatus";

interface SourcesProps {
  ctx: SettingsWindowContext;
  ui: IntegrationControls;
}

/** The agents' own sources: Aider, Claude Code, Codex, Cursor and Gemini CLI. */
function AgentSources(props: SourcesProps) {
  const { ctx, ui } = props;
  const t = ctx.t;
  const i = ctx.i18n;
  const codexPill = () => codexHookPill(ctx.codexHookHealth());
  return (
    <>
      <IntegrationSourceGroup
        icon={ui.brand("aider")}
        title="Aider"
        hint={i("Direct aider commands are detected from running terminal processes.")}
        control={<>{ui.countPill(ui.agentCount("aider"))}{ui.checkButton("aider")}</>}
      >
        {ui.detectionRow(ui.agentCount("aider"), "aider")}
        <p class="tn-settings-note">{i("No wrapper command is required; run aider normally in your terminal.")}</p>
      </IntegrationSourceGroup>
      <IntegrationSourceGroup
        icon={ui.brand("claude")}
        title={t("label.claude_code")}
        hint={ctx.hooks.claude() ? t("hint.claude_hook") : undefined}
        control={<>{ui.hookPill(ctx.hooks.claude())}{ui.hookSwitch("claude", ctx.hooks.claude())}</>}
        childrenAvailable={ctx.hooks.claude()}
      >
        <SettingRow label={i("Claude Code fork path")} hint={i("Optional local path used by future fork auto-configuration.")}>
          {ui.textInput("integrations.claude_fork_path", "C:\\path\\to\\claude", i("Claude Code fork path"))}
        </SettingRow>
        <SettingRow
          label={i("Disable Claude Code Native Terminal Title")}
          hint={i("Required for precise tab jumping in terminals that expose stable tab titles.")}
        >
          <ToggleSetting
            checked={ctx.enabled("integrations.disable_claude_title")}
            disabled={ctx.busy()}
            onChange={(next) => void ctx.saveSetting("integrations.disable_claude_title", next ? "true" : "false")}
          />
        </SettingRow>
      </IntegrationSourceGroup>
      <div class="tn-codex-group">
        <IntegrationSourceGroup
          icon={ui.brand("codex")}
          title={t("label.codex")}
          hint={ctx.hooks.codex() ? i("Codex hook is trusted and runnable.") : undefined}
          control={<>{ui.pill(codexPill())}{ui.hookSwitch("codex", ctx.hooks.codex())}</>}
        />
      </div>
      <IntegrationSourceGroup
        icon={ui.brand("cursor")}
        title={t("label.cursor")}
        hint={i("Cursor combines Agent session hooks and IDE terminal switching here.")}
        control={<>{ui.hookPill(ctx.hooks.cursor())}{ui.pill(bridgePill(ctx.enabled("integrations.cursor_bridge_enabled"), ctx.cursorBridgeStatus()))}{ui.checkButton("cursor")}</>}
      >
        <SettingRow label={i("Agent session")} hint={t("hint.cursor_hook")}>
          {ui.hookPill(ctx.hooks.cursor())}
          {ui.hookSwitch("cursor", ctx.hooks.cursor())}
        </SettingRow>
        {ui.detectionRow(ui.hostCount("cursor"), "cursor")}
        {ui.bridgeRow("cursor")}
      </IntegrationSourceGroup>
      <IntegrationSourceGroup
        icon={ui.brand("gemini")}
        title="Gemini CLI"
        hint={
          ctx.hooks.gemini()
            ? i("Direct gemini commands are detected through Gemini CLI hooks.")
            : i("Turn this on to let normal gemini commands create Mewlark sessions.")
        }
        control={<>{ui.hookPill(ctx.hooks.gemini())}{ui.hookSwitch("gemini", ctx.hooks.gemini())}{ui.checkButton("gemini")}</>}
        childrenAvailable={ctx.hooks.gemini()}
      >
        <SettingRow label={i("Native Gemini hooks")} hint={i("Direct gemini commands are detected through Gemini CLI settings hooks.")}>
          {ui.hookPill(ctx.hooks.gemini())}
          {ui.hookSwitch("gemini", ctx.hooks.gemini())}
        </SettingRow>
        {ui.detectionRow(ui.agentCount("gemini"), "gemini")}
      </IntegrationSourceGroup>
    </>
  );
}

/** Where the agents run: terminal shells, VS Code, WezTerm and custom jump rules. */
function TerminalSources(props: SourcesProps) {
  const { ctx, ui } = props;
  const i = ctx.i18n;
  const vscodeOn = () => ctx.enabled("integrations.vscode_bridge_enabled");
  const weztermOn = () => ctx.enabled("integrations.wezterm_enabled");
  return (
    <>
      <IntegrationSourceGroup
        icon={ui.brand("shells")}
        title={i("Terminal shells")}
        hint={ui.detectionHint(shellSessionCount(ctx.sessions()))}
        control={<>{ui.pill(["Integrated", "on"])}{ui.countPill(shellSessionCount(ctx.sessions()))}{ui.checkButton("shells")}</>}
      />
      <IntegrationSourceGroup
        icon={ui.brand("vscode")}
        title="VS Code"
        hint={vscodeOn() ? i(bridgeHint("vscode", true, ctx.vscodeBridgeStatus())) : undefined}
        control={<>{ui.pill(bridgePill(vscodeOn(), ctx.vscodeBridgeStatus()))}<ToggleSetting checked={vscodeOn()} disabled={ctx.busy()} onChange={(next) => void ui.handleToggleTerminalIntegration("vscode", next)} /></>}
        childrenAvailable={vscodeOn()}
      >
        {ui.detectionRow(ui.hostCount("vscode"), "vscode")}
        {ui.bridgeRow("vscode")}
      </IntegrationSourceGroup>
      <IntegrationSourceGroup
        icon={ui.brand("wezterm")}
        title="WezTerm"
        hint={(() => {
          const h = weztermHint(weztermOn(), ctx.weztermStatus());
          return h ? i(h) : undefined;
        })()}
        control={<>{ui.pill(weztermPill(weztermOn(), ctx.weztermStatus(), ui.hostCount("wezterm")))}<ToggleSetting checked={weztermOn()} disabled={ctx.busy()} onChange={(next) => void ui.handleToggleWezTermIntegration(next)} /></>}
        childrenAvailable={weztermOn()}
      >
        {ui.detectionRow(ui.hostCount("wezterm"), "wezterm")}
        <SettingRow
          label={i("Session switching")}
          hint={i(ctx.weztermStatus()?.message || "Switches back to the matching WezTerm session when Mewlark can identify it.")}
        >
          {ui.pill(weztermPill(weztermOn(), ctx.weztermStatus(), ui.hostCount("wezterm")))}
          {ui.checkButton("wezterm")}
        </SettingRow>
      </IntegrationSourceGroup>
      <IntegrationSourceGroup
        icon={ui.brand("custom")}
        title={i("Custom Jump Rules")}
        hint={i("Third-party terminal URL scheme registration.")}
        control={ui.textInput("integrations.custom_jump_scheme", "mewlark://jump/{session}", i("Custom Jump Rules"))}
      />
    </>
  );
}

export function IntegrationsPage(props: PageProps) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  const ui = createIntegrationControls(ctx);
  return (
    <div class="tn-settings-page-body">
      <section class="tn-settings-section">
        <div class="tn-settings-section-head">
          <span class="tn-settings-section-title">{i("Sources")}</span>
        </div>
        <p class="tn-settings-note">
          {i("Integrations are grouped by app/source. Open a source to manage its session and terminal capabilities.")}
        </p>
        <div class="tn-settings-actions">
          <button type="button" class="tn-settings-item tn-check-all" disabled={ctx.busy()} onClick={() => void ui.handleCheckIntegrations("all")}>
            {i("Check All")}
          </button>
        </div>
        <div class="tn-integration-source-list">
          <AgentSources ctx={ctx} ui={ui} />
          <TerminalSources ctx={ctx} ui={ui} />
        </div>
        <p class="tn-settings-note">{i("Terminal Shells use existing focus paths; no extension install is needed.")}</p>
      </section>
    </div>
  );
}
