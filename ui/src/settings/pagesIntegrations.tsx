// Integrations page: per-source groups with hook switches, IDE bridges, WezTerm and session counts.
import { Show, type JSX } from "solid-js";
import { errorText, invoke, type CommandWithoutArgs } from "../bridge";
import { BrandIcon } from "../icons";
import { chipSound } from "../sounds";
import type { CodexHookHealth, HostKind, IdeBridgeStatus, QualityDiagnosticEvent, Session, WezTermIntegrationStatus } from "../types";
import { RESULT_FAILED_MS, type PageProps, type SettingsWindowContext } from "./context";
import { IntegrationSourceGroup, SettingRow, ToggleSetting } from "./controls";
import { busyAction } from "./actions";

type Tone = "on" | "warn" | "off";
type Pill = readonly [string, Tone];
type HookKind = "claude" | "codex" | "cursor" | "gemini";
type Ide = "vscode" | "cursor";

const IDE_NAME: Record<Ide, string> = { vscode: "VS Code", cursor: "Cursor" };

export function codexHookPill(health: CodexHookHealth | null): Pill {
  if (!health) return ["status.inactive", "off"];
  const tone: Tone = health.runnable ? "on" : health.registered ? "warn" : "off";
  if (health.runnable) return ["status.active", tone];
  if (health.modifiedEvents?.length) return ["Trust stale", tone];
  if (health.untrustedEvents?.length) return ["Needs trust", tone];
  if (health.disabledEvents?.length) return ["Disabled", tone];
  return ["status.inactive", tone];
}

export function bridgePill(on: boolean, s: IdeBridgeStatus | null): Pill {
  if (!on) return ["Off", "off"];
  if (s?.installed && s.needsRepair) return ["Needs repair", "warn"];
  if (s?.installed && s.needsReload) return ["Needs reload", "warn"];
  if (s?.installed && s.responding) return ["Ready", "on"];
  if (s?.installed) return ["Installed", "warn"];
  if (s && !s.sourceAvailable) return ["Source missing", "warn"];
  return ["status.missing", "off"];
}

export function bridgeHint(ide: Ide, on: boolean, s: IdeBridgeStatus | null): string {
  const name = IDE_NAME[ide];
  if (s?.installed && !on) return "Installed, but Mewlark will use fallback terminal switching until this is turned on.";
  if (s?.installed && s.needsRepair) return `Installed files are stale or ${name} does not list the bridge. Click Repair.`;
  if (s?.installed && s.responding) return `${name} bridge is responding; Mewlark will use it before UIA fallback.`;
  if (s?.installed && s.needsReload) return `Installed, but ${name} has not loaded the bridge yet. Reload or restart ${name}.`;
  if (s && !s.sourceAvailable) return `Local ${name} bridge source was not found.`;
  return `Install the small ${name} extension when you want precise terminal switching.`;
}

export function weztermPill(on: boolean, s: WezTermIntegrationStatus | null, sessions: number): Pill {
  const tone: Tone = !on ? "off" : s?.responding || sessions > 0 ? "on" : s?.sourceAvailable || s?.timedOut ? "warn" : "off";
  if (!on) return ["Off", tone];
  if (s?.responding) return ["Ready", tone];
  if (s?.timedOut) return ["Timeout", tone];
  if (s?.sourceAvailable) return ["Installed", tone];
  return [s ? "status.missing" : "status.inactive", tone];
}

function weztermHint(on: boolean, s: WezTermIntegrationStatus | null): string | undefined {
  if (!on) return undefined;
  if (s?.responding) return "WezTerm is ready for session switching.";
  if (s?.timedOut) return "WezTerm did not respond in time; Mewlark will keep other integrations isolated.";
  if (s?.sourceAvailable) return "WezTerm is installed. Open a WezTerm session and click Check.";
  return "Enable this only when you use WezTerm sessions.";
}

const bridgeOutcome = (s: IdeBridgeStatus | null) =>
  s?.needsRepair ? "needs_repair" : s?.responding ? "ready" : s?.installed ? "installed" : "missing";
const weztermOutcome = (s: WezTermIntegrationStatus | null) =>
  s?.timedOut ? "timeout" : s?.responding ? "ready" : s?.sourceAvailable ? "installed" : "missing";

