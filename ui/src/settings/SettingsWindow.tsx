// The settings window: sidebar with search and navigation, head with title, subtitle, result line
// and Close, and the page of the active tab. Holds the state every page shares.
import { createMemo, createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Dynamic } from "solid-js/web";
import "./settings-window.css";
import {
  errorText,
  invoke,
  listen,
  type CommandWithoutArgs,
  type EventName,
  type EventPayload,
  type Unlisten,
} from "../bridge";
import { APP_EVENTS } from "../product";
import {
  applySettingsToRoot,
  languageFromSettings,
  numericSetting,
  quietHoursActive,
  SETTINGS_DEFAULTS,
  settingEnabled,
  settingWithDefault,
  soundVolumePercent,
} from "../settingValues";
import { createSessionListReceiver } from "../sessionList";
import { keepSpritesAwakeWhileUsed } from "../spriteClock";
import { chipSound } from "../sounds";
import { readStored, STORAGE_KEYS } from "../storage";
import type {
  CodexHookHealth,
  HookRegistrationEvent,
  DiagnosticsSummary,
  IdeBridgeStatus,
  MonitorInfo,
  Session,
  SettingsSnapshot,
  UpdateProgressEvent,
  WezTermIntegrationStatus,
} from "../types";
import {
  CONFIRM_WINDOW_MS,
  RESULT_DEFAULT_MS,
  RESULT_FAILED_MS,
  type ResultPlace,
  type SettingsWindowContext,
} from "./context";
import {
  settingsGroupTitle,
  settingsInlineText,
  settingsNavLabel,
  settingsText,
  type SettingsTabId,
} from "./i18n";
import { SETTINGS_PAGES } from "./pages";
import { createAboutState } from "./aboutState";

export interface SettingsNavItem {
  id: SettingsTabId;
  label: string;
  glyph: string;
  lab?: boolean;
}

export const SETTINGS_NAV_GROUPS: ReadonlyArray<{ title: string; items: readonly SettingsNavItem[] }> = [
  {
    title: "Settings",
    items: [
      { id: "general", label: "General", glyph: "G" },
      { id: "display", label: "Display", glyph: "Aa" },
      { id: "sound", label: "Sound", glyph: "S" },
      { id: "notifications", label: "Notifications", glyph: "N" },
      { id: "integrations", label: "Integrations", glyph: "I" },
      { id: "language", label: "Language", glyph: "文" },
      { id: "shortcuts", label: "Shortcuts", glyph: "K" },
      { id: "usage", label: "Usage", glyph: "U" },
    ],
  },
  { title: "Advanced", items: [{ id: "labs", label: "Labs", glyph: "L" }] },
  { title: "Mewlark", items: [{ id: "about", label: "About", glyph: "?" }] },
];

export const SETTINGS_NAV_ITEMS: readonly SettingsNavItem[] = SETTINGS_NAV_GROUPS.flatMap((g) => g.items);

/** The longest the window stays blank waiting for its first load (a slow status call). */
const FIRST_LOAD_WAIT_MS = 400;


export function settingsWindowSubtitle(tab: SettingsTabId, language: Parameters<typeof settingsText>[0]): string {
  return settingsText(language, `subtitle.${tab}`);
}

/** Items that match the search: an empty query shows all; English and translated labels both count. */
export function matchesSearch(item: SettingsNavItem, translated: string, search: string): boolean {
  const query = search.trim().toLowerCase();
  if (query === "") return true;
  return item.label.toLowerCase().includes(query) || translated.toLowerCase().includes(query);
}

