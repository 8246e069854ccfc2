// The bar's state: what the host told it (sessions, settings, requests), what the user chose
// (opened session, pin, consent) and the derived values the components draw from.
import { batch, createEffect, createMemo, createSignal } from "solid-js";
import { errorText, invoke, listen, type EventName, type EventPayload, type Unlisten } from "../bridge";
import { APP_EVENTS } from "../product";
import {
  applySettingsToRoot,
  isProviderKey,
  quietHoursActive,
  settingEnabled,
  settingWithDefault,
  SETTINGS_DEFAULTS,
  shouldShowSessionByFilters,
  soundVolumePercent,
  usageProviderFromSettings,
} from "../settingValues";
import { createSessionListReceiver } from "../sessionList";
import { chipSound } from "../sounds";
import { loadCustomSoundUrl, readStored, STORAGE_KEYS, writeStored } from "../storage";
import type {
  CodexHookHealth,
  HookRegistrationEvent,
  InteractionAttention,
  PermissionRequest,
  ProviderKey,
  ProvidersUsage,
  QualityDiagnosticEvent,
  QueuedQuestionAnswer,
  QuestionRequest,
  Session,
  SettingsSnapshot,
  SystemTheme,
} from "../types";
import { createBarSounds } from "./barSounds";
import { attentionFor, questionIdentity, questionRequestText } from "./questions";
import {
  latestPromptSessionFromSnapshot,
  listeningAgent,
  NO_OTHER_HOOKS,
  type OtherHooks,
  SESSION_PREVIEW_LIMIT,
  sessionPromptText,
} from "./sessions";

export const USAGE_PLACEHOLDER: ProvidersUsage = {
  claude: {
    fiveHour: { tokens: 0, pct: 0, remaining: "4h59m" },
    sevenDay: { tokens: 0, pct: 0, remaining: "5d7h" },
  },
  computedAt: 0,
};

/** `accentRgba` with its alpha replaced by 0.18; unchanged when it has no trailing alpha. */
export function translucentAccent(accentRgba: string): string {
  const m = /^(.*,)\s*[-+]?(\d+(\.\d*)?|\.\d+)\s*\)$/.exec(accentRgba);
  return m ? `${m[1]} 0.18)` : accentRgba;
}

function initialProvider(): ProviderKey {
  const stored = readStored(STORAGE_KEYS.activeProvider) ?? "";
  return isProviderKey(stored) ? stored : "claude";
}

export type Bar = ReturnType<typeof createBar>;