const lower = (v: unknown) => (typeof v === "string" ? v.toLowerCase() : "");

export function shellSessionCount(sessions: readonly Session[]): number {
  return sessions.filter((s) => {
    if (s.hostKind === "vscode" || s.hostKind === "cursor") return false;
    if (s.hostKind === "windows-terminal" || s.hostKind === "conhost-direct") return true;
    const text = [s.hostKind, s.terminal, s.title, s.consoleTitle, s.tabName]
      .filter((v) => typeof v === "string" && v !== "")
      .join(" ")
      .toLowerCase();
    return ["powershell", "pwsh", "cmd", "windows terminal", "console"].some((w) => text.includes(w));
  }).length;
}

function record(event: QualityDiagnosticEvent) {
  invoke("record_quality_diagnostic", { event }).catch((e) => console.warn("record_quality_diagnostic failed", errorText(e)));
}

export function IntegrationsPage(props: PageProps) {
  const ctx = props.ctx;
  const t = ctx.t;
  const i = ctx.i18n;
  const sessions = () => ctx.sessions();
  const agentCount = (name: string) => sessions().filter((s) => lower(s.agent) === name.toLowerCase()).length;
  const hostCount = (kind: HostKind) => sessions().filter((s) => s.hostKind === kind).length;
  const pillText = (p: Pill) => (p[0].includes(".") ? t(p[0]) : i(p[0]));
  const pill = (p: Pill): JSX.Element => <span class={`tn-toggle-pill tn-toggle-${p[1]}`}>{pillText(p)}</span>;
  const countLabel = (n: number) => (n === 0 ? i("No sessions") : n === 1 ? i("1 session") : `${n} ${i("sessions")}`);
  const countPill = (n: number) => pill([countLabel(n), n > 0 ? "on" : "off"]);
  const detectionHint = (n: number) =>
    n > 0 ? i("Read-only; detected from current Mewlark sessions.") : i("No current sessions detected for this group.");
  const failed = (error: unknown, ms = RESULT_FAILED_MS) => {
    ctx.flashResult(ctx.failedText(error), ms);
    ctx.playSettingsSound(() => chipSound.error());
  };
  const storeSessions = (list: Session[] | null) => ctx.setSessions(Array.isArray(list) ? list : []);

  async function refreshCodexHookHealth() {
    const health = await invoke("codex_hook_health");
    ctx.setCodexHookHealth(health ?? null);
    ctx.hooks.setCodex(health?.runnable === true);
  }

  const HOOKS: Record<HookKind, [CommandWithoutArgs, CommandWithoutArgs, () => Promise<void>]> = {
    claude: ["register_claude_code_hook", "unregister_claude_code_hook", async () => ctx.hooks.setClaude((await invoke("is_claude_code_registered")) === true)],
    codex: ["register_codex_hook", "unregister_codex_hook", refreshCodexHookHealth],
    cursor: ["register_cursor_hook", "unregister_cursor_hook", async () => ctx.hooks.setCursor((await invoke("is_cursor_hook_registered")) === true)],
    gemini: ["register_gemini_hook", "unregister_gemini_hook", async () => ctx.hooks.setGemini((await invoke("is_gemini_hook_registered")) === true)],
  };

  async function handleToggleCliHook(kind: HookKind, wanted: boolean) {
    ctx.setBusy(true);
    try {
      const [on, off, read] = HOOKS[kind];
      await invoke(wanted ? on : off);
      await read();
      ctx.flashResult(t(wanted ? "status.hook_enabled" : "status.hook_disabled"));
      ctx.playSettingsSound(() => chipSound.allow());
    } catch (error) {
      failed(error, 5200);
    } finally {
      ctx.setBusy(false);
    }
  }

  const bridgeStatus = (ide: Ide) => (ide === "vscode" ? ctx.vscodeBridgeStatus() : ctx.cursorBridgeStatus());
  const setBridgeStatus = (ide: Ide, s: IdeBridgeStatus | null) =>
    ide === "vscode" ? ctx.setVscodeBridgeStatus(s) : ctx.setCursorBridgeStatus(s);
  const bridgeKey = (ide: Ide) => `integrations.${ide}_bridge_enabled`;

  async function handleCheckIntegrations(target: string) {
    await busyAction(ctx, async () => {
      if (target === "all") {
        await ctx.loadSettingsWindow();
        ctx.flashResult(i("Integration status checked."));
        return;
      }
      if (target === "vscode" || target === "cursor") {
        const [status, hook, list] = await Promise.all([
          invoke(`${target}_bridge_status`),
          target === "cursor" ? invoke("is_cursor_hook_registered") : Promise.resolve(null),
          invoke("list_sessions"),
        ]);
        setBridgeStatus(target, status ?? null);
        if (target === "cursor") ctx.hooks.setCursor(hook === true);
        storeSessions(list);
        record({ category: "integration", name: target, outcome: bridgeOutcome(status) });
        ctx.flashResult(i(`${IDE_NAME[target]} integration checked.`));
      } else if (target === "gemini") {
        const [hook, list] = await Promise.all([invoke("is_gemini_hook_registered"), invoke("list_sessions")]);
        ctx.hooks.setGemini(hook === true);
        storeSessions(list);
        record({ category: "integration", name: "gemini", outcome: hook === true ? "ready" : "inactive" });
        ctx.flashResult(i("Gemini integration checked."));
      } else if (target === "wezterm") {
        const [status, list] = await Promise.all([
          invoke("wezterm_integration_status"),
          invoke("list_sessions"),
        ]);
        ctx.setWeztermStatus(status ?? null);
        storeSessions(list);
        record({ category: "integration", name: "wezterm", outcome: weztermOutcome(status) });
        ctx.flashResult(i("WezTerm integration checked."));
      } else {
        storeSessions(await invoke("list_sessions"));
        record({ category: "integration", name: target, outcome: "checked" });
        ctx.flashResult(i(target === "aider" ? "Aider integration checked." : "Terminal Shells checked."));
      }
    });
  }

  let refreshTimer: ReturnType<typeof setTimeout> | undefined;
  const scheduleIdeBridgeStatusRefresh = () => {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(() => void ctx.loadSettingsWindow().catch((e) => console.warn("get_all_settings failed", errorText(e))), 1400);
  };

  async function bridgeInstall(ide: Ide, install: boolean) {
    ctx.setBusy(true);
    try {
      const status = await invoke(`${install ? "install" : "uninstall"}_${ide}_bridge`);
      setBridgeStatus(ide, status ?? null);
      ctx.applySnapshot({ ...ctx.settings(), [bridgeKey(ide)]: install ? "true" : "false" });
      scheduleIdeBridgeStatusRefresh();
      const name = IDE_NAME[ide];
      if (!install) {
        ctx.flashResult(i(`${name} terminal switching removed. Reload or restart ${name} to fully unload it if it was already running.`));
      } else if (status?.responding) {
        ctx.flashResult(i(`${name} terminal switching ready.`));
      } else {
        ctx.flashResult(i(`${name} terminal switching installed. Reload or restart ${name} to activate it.`), 6200);
      }
      ctx.playSettingsSound(() => chipSound.allow());
    } catch (error) {
      failed(error, 5200);
    } finally {
      ctx.setBusy(false);
    }
  }

  async function handleToggleTerminalIntegration(ide: Ide, wanted: boolean) {
    if (!wanted) return bridgeInstall(ide, false);
    let status = bridgeStatus(ide);
    if (!status) {
      ctx.setBusy(true);
      try {
        status = (await invoke(`${ide}_bridge_status`)) ?? null;
        setBridgeStatus(ide, status);
      } catch (error) {
        failed(error);
        return;
      } finally {
        ctx.setBusy(false);
      }
    }
    if (!status?.installed || status.needsRepair) return bridgeInstall(ide, true);
    await ctx.saveSetting(bridgeKey(ide), "true");
  }

  async function handleToggleWezTermIntegration(wanted: boolean) {
    await ctx.saveSetting("integrations.wezterm_enabled", wanted ? "true" : "false");
    if (!wanted) {
      ctx.setWeztermStatus(null);
      return;
    }
    try {
      const [status, list] = await Promise.all([
        invoke("wezterm_integration_status"),
        invoke("list_sessions"),
      ]);
      ctx.setWeztermStatus(status ?? null);
      storeSessions(list);
    } catch (error) {
      console.warn("wezterm enable check failed", errorText(error));
    }
  }

  const checkButton = (target: string) => (
    <button type="button" class="tn-settings-reset" disabled={ctx.busy()} onClick={() => void handleCheckIntegrations(target)}>
      {i("Check")}
    </button>
  );
  const hookSwitch = (kind: HookKind, active: boolean) => (
    <ToggleSetting checked={active} disabled={ctx.busy()} onChange={(next) => void handleToggleCliHook(kind, next)} />
  );
  const detectionRow = (n: number, target: string) => (
    <SettingRow label={i("Session detection")} hint={detectionHint(n)}>
      {countPill(n)}
      {checkButton(target)}
    </SettingRow>
  );
  const hookPill = (active: boolean) => pill([active ? "status.active" : "status.inactive", active ? "on" : "off"]);
  const bridgeRow = (ide: Ide) => {
    const on = () => ctx.enabled(bridgeKey(ide));
    const status = () => bridgeStatus(ide);
    return (
      <SettingRow label={i("Terminal Tab switching")} hint={i(bridgeHint(ide, on(), status()))}>
        {pill(bridgePill(on(), status()))}
        <Show when={ide === "cursor"}>
          <ToggleSetting checked={on()} disabled={ctx.busy()} onChange={(next) => void handleToggleTerminalIntegration(ide, next)} />
        </Show>
        <button
          type="button"
          class="tn-settings-reset"
          disabled={ctx.busy() || status()?.sourceAvailable === false}
          onClick={() => void bridgeInstall(ide, true)}
        >
          {status()?.installed ? i("Repair") : i("Install")}
        </button>
        <Show when={status()?.installed}>
          <button type="button" class="tn-settings-reset" disabled={ctx.busy()} onClick={() => void bridgeInstall(ide, false)}>
            {i("Uninstall")}
          </button>
        </Show>
      </SettingRow>
    );
  };
  const brand = (name: string) => (
    <span class={`tn-integration-brand-icon-wrap tn-integration-brand-${name}`}>
      <BrandIcon brand={name} />
    </span>
  );
  const textInput = (key: string, placeholder: string, label: string) => (
    <input
      type="text"
      class="tn-settings-input"
      aria-label={label}
      placeholder={placeholder}
      value={ctx.setting(key)}
      disabled={ctx.busy()}
      onChange={(e) => void ctx.saveSetting(key, e.currentTarget.value)}
    />
  );
  const vscodeOn = () => ctx.enabled("integrations.vscode_bridge_enabled");
  const weztermOn = () => ctx.enabled("integrations.wezterm_enabled");
  const codexPill = () => codexHookPill(ctx.codexHookHealth());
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
          <button type="button" class="tn-settings-item tn-check-all" disabled={ctx.busy()} onClick={() => void handleCheckIntegrations("all")}>
            {i("Check All")}
          </button>
        </div>
        <div class="tn-integration-source-list">
          <IntegrationSourceGroup
            icon={brand("aider")}
            title="Aider"
            hint={i("Direct aider commands are detected from running terminal processes.")}
            control={<>{countPill(agentCount("Aider"))}{checkButton("aider")}</>}
          >
            {detectionRow(agentCount("Aider"), "aider")}
            <p class="tn-settings-note">{i("No wrapper command is required; run aider normally in your terminal.")}</p>
          </IntegrationSourceGroup>
          <IntegrationSourceGroup
            icon={brand("claude")}
            title={t("label.claude_code")}
            hint={ctx.hooks.claude() ? t("hint.claude_hook") : undefined}
            control={<>{hookPill(ctx.hooks.claude())}{hookSwitch("claude", ctx.hooks.claude())}</>}
            childrenAvailable={ctx.hooks.claude()}
          >
            <SettingRow label={i("Claude Code fork path")} hint={i("Optional local path used by future fork auto-configuration.")}>
              {textInput("integrations.claude_fork_path", "C:\\path\\to\\claude", i("Claude Code fork path"))}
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
              icon={brand("codex")}
              title={t("label.codex")}
              hint={ctx.hooks.codex() ? i("Codex hook is trusted and runnable.") : undefined}
              control={<>{pill(codexPill())}{hookSwitch("codex", ctx.hooks.codex())}</>}
            />
          </div>
          <IntegrationSourceGroup
            icon={brand("cursor")}
            title={t("label.cursor")}
            hint={i("Cursor combines Agent session hooks and IDE terminal switching here.")}
            control={<>{hookPill(ctx.hooks.cursor())}{pill(bridgePill(ctx.enabled("integrations.cursor_bridge_enabled"), ctx.cursorBridgeStatus()))}{checkButton("cursor")}</>}
          >
            <SettingRow label={i("Agent session")} hint={t("hint.cursor_hook")}>
              {hookPill(ctx.hooks.cursor())}
              {hookSwitch("cursor", ctx.hooks.cursor())}
            </SettingRow>
            {detectionRow(hostCount("cursor"), "cursor")}
            {bridgeRow("cursor")}
          </IntegrationSourceGroup>
          <IntegrationSourceGroup
            icon={brand("gemini")}
            title="Gemini CLI"
            hint={
              ctx.hooks.gemini()
                ? i("Direct gemini commands are detected through Gemini CLI hooks.")
                : i("Turn this on to let normal gemini commands create Mewlark sessions.")
            }
            control={<>{hookPill(ctx.hooks.gemini())}{hookSwitch("gemini", ctx.hooks.gemini())}{checkButton("gemini")}</>}
            childrenAvailable={ctx.hooks.gemini()}
          >
            <SettingRow label={i("Native Gemini hooks")} hint={i("Direct gemini commands are detected through Gemini CLI settings hooks.")}>
              {hookPill(ctx.hooks.gemini())}
              {hookSwitch("gemini", ctx.hooks.gemini())}
            </SettingRow>
            {detectionRow(agentCount("Gemini"), "gemini")}
          </IntegrationSourceGroup>
          <IntegrationSourceGroup
            icon={brand("shells")}
            title={i("Terminal shells")}
            hint={detectionHint(shellSessionCount(sessions()))}
            control={<>{pill(["Integrated", "on"])}{countPill(shellSessionCount(sessions()))}{checkButton("shells")}</>}
          />
          <IntegrationSourceGroup
            icon={brand("vscode")}
            title="VS Code"
            hint={vscodeOn() ? i(bridgeHint("vscode", true, ctx.vscodeBridgeStatus())) : undefined}
            control={<>{pill(bridgePill(vscodeOn(), ctx.vscodeBridgeStatus()))}<ToggleSetting checked={vscodeOn()} disabled={ctx.busy()} onChange={(next) => void handleToggleTerminalIntegration("vscode", next)} /></>}
            childrenAvailable={vscodeOn()}
          >
            {detectionRow(hostCount("vscode"), "vscode")}
            {bridgeRow("vscode")}
          </IntegrationSourceGroup>
          <IntegrationSourceGroup
            icon={brand("wezterm")}
            title="WezTerm"
            hint={(() => {
              const h = weztermHint(weztermOn(), ctx.weztermStatus());
              return h ? i(h) : undefined;
            })()}
            control={<>{pill(weztermPill(weztermOn(), ctx.weztermStatus(), hostCount("wezterm")))}<ToggleSetting checked={weztermOn()} disabled={ctx.busy()} onChange={(next) => void handleToggleWezTermIntegration(next)} /></>}
            childrenAvailable={weztermOn()}
          >
            {detectionRow(hostCount("wezterm"), "wezterm")}
            <SettingRow
              label={i("Session switching")}
              hint={i(ctx.weztermStatus()?.message || "Switches back to the matching WezTerm session when Mewlark can identify it.")}
            >
              {pill(weztermPill(weztermOn(), ctx.weztermStatus(), hostCount("wezterm")))}
              {checkButton("wezterm")}
            </SettingRow>
          </IntegrationSourceGroup>
          <IntegrationSourceGroup
            icon={brand("custom")}
            title={i("Custom Jump Rules")}
            hint={i("Third-party terminal URL scheme registration.")}
            control={textInput("integrations.custom_jump_scheme", "mewlark://jump/{session}", i("Custom Jump Rules"))}
          />
        </div>
        <p class="tn-settings-note">{i("Terminal Shells use existing focus paths; no extension install is needed.")}</p>
      </section>
    </div>
  );
}
