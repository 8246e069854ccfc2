// What the settings window knows of the host: monitors, debug mode, hooks, IDE bridges, WezTerm,
// diagnostics and sessions; their first load, and the host events that keep them current.
import { createSignal } from "solid-js";
import { errorText, invoke, listen, type CommandWithoutArgs, type EventName, type EventPayload, type Unlisten } from "../bridge";
import { APP_EVENTS } from "../product";
import { createSessionListReceiver } from "../sessionList";
import { SETTINGS_DEFAULTS, settingEnabled } from "../settingValues";
import type {
  CodexHookHealth,
  DiagnosticsSummary,
  IdeBridgeStatus,
  MonitorInfo,
  Session,
  SettingsSnapshot,
  UpdateProgressEvent,
  WezTermIntegrationStatus,
} from "../types";
import type { SettingsWindowContext } from "./context";

export function warn(what: string, error: unknown) {
  console.warn(what, errorText(error));
}

/** A load call with its own fallback: a failure is only logged. */
async function withFallback<T>(label: string, call: () => Promise<T>, fallback: T): Promise<T> {
  try {
    return await call();
  } catch (error) {
    warn(label, error);
    return fallback;
  }
}

export function createHostStatus() {
  const [monitors, setMonitors] = createSignal<MonitorInfo[]>([]);
  const [debugMode, setDebugMode] = createSignal(false);
  const [claudeHookActive, setClaudeHookActive] = createSignal(false);
  const [codexHookActive, setCodexHookActive] = createSignal(false);
  const [cursorHookActive, setCursorHookActive] = createSignal(false);
  const [geminiHookActive, setGeminiHookActive] = createSignal(false);
  const [codexHookHealth, setCodexHookHealth] = createSignal<CodexHookHealth | null>(null);
  const [vscodeBridgeStatus, setVscodeBridgeStatus] = createSignal<IdeBridgeStatus | null>(null);
  const [cursorBridgeStatus, setCursorBridgeStatus] = createSignal<IdeBridgeStatus | null>(null);
  const [weztermStatus, setWeztermStatus] = createSignal<WezTermIntegrationStatus | null>(null);
  const [diagnosticsSummary, setDiagnosticsSummary] = createSignal<DiagnosticsSummary | null>(null);
  const [sessions, setSessions] = createSignal<Session[]>([]);
  return {
    monitors,
    setMonitors,
    sessions,
    setSessions,
    debugMode,
    setDebugMode,
    hooks: {
      claude: claudeHookActive,
      setClaude: setClaudeHookActive,
      codex: codexHookActive,
      setCodex: setCodexHookActive,
      cursor: cursorHookActive,
      setCursor: setCursorHookActive,
      gemini: geminiHookActive,
      setGemini: setGeminiHookActive,
    },
    codexHookHealth,
    setCodexHookHealth,
    vscodeBridgeStatus,
    setVscodeBridgeStatus,
    cursorBridgeStatus,
    setCursorBridgeStatus,
    weztermStatus,
    setWeztermStatus,
    diagnosticsSummary,
    setDiagnosticsSummary,
  };
}

/** Reads the settings and everything the pages show of the host; a failed settings read leaves
 *  the window as it is, any other failed read leaves its part at its fallback. */
export async function loadSettingsWindow(ctx: SettingsWindowContext) {
  const answer = await invoke("get_all_settings");
  const merged: SettingsSnapshot = { ...SETTINGS_DEFAULTS, ...(answer ?? {}) };
  const on = (key: string) => settingEnabled(merged, key);
  const optional = <C extends CommandWithoutArgs>(flag: boolean, command: C) =>
    flag ? withFallback(`${command} failed`, () => invoke(command), null) : Promise.resolve(null);
  const [mons, debug, claude, codex, cursor, gemini, vscodeBridge, cursorBridge, wezterm, diagnostics, sessions] =
    await Promise.all([
      withFallback<MonitorInfo[]>("list_monitors failed", () => invoke("list_monitors"), []),
      withFallback<boolean>("get_debug_mode_enabled failed", () => invoke("get_debug_mode_enabled"), false),
      withFallback<boolean>("is_claude_code_registered failed", () => invoke("is_claude_code_registered"), false),
      withFallback<CodexHookHealth | null>("codex_hook_health failed", () => invoke("codex_hook_health"), null),
      withFallback<boolean>("is_cursor_hook_registered failed", () => invoke("is_cursor_hook_registered"), false),
      withFallback<boolean>("is_gemini_hook_registered failed", () => invoke("is_gemini_hook_registered"), false),
      optional(on("integrations.vscode_bridge_enabled"), "vscode_bridge_status"),
      optional(on("integrations.cursor_bridge_enabled"), "cursor_bridge_status"),
      optional(on("integrations.wezterm_enabled"), "wezterm_integration_status"),
      withFallback<DiagnosticsSummary | null>(
        "get_local_diagnostics_summary failed",
        () => invoke("get_local_diagnostics_summary"),
        null,
      ),
      withFallback<Session[]>("settings list_sessions failed", () => invoke("list_sessions"), []),
    ]);
  ctx.applySnapshot(merged);
  ctx.setMonitors(Array.isArray(mons) ? mons : []);
  ctx.setDebugMode(debug === true);
  ctx.hooks.setClaude(claude === true);
  ctx.setCodexHookHealth(codex ?? null);
  ctx.hooks.setCodex(codex?.runnable === true);
  ctx.hooks.setCursor(cursor === true);
  ctx.hooks.setGemini(gemini === true);
  ctx.setVscodeBridgeStatus(vscodeBridge ?? null);
  ctx.setCursorBridgeStatus(cursorBridge ?? null);
  ctx.setWeztermStatus(wezterm ?? null);
  ctx.setDiagnosticsSummary(diagnostics ?? null);
  ctx.setSessions(Array.isArray(sessions) ? sessions : []);
}

/** Listens to the host's settings, sessions, update and hook events; returns the stop of all. */
export function followHostEvents(ctx: SettingsWindowContext, onUpdate: (event: UpdateProgressEvent) => void): () => void {
  const unlisteners: Unlisten[] = [];
  let disposed = false;
  const subscribe = <E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) =>
    listen(event, handler)
      .then((stop) => (disposed ? stop() : unlisteners.push(stop)))
      .catch((error) => warn(`listen ${event} failed`, error));
  void subscribe(APP_EVENTS.settingsSnapshot, (s) => ctx.applySnapshot(s));
  const sessionList = createSessionListReceiver();
  void subscribe(APP_EVENTS.sessions, (payload) => {
    const list = sessionList.accept(ctx.sessions(), payload);
    if (list) ctx.setSessions(list);
  });
  void subscribe(APP_EVENTS.update, onUpdate);
  // A hook switched in the bar (its Connect) shows here too.
  void subscribe(APP_EVENTS.hookRegistration, (e) => {
    if (e?.kind === "claude") ctx.hooks.setClaude(e.registered === true);
    else if (e?.kind === "cursor") ctx.hooks.setCursor(e.registered === true);
    else if (e?.kind === "gemini") ctx.hooks.setGemini(e.registered === true);
    else if (e?.kind === "codex")
      invoke("codex_hook_health")
        .then((health) => {
          ctx.setCodexHookHealth(health ?? null);
          ctx.hooks.setCodex(health?.runnable === true);
        })
        .catch((error) => warn("codex_hook_health failed", error));
  });
  return () => {
    disposed = true;
    unlisteners.splice(0).forEach((stop) => stop());
  };
}