export function createBar() {
  const [expanded, setExpanded] = createSignal(false);
  const [collapsing, setCollapsing] = createSignal(false);
  const [measuredDetailHeight, setMeasuredDetailHeight] = createSignal(0);
  const [sessionSnapshot, setSessionSnapshot] = createSignal<Session[]>([]);
  const [providers, setProviders] = createSignal<ProvidersUsage>(USAGE_PLACEHOLDER);
  const [settings, setSettings] = createSignal<SettingsSnapshot>({ ...SETTINGS_DEFAULTS });
  const [activeProvider, setActiveProvider] = createSignal<ProviderKey>(initialProvider());
  const [registered, setRegistered] = createSignal(false);
  // Codex (trusted and runnable), Gemini and Cursor hooks: any of them connects the bar too.
  const [otherHooks, setOtherHooks] = createSignal<OtherHooks>(NO_OTHER_HOOKS);
  const listening = createMemo(() => listeningAgent(registered(), otherHooks()));
  const connected = () => listening() !== null;
  const [helperPath, setHelperPath] = createSignal("");
  const [consentDismissed, setConsentDismissed] = createSignal(readStored(STORAGE_KEYS.consentDismissed) !== null);
  const [registerError, setRegisterError] = createSignal<string | null>(null);
  const [pendingPermission, setPendingPermission] = createSignal<PermissionRequest[]>([]);
  const [pendingQuestion, setPendingQuestion] = createSignal<QuestionRequest[]>([]);
  const [queuedQuestionAnswers, setQueuedQuestionAnswers] = createSignal<ReadonlyMap<string, QueuedQuestionAnswer>>(
    new Map(),
  );
  const [activeQuestionKey, setActiveQuestionKey] = createSignal<string | null>(null);
  const [submittingQuestionId, setSubmittingQuestionId] = createSignal<string | null>(null);
  // An answer kept for a question's hook twin that never came: what the bar tells the user.
  const [undeliveredAnswer, setUndeliveredAnswer] = createSignal<string | null>(null);
  const [showAllSessions, setShowAllSessions] = createSignal(false);
  const [openedSessionId, setOpenedSessionId] = createSignal<string | null>(null);
  const [latestPromptSessionId, setLatestPromptSessionId] = createSignal<string | null>(null);
  const [pinned, setPinnedSignal] = createSignal(readStored(STORAGE_KEYS.pinned) === "1");
  const [muted, setMuted] = createSignal(chipSound.isMuted());
  const [customSoundUrl, setCustomSoundUrl] = createSignal(loadCustomSoundUrl());
  const [nowMs, setNowMs] = createSignal(Date.now());

  // Derived values.
  const sessions = createMemo(() => filterSessions(sessionSnapshot(), settings()));
  const sessionCount = () => sessions().length;
  const activeSession = () => sessions()[0] ?? null;
  const pendingCount = () => pendingPermission().length;
  const questionCount = () => pendingQuestion().length;
  const firstPending = () => pendingPermission()[0] ?? null;
  const firstQuestion = () => pendingQuestion()[0] ?? null;
  const displayMode = () => (settingWithDefault(settings(), "display.mode") === "clean" ? "clean" : "detailed");

  const latestPromptSession = createMemo(() => {
    const shown = sessions();
    const id = latestPromptSessionId();
    return shown.find((s) => s.id === id) ?? latestPromptSessionFromSnapshot(shown) ?? shown[0] ?? null;
  });
  const openedSession = createMemo(() => {
    const id = openedSessionId();
    return sessions().find((s) => s.id === id) ?? latestPromptSession();
  });
  const orderedSessions = createMemo(() => {
    const opened = openedSession();
    const shown = sessions();
    return opened ? [opened, ...shown.filter((s) => s.id !== opened.id)] : shown;
  });
  const visibleSessions = createMemo(() =>
    showAllSessions() ? orderedSessions() : orderedSessions().slice(0, SESSION_PREVIEW_LIMIT),
  );
  const hiddenSessionCount = () => Math.max(0, sessionCount() - SESSION_PREVIEW_LIMIT);

  const attentionForSession = (id: string): InteractionAttention | null =>
    attentionFor(id, pendingQuestion(), pendingPermission());
  const questionForSession = (id: string) => pendingQuestion().find((q) => q.session_id === id) ?? null;
  const activeQuestion = createMemo(() => {
    const list = pendingQuestion();
    const key = activeQuestionKey();
    const opened = openedSessionId();
    return (
      list.find((q) => questionIdentity(q) === key) ??
      list.find((q) => q.session_id === opened) ??
      list[0] ??
      null
    );
  });
  const attentionText = () => {
    const q = firstQuestion();
    return q ? questionRequestText(q) : "";
  };

  // Keep the selection valid: an opened session that is no longer shown is forgotten, and the
  // full list folds back once it would show no more than the preview anyway.
  createEffect(() => {
    const id = openedSessionId();
    if (id !== null && !sessions().some((s) => s.id === id)) setOpenedSessionId(null);
  });
  createEffect(() => {
    if (sessionCount() <= SESSION_PREVIEW_LIMIT && showAllSessions()) setShowAllSessions(false);
  });

  // Plain bookkeeping: last prompt text per session id.
  const promptMap = new Map<string, string>();

  function filterSessions(list: readonly Session[], current: SettingsSnapshot): Session[] {
    return list.filter((s) => shouldShowSessionByFilters(s, current));
  }

  function syncLatestPromptSession(list: readonly Session[]) {
    let candidate: Session | null = null;
    for (const s of list) {
      const prompt = sessionPromptText(s);
      if (prompt === "") {
        promptMap.delete(s.id);
        continue;
      }
      if (promptMap.get(s.id) !== prompt) {
        promptMap.set(s.id, prompt);
        if (!candidate || (s.lastEventAt ?? 0) >= (candidate.lastEventAt ?? 0)) candidate = s;
      }
    }
    const ids = new Set(list.map((s) => s.id));
    for (const id of [...promptMap.keys()]) if (!ids.has(id)) promptMap.delete(id);
    if (candidate) {
      setLatestPromptSessionId(candidate.id);
    } else if (!list.some((s) => s.id === latestPromptSessionId())) {
      setLatestPromptSessionId(latestPromptSessionFromSnapshot(list)?.id ?? null);
    }
  }

  const sounds = createBarSounds({
    settings,
    customSoundUrl,
    sessions,
    hasPendingFor: (id) => attentionForSession(id) !== null,
  });

  function applySettingsSnapshot(snapshot: SettingsSnapshot) {
    const merged = { ...SETTINGS_DEFAULTS, ...(snapshot ?? {}) };
    batch(() => {
      setSettings(merged);
      setCustomSoundUrl(loadCustomSoundUrl());
      applySettingsToRoot(merged);
      chipSound.setVolume(soundVolumePercent(merged));
      const mute = !settingEnabled(merged, "sound.enabled");
      chipSound.setMuted(mute);
      setMuted(mute);
      const provider = usageProviderFromSettings(merged);
      if (provider) setActiveProvider(provider);
    });
  }

  function applyTheme(theme: SystemTheme) {
    const root = document.documentElement;
    if (typeof theme?.accent === "string" && theme.accent !== "") root.style.setProperty("--tn-accent", theme.accent);
    if (typeof theme?.accentRgba === "string" && theme.accentRgba !== "") {
      root.style.setProperty("--tn-accent-translucent", translucentAccent(theme.accentRgba));
    }
  }

  function acceptSessions(list: Session[], notify: boolean) {
    const shown = filterSessions(list, settings());
    sounds.syncSessionStartSounds(shown, notify);
    sounds.syncSessionCompletionState(shown, notify);
    syncLatestPromptSession(shown);
    setSessionSnapshot(list);
  }

  function recordQualityDiagnostic(event: QualityDiagnosticEvent) {
    invoke("record_quality_diagnostic", { event }).catch((e) =>
      console.warn("record_quality_diagnostic failed", errorText(e)),
    );
  }

  function setPinned(value: boolean) {
    setPinnedSignal(value);
    writeStored(STORAGE_KEYS.pinned, value ? "1" : null);
  }

  async function handleToggleMute() {
    const kept = settings();
    // The button does the opposite of what it shows. Quiet hours show it muted whatever
    // sound.enabled says, so there its Unmute ends the quiet hours instead of turning sound off.
    const quiet = quietHoursActive(kept);
    const writes: Array<[string, string]> = quiet
      ? [...(muted() ? [["sound.enabled", "true"] as [string, string]] : []), ["sound.quiet_hours_enabled", "false"]]
      : [["sound.enabled", muted() ? "true" : "false"]];
    applySettingsSnapshot({ ...kept, ...Object.fromEntries(writes) });
    let confirmed = kept;
    for (const [key, value] of writes) {
      try {
        confirmed = await invoke("set_setting", { key, value });
        applySettingsSnapshot(confirmed);
      } catch (e) {
        console.warn(`set ${key} failed`, errorText(e));
        applySettingsSnapshot(confirmed);
        return;
      }
    }
  }

  // Consent (first run).
  async function connectClaudeCode() {
    setRegisterError(null);
    try {
      const result = await invoke("register_claude_code_hook");
      batch(() => {
        setRegistered(true);
        writeStored(STORAGE_KEYS.consentDismissed, null);
        setConsentDismissed(false);
      });
      console.info("Claude Code hook registered", result);
    } catch (e) {
      setRegisterError(errorText(e));
    }
  }

  function declineConsent() {
    writeStored(STORAGE_KEYS.consentDismissed, new Date().toISOString());
    setConsentDismissed(true);
  }

  function reopenConsent() {
    writeStored(STORAGE_KEYS.consentDismissed, null);
    setConsentDismissed(false);
  }

  // Why the last focus or dismiss of a session's terminal did not happen, shown on its card until
  // the next attempt (an action that did not happen must say so).
  const [terminalErrors, setTerminalErrors] = createSignal<ReadonlyMap<string, string>>(new Map());
  function setTerminalError(sessionId: string, error: string | null) {
    const next = new Map(terminalErrors());
    if (error === null) next.delete(sessionId);
    else next.set(sessionId, error);
    setTerminalErrors(next);
  }
  const terminalError = (sessionId: string) => terminalErrors().get(sessionId) ?? null;

  async function handleDismissSession(sessionId: string) {
    setTerminalError(sessionId, null);
    try {
      await invoke("dismiss_session", { sessionId });
    } catch (e) {
      console.warn("dismiss_session failed", errorText(e));
      setTerminalError(sessionId, errorText(e));
    }
  }

  // Start-up and host events. Returns the cleanup that the component runs on unmount.
  let disposed = false;
  const unlisteners: Unlisten[] = [];
  let clock: number | undefined;
  const [clockStarted, setClockStarted] = createSignal(false);
  // The cards' times tick every 2 s while the cards are shown; a collapsed bar shows none, so its
  // page is not woken for them (they are brought up to date as the bar opens).
  createEffect(() => {
    const run = clockStarted() && expanded();
    if (run && clock === undefined) {
      setNowMs(Date.now());
      clock = window.setInterval(() => setNowMs(Date.now()), 2000);
    } else if (!run && clock !== undefined) {
      window.clearInterval(clock);
      clock = undefined;
    }
  });

  async function listenTo<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) {
    if (disposed) return;
    try {
      const stop = await listen(event, handler);
      if (disposed) stop();
      else unlisteners.push(stop);
    } catch (e) {
      console.warn(`listen ${event} failed`, errorText(e));
    }
  }

  interface EventHandlers {
    onPermissionRequest: (r: PermissionRequest) => void;
    onPermissionTimeout: (p: { request_id: string }) => void;
    onQuestionRequest: (r: QuestionRequest) => void;
    onQuestionTimeout: (p: { request_id: string }) => void;
    onQuestionClear: (p: { request_id?: string; session_id?: string }) => void;
    onUsage: (p: ProvidersUsage) => void;
  }

  async function start(handlers: EventHandlers) {
    try {
      applyTheme(await invoke("get_system_theme"));
    } catch {
      // the style sheet's accent stays
    }
    if (disposed) return;
    try {
      applySettingsSnapshot(await invoke("get_all_settings"));
    } catch (e) {
      console.warn("settings startup failed", errorText(e));
      applySettingsSnapshot({});
    }
    if (disposed) return;
    // Registration follows whichever window changes it; an answer of the start-up question that
    // comes after such news is older than it.
    let registrationHeard = false;
    const otherHeard = new Set<keyof OtherHooks>();
    const setOther = (kind: keyof OtherHooks, on: boolean) => setOtherHooks((hooks) => ({ ...hooks, [kind]: on }));
    // Codex runs its hooks only once they are trusted: registered alone is not on.
    const readCodexHooks = () =>
      invoke("codex_hook_health").then((health) => health?.runnable === true);
    await listenTo(APP_EVENTS.hookRegistration, (e) => {
      if (e?.kind === "gemini" || e?.kind === "cursor") {
        otherHeard.add(e.kind);
        setOther(e.kind, e.registered === true);
        return;
      }
      if (e?.kind === "codex") {
        otherHeard.add("codex");
        readCodexHooks()
          .then((on) => setOther("codex", on))
          .catch((error) => console.warn("codex_hook_health failed", errorText(error)));
        return;
      }
      if (e?.kind !== "claude") return;
      registrationHeard = true;
      setRegistered(e.registered === true);
      if (e.registered === true) {
        writeStored(STORAGE_KEYS.consentDismissed, null);
        setConsentDismissed(false);
        setRegisterError(null);
      }
    });
    if (disposed) return;
    try {
      const [list, isRegistered, path] = await Promise.all([
        invoke("list_sessions"),
        invoke("is_claude_code_registered"),
        invoke("helper_path"),
      ]);
      if (disposed) return;
      batch(() => {
        acceptSessions(Array.isArray(list) ? list : [], false);
        if (!registrationHeard) setRegistered(isRegistered === true);
        setHelperPath(typeof path === "string" ? path : "");
      });
    } catch (e) {
      console.warn("startup commands failed", errorText(e));
    }
    if (disposed) return;
    // The other integrations, each on its own: one that cannot be read stays off.
    const others: [keyof OtherHooks, () => Promise<boolean>][] = [
      ["codex", readCodexHooks],
      ["gemini", () => invoke("is_gemini_hook_registered").then((on) => on === true)],
      ["cursor", () => invoke("is_cursor_hook_registered").then((on) => on === true)],
    ];
    const states = await Promise.allSettled(others.map(([, read]) => read()));
    if (disposed) return;
    states.forEach((state, i) => {
      const kind = others[i][0];
      if (state.status === "fulfilled") {
        if (!otherHeard.has(kind)) setOther(kind, state.value);
      } else {
        console.warn(`${kind} hook state unavailable`, errorText(state.reason));
      }
    });
    const sessionList = createSessionListReceiver();
    await listenTo(APP_EVENTS.sessions, (payload) => {
      const list = sessionList.accept(sessionSnapshot(), payload);
      if (!list) return;
      batch(() => {
        acceptSessions(list, true);
        setNowMs(Date.now());
      });
    });
    if (disposed) return;
    setClockStarted(true);
    await listenTo(APP_EVENTS.settingsSnapshot, (s) => applySettingsSnapshot(s));
    await listenTo(APP_EVENTS.permissionRequest, handlers.onPermissionRequest);
    await listenTo(APP_EVENTS.permissionTimeout, handlers.onPermissionTimeout);
    await listenTo(APP_EVENTS.questionRequest, handlers.onQuestionRequest);
    await listenTo(APP_EVENTS.questionTimeout, handlers.onQuestionTimeout);
    await listenTo(APP_EVENTS.questionClear, handlers.onQuestionClear);
    await listenTo(APP_EVENTS.usage, handlers.onUsage);
  }

  function dispose() {
    disposed = true;
    for (const stop of unlisteners.splice(0)) {
      try {
        stop();
      } catch {
        // already gone
      }
    }
    setClockStarted(false);
    if (clock !== undefined) window.clearInterval(clock);
    clock = undefined;
    sounds.dispose();
  }

  return {
    // state
    expanded, setExpanded, collapsing, setCollapsing, measuredDetailHeight, setMeasuredDetailHeight,
    sessionSnapshot, providers, setProviders, settings, activeProvider, setActiveProvider,
    registered, connected, listening, helperPath, consentDismissed, registerError,
    pendingPermission, setPendingPermission, pendingQuestion, setPendingQuestion,
    queuedQuestionAnswers, setQueuedQuestionAnswers, activeQuestionKey, setActiveQuestionKey,
    submittingQuestionId, setSubmittingQuestionId, undeliveredAnswer, setUndeliveredAnswer, showAllSessions, setShowAllSessions,
    openedSessionId, setOpenedSessionId, latestPromptSessionId, pinned, setPinned, muted,
    customSoundUrl, nowMs,
    // derived
    sessions, sessionCount, activeSession, pendingCount, questionCount, firstPending, firstQuestion,
    displayMode, latestPromptSession, openedSession, orderedSessions, visibleSessions,
    hiddenSessionCount, attentionForSession, questionForSession, activeQuestion, attentionText,
    // operations
    applySettingsSnapshot, handleToggleMute, recordQualityDiagnostic, connectClaudeCode, declineConsent, reopenConsent,
    handleDismissSession, terminalError, setTerminalError, sounds, start, dispose,
  };
}
