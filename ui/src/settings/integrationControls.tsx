// What the Integrations page does (switch a hook, install a bridge, check a source) and the
// buttons, switches and rows that do it.
import { Show, type JSX } from "solid-js";
import { errorText, invoke, type CommandWithoutArgs } from "../bridge";
import { BrandIcon } from "../icons";
import { chipSound } from "../sounds";
import { AGENTS, type AgentKey } from "../generated/agentKinds";
import type { HookKind, HostKind, IdeBridgeStatus, QualityDiagnosticEvent, Session } from "../types";
import { busyAction } from "./actions";
import { RESULT_FAILED_MS, type SettingsWindowContext } from "./context";
import { SettingRow, ToggleSetting } from "./controls";
import { bridgeHint, bridgeOutcome, bridgePill, IDE_NAME, StatusPill, weztermOutcome, type Ide, type Pill } from "./integrationStatus";

const lower = (v: unknown) => (typeof v === "string" ? v.toLowerCase() : "");

function record(event: QualityDiagnosticEvent) {
  invoke("record_quality_diagnostic", { event }).catch((e) => console.warn("record_quality_diagnostic failed", errorText(e)));
}

const bridgeKey = (ide: Ide) => `integrations.${ide}_bridge_enabled`;
const bridgeStatus = (ctx: SettingsWindowContext, ide: Ide) =>
  ide === "vscode" ? ctx.vscodeBridgeStatus() : ctx.cursorBridgeStatus();
const setBridgeStatus = (ctx: SettingsWindowContext, ide: Ide, s: IdeBridgeStatus | null) =>
  ide === "vscode" ? ctx.setVscodeBridgeStatus(s) : ctx.setCursorBridgeStatus(s);
const storeSessions = (ctx: SettingsWindowContext, list: Session[] | null) =>
  ctx.setSessions(Array.isArray(list) ? list : []);

/** The Check of one source ("all" reloads the whole window): reads its status and the sessions. */
async function checkIntegration(ctx: SettingsWindowContext, target: string) {
  const i = ctx.i18n;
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
    setBridgeStatus(ctx, target, status ?? null);
    if (target === "cursor") ctx.hooks.setCursor(hook === true);
    storeSessions(ctx, list);
    record({ category: "integration", name: target, outcome: bridgeOutcome(status) });
    ctx.flashResult(i(`${IDE_NAME[target]} integration checked.`));
  } else if (target === "gemini") {
    const [hook, list] = await Promise.all([invoke("is_gemini_hook_registered"), invoke("list_sessions")]);
    ctx.hooks.setGemini(hook === true);
    storeSessions(ctx, list);
    record({ category: "integration", name: "gemini", outcome: hook === true ? "ready" : "inactive" });
    ctx.flashResult(i("Gemini integration checked."));
  } else if (target === "wezterm") {
    const [status, list] = await Promise.all([
      invoke("wezterm_integration_status"),
      invoke("list_sessions"),
    ]);
    ctx.setWeztermStatus(status ?? null);
    storeSessions(ctx, list);
    record({ category: "integration", name: "wezterm", outcome: weztermOutcome(status) });
    ctx.flashResult(i("WezTerm integration checked."));
  } else {
    storeSessions(ctx, await invoke("list_sessions"));
    record({ category: "integration", name: target, outcome: "checked" });
    ctx.flashResult(i(target === "aider" ? "Aider integration checked." : "Terminal Shells checked."));
  }
}

function createIntegrationActions(ctx: SettingsWindowContext) {
  const t = ctx.t;
  const i = ctx.i18n;
  const failed = (error: unknown, ms = RESULT_FAILED_MS) => {
    ctx.flashResult(ctx.failedText(error), ms);
    ctx.playSettingsSound(() => chipSound.error());
  };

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

  const handleCheckIntegrations = (target: string) => busyAction(ctx, () => checkIntegration(ctx, target));

  let refreshTimer: ReturnType<typeof setTimeout> | undefined;
  const scheduleIdeBridgeStatusRefresh = () => {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(() => void ctx.loadSettingsWindow().catch((e) => console.warn("get_all_settings failed", errorText(e))), 1400);
  };

  async function bridgeInstall(ide: Ide, install: boolean) {
    ctx.setBusy(true);
    try {
      const status = await invoke(`${install ? "install" : "uninstall"}_${ide}_bridge`);
      setBridgeStatus(ctx, ide, status ?? null);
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
    let status = bridgeStatus(ctx, ide);
    if (!status) {
      ctx.setBusy(true);
      try {
        status = (await invoke(`${ide}_bridge_status`)) ?? null;
        setBridgeStatus(ctx, ide, status);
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
      storeSessions(ctx, list);
    } catch (error) {
      console.warn("wezterm enable check failed", errorText(error));
    }
  }

  return { handleToggleCliHook, handleCheckIntegrations, bridgeInstall, handleToggleTerminalIntegration, handleToggleWezTermIntegration };
}

/** The page's actions, with the pills, counts, buttons, switches and rows the source groups are
 *  made of. */
export function createIntegrationControls(ctx: SettingsWindowContext) {
  const actions = createIntegrationActions(ctx);
  const { handleCheckIntegrations, handleToggleCliHook, handleToggleTerminalIntegration, bridgeInstall } = actions;
  const i = ctx.i18n;
  const agentCount = (agent: AgentKey) =>
    ctx.sessions().filter((s) => lower(s.agent) === AGENTS[agent].display.toLowerCase()).length;
  const hostCount = (kind: HostKind) => ctx.sessions().filter((s) => s.hostKind === kind).length;
  const pill = (p: Pill): JSX.Element => <StatusPill ctx={ctx} pill={p} />;
  const countLabel = (n: number) => (n === 0 ? i("No sessions") : n === 1 ? i("1 session") : `${n} ${i("sessions")}`);
  const countPill = (n: number) => pill([countLabel(n), n > 0 ? "on" : "off"]);
  const detectionHint = (n: number) =>
    n > 0 ? i("Read-only; detected from current Mewlark sessions.") : i("No current sessions detected for this group.");
  const hookPill = (active: boolean) => pill([active ? "status.active" : "status.inactive", active ? "on" : "off"]);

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
  const bridgeRow = (ide: Ide) => {
    const on = () => ctx.enabled(bridgeKey(ide));
    const status = () => bridgeStatus(ctx, ide);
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

  return {
    ...actions, agentCount, hostCount, pill, countPill, detectionHint, hookPill, checkButton, hookSwitch, detectionRow,
    bridgeRow, brand, textInput,
  };
}

export type IntegrationControls = ReturnType<typeof createIntegrationControls>;