function warn(what: string, error: unknown) {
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

export default function SettingsWindow() {
  const [activeTab, setActiveTab] = createSignal<SettingsTabId>("display");
  const [search, setSearch] = createSignal("");
  const [settings, setSettings] = createSignal<SettingsSnapshot>({ ...SETTINGS_DEFAULTS });
  const [monitors, setMonitors] = createSignal<MonitorInfo[]>([]);
  const [busy, setBusy] = createSignal(false);
  const [lastResult, setLastResult] = createSignal<{ message: string; place: ResultPlace | null } | null>(null);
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
  // The destructive button awaiting its second click; each button arms only itself.
  const [armedConfirm, setArmedConfirm] = createSignal<string | null>(null);
  const [settingsSessions, setSettingsSessions] = createSignal<Session[]>([]);
  const [customFilterInput, setCustomFilterInput] = createSignal("");
  const [customSoundUrl, setCustomSoundUrl] = createSignal(readStored(STORAGE_KEYS.customSoundDataUrl) ?? "");
  const updateHandlers = new Set<(event: UpdateProgressEvent) => void>();

  let resultTimer: ReturnType<typeof setTimeout> | undefined;
  let confirmTimer: ReturnType<typeof setTimeout> | undefined;
  // The window's texts wait for the first load (briefly at most): drawn first in the default
  // language, an English window would flash Chinese and keep the large CJK fonts loaded for good.
  const [revealed, setRevealed] = createSignal(false);
  let revealTimer: ReturnType<typeof setTimeout> | undefined;
  const reveal = () => {
    clearTimeout(revealTimer);
    setRevealed(true);
  };

  const lang = createMemo(() => languageFromSettings(settings()));
  const t = (key: string) => settingsText(lang(), key);
  const i18n = (english: string) => settingsInlineText(lang(), english);
  const setting = (key: string) => settingWithDefault(settings(), key);
  const enabled = (key: string) => settingEnabled(settings(), key);
  const numberSetting = (key: string) => numericSetting(settings(), key);
  const isDefaultSetting = (key: string) => setting(key) === settingWithDefault(SETTINGS_DEFAULTS, key);

  function applySnapshot(snapshot: SettingsSnapshot) {
    const merged: SettingsSnapshot = { ...SETTINGS_DEFAULTS, ...(snapshot ?? {}) };
    setSettings(merged);
    setCustomSoundUrl(readStored(STORAGE_KEYS.customSoundDataUrl) ?? "");
    applySettingsToRoot(merged);
    chipSound.setVolume(soundVolumePercent(merged));
    chipSound.setMuted(settingWithDefault(merged, "sound.enabled") === "false");
  }

  function flashResult(message: string, timeoutMs: number = RESULT_DEFAULT_MS, place?: ResultPlace) {
    setLastResult({ message, place: place ?? null });
    clearTimeout(resultTimer);
    resultTimer = setTimeout(() => setLastResult(null), timeoutMs);
  }
  const resultAt = (place: ResultPlace) => (lastResult()?.place === place ? lastResult()!.message : null);
  const headResult = () => (lastResult()?.place === null ? lastResult()!.message : null);

  const failedText = (error: unknown) => `${t("status.failed")}: ${errorText(error)}`;

  function playSettingsSound(play: () => void) {
    if (!settingEnabled(settings(), "sound.enabled") || quietHoursActive(settings())) return;
    chipSound.setMuted(false);
    play();
  }

  function playSettingsPreviewSound(play: () => void) {
    if (!settingEnabled(settings(), "sound.enabled")) return;
    chipSound.setMuted(false);
    play();
  }

  async function saveSetting(key: string, value: string) {
    const before = settings();
    applySnapshot({ ...before, [key]: value });
    setBusy(true);
    try {
      const answer = await invoke("set_setting", { key, value });
      applySnapshot(answer ?? {});
      flashResult(t("status.saved"));
    } catch (error) {
      console.warn("set_setting failed", errorText(error));
      applySnapshot(before);
      flashResult(failedText(error), RESULT_FAILED_MS);
      playSettingsSound(() => chipSound.error());
    } finally {
      setBusy(false);
    }
  }

  const resetSetting = (key: string) => saveSetting(key, settingWithDefault(SETTINGS_DEFAULTS, key));

  const confirming = (button: string) => armedConfirm() === button;

  async function confirmThen(button: string, action: () => Promise<void>) {
    if (!confirming(button)) {
      setArmedConfirm(button);
      clearTimeout(confirmTimer);
      confirmTimer = setTimeout(() => setArmedConfirm(null), CONFIRM_WINDOW_MS);
      return;
    }
    try {
      await action();
    } finally {
      setArmedConfirm(null);
      clearTimeout(confirmTimer);
    }
  }

  async function loadSettingsWindow() {
    // A failed settings read leaves the window as it is.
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
    applySnapshot(merged);
    setMonitors(Array.isArray(mons) ? mons : []);
    setDebugMode(debug === true);
    setClaudeHookActive(claude === true);
    setCodexHookHealth(codex ?? null);
    setCodexHookActive(codex?.runnable === true);
    setCursorHookActive(cursor === true);
    setGeminiHookActive(gemini === true);
    setVscodeBridgeStatus(vscodeBridge ?? null);
    setCursorBridgeStatus(cursorBridge ?? null);
    setWeztermStatus(wezterm ?? null);
    setDiagnosticsSummary(diagnostics ?? null);
    setSettingsSessions(Array.isArray(sessions) ? sessions : []);
  }

  function closeWindow() {
    invoke("close_settings_window").catch((error) => console.warn("close_settings_window failed", errorText(error)));
  }

  function onKeyDown(event: KeyboardEvent) {
    // Escape with the update confirmation open closes only the confirmation.
    if (event.key === "Escape" && ctx.about.updateConfirmation()) ctx.about.cancelUpdate();
    else if (event.key === "Escape" && enabled("shortcuts.esc_close_settings")) closeWindow();
    if (
      (event.key === "f" || event.key === "F") &&
      (event.ctrlKey || event.metaKey) &&
      enabled("shortcuts.settings_search")
    ) {
      event.preventDefault();
      document.getElementById("tn-settings-search")?.focus();
    }
  }

  const unlisteners: Unlisten[] = [];
  let disposed = false;
  let stopSpriteRest: (() => void) | undefined;
  onMount(() => {
    document.documentElement.classList.add("tn-settings-page");
    // The previews' cats move while the user is at the window, not for as long as it stays open.
    stopSpriteRest = keepSpritesAwakeWhileUsed(window);
    revealTimer = setTimeout(reveal, FIRST_LOAD_WAIT_MS);
    loadSettingsWindow()
      .catch((error) => warn("get_all_settings failed", error))
      .finally(reveal);
    const subscribe = <E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) =>
      listen(event, handler)
        .then((stop) => (disposed ? stop() : unlisteners.push(stop)))
        .catch((error) => warn(`listen ${event} failed`, error));
    void subscribe(APP_EVENTS.settingsSnapshot, (s) => applySnapshot(s));
    const sessionList = createSessionListReceiver();
    void subscribe(APP_EVENTS.sessions, (payload) => {
      const list = sessionList.accept(settingsSessions(), payload);
      if (list) setSettingsSessions(list);
    });
    void subscribe(APP_EVENTS.update, (e) => updateHandlers.forEach((h) => h(e)));
    // A hook switched in the bar (its Connect) shows here too.
    void subscribe(APP_EVENTS.hookRegistration, (e) => {
      if (e?.kind === "claude") setClaudeHookActive(e.registered === true);
      else if (e?.kind === "cursor") setCursorHookActive(e.registered === true);
      else if (e?.kind === "gemini") setGeminiHookActive(e.registered === true);
      else if (e?.kind === "codex")
        invoke("codex_hook_health")
          .then((health) => {
            setCodexHookHealth(health ?? null);
            setCodexHookActive(health?.runnable === true);
          })
          .catch((error) => warn("codex_hook_health failed", error));
    });
    document.addEventListener("keydown", onKeyDown);
  });
  onCleanup(() => {
    disposed = true;
    document.documentElement.classList.remove("tn-settings-page");
    document.removeEventListener("keydown", onKeyDown);
    stopSpriteRest?.();
    unlisteners.splice(0).forEach((stop) => stop());
    clearTimeout(resultTimer);
    clearTimeout(confirmTimer);
    clearTimeout(revealTimer);
  });

  const base: Omit<SettingsWindowContext, "about"> = {
    lang,
    t,
    i18n,
    settings,
    setting,
    enabled,
    numberSetting,
    isDefaultSetting,
    busy,
    setBusy,
    monitors,
    setMonitors,
    applySnapshot,
    sessions: settingsSessions,
    setSessions: setSettingsSessions,
    confirming,
    confirmThen,
    saveSetting,
    resetSetting,
    flashResult,
    resultAt,
    failedText,
    playSettingsSound,
    playSettingsPreviewSound,
    loadSettingsWindow,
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
    customFilterInput,
    setCustomFilterInput,
    customSoundUrl,
    setCustomSoundUrl,
    onUpdateEvent: (handler) => {
      updateHandlers.add(handler);
      return () => void updateHandlers.delete(handler);
    },
  };
  const ctx = base as SettingsWindowContext;
  ctx.about = createAboutState(ctx);
  updateHandlers.add((event) => ctx.about.applyUpdateProgressEvent(event));

  const activeItem = () => SETTINGS_NAV_ITEMS.find((i) => i.id === activeTab()) ?? SETTINGS_NAV_ITEMS[0];

  return (
    <div class="tn-settings-window">
      <Show when={revealed()}>
        <aside class="tn-settings-sidebar">
          <label class="tn-settings-search">
            <input
              id="tn-settings-search"
              type="search"
              placeholder={t("search.placeholder")}
              value={search()}
              onInput={(e) => setSearch(e.currentTarget.value)}
            />
            <kbd>Ctrl+F</kbd>
          </label>
          <nav>
            <For each={SETTINGS_NAV_GROUPS}>
              {(group) => (
                <div class="tn-settings-nav-group">
                  <div class="tn-settings-nav-title">{settingsGroupTitle(lang(), group.title)}</div>
                  <For each={group.items.filter((item) => matchesSearch(item, settingsNavLabel(lang(), item.id), search()))}>
                    {(item) => (
                      <button
                        type="button"
                        class="tn-settings-nav-item"
                        classList={{ active: item.id === activeTab() }}
                        data-tab={item.id}
                        onClick={() => setActiveTab(item.id)}
                      >
                        <span class={`tn-settings-nav-icon tn-settings-nav-icon-${item.id}`}>{item.glyph}</span>
                        <span>{settingsNavLabel(lang(), item.id)}</span>
                        <Show when={item.lab}>
                          <span class="tn-settings-lab-badge">Lab</span>
                        </Show>
                      </button>
                    )}
                  </For>
                </div>
              )}
            </For>
          </nav>
        </aside>
        <main class={`tn-settings-content tn-settings-content-${activeItem().id}`}>
          <header class="tn-settings-window-head">
            <div>
              <h1>{settingsNavLabel(lang(), activeItem().id)}</h1>
              <p>{settingsWindowSubtitle(activeItem().id, lang())}</p>
            </div>
            <Show when={headResult()}>
              <span class="tn-settings-status tn-settings-head-status" role="status">
                {headResult()}
              </span>
            </Show>
            <button type="button" class="tn-settings-close" onClick={closeWindow}>
              {t("action.close")}
            </button>
          </header>
          <Dynamic component={SETTINGS_PAGES[activeItem().id] ?? EmptyPage} ctx={ctx} />
        </main>
      </Show>
    </div>
  );
}

function EmptyPage(_props: { ctx: SettingsWindowContext }): JSX.Element {
  return <div class="tn-settings-page-body" />;
}
