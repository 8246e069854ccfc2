// The bar: its state (barState.ts), the derived values the components draw from (selection.ts)
// and its operations, put together in one object for the components.
import { createMemo } from "solid-js";
import { errorText, invoke } from "../bridge";
import { settingWithDefault } from "../settingValues";
import { STORAGE_KEYS, writeStored } from "../storage";
import type { QualityDiagnosticEvent, Session, SystemTheme } from "../types";
import { createBarSounds } from "./barSounds";
import { createBarState } from "./barState";
import { createSettingsAccess } from "./barSettings";
import { createConsent, createHookRegistration } from "./connection";
import { createLatestPromptTracker, createSessionSelection, filterSessions } from "./selection";
import { listeningAgent } from "./sessions";
import { createBarStartup } from "./startup";
import { createTerminalErrors } from "./terminalErrors";

export { USAGE_PLACEHOLDER } from "./barState";

/** `accentRgba` with its alpha replaced by 0.18; unchanged when it has no trailing alpha. */
export function translucentAccent(accentRgba: string): string {
  const m = /^(.*,)\s*[-+]?(\d+(\.\d*)?|\.\d+)\s*\)$/.exec(accentRgba);
  return m ? `${m[1]} 0.18)` : accentRgba;
}

function applyTheme(theme: SystemTheme) {
  const root = document.documentElement;
  if (typeof theme?.accent === "string" && theme.accent !== "") root.style.setProperty("--tn-accent", theme.accent);
  if (typeof theme?.accentRgba === "string" && theme.accentRgba !== "") {
    root.style.setProperty("--tn-accent-translucent", translucentAccent(theme.accentRgba));
  }
}

function recordQualityDiagnostic(event: QualityDiagnosticEvent) {
  invoke("record_quality_diagnostic", { event }).catch((e) =>
    console.warn("record_quality_diagnostic failed", errorText(e)),
  );
}

export type Bar = ReturnType<typeof createBar>;

export function createBar() {
  const state = createBarState();
  const listening = createMemo(() => listeningAgent(state.registered(), state.otherHooks()));
  const connected = () => listening() !== null;
  const displayMode = () => (settingWithDefault(state.settings(), "display.mode") === "clean" ? "clean" : "detailed");
  const selection = createSessionSelection(state);
  const syncLatestPromptSession = createLatestPromptTracker(state);

  const sounds = createBarSounds({
    settings: state.settings,
    customSoundUrl: state.customSoundUrl,
    sessions: selection.sessions,
    hasPendingFor: (id) => selection.attentionForSession(id) !== null,
  });

  const { applySettingsSnapshot, handleToggleMute } = createSettingsAccess(state);

  function acceptSessions(list: Session[], notify: boolean) {
    const shown = filterSessions(list, state.settings());
    sounds.syncSessionStartSounds(shown, notify);
    sounds.syncSessionCompletionState(shown, notify);
    syncLatestPromptSession(shown);
    state.setSessionSnapshot(list);
  }

  function setPinned(value: boolean) {
    state.setPinnedSignal(value);
    writeStored(STORAGE_KEYS.pinned, value ? "1" : null);
  }

  const consent = createConsent(state);
  const terminal = createTerminalErrors();
  const hooks = createHookRegistration(state);
  const { start, dispose } = createBarStartup(state, { applyTheme, applySettingsSnapshot, acceptSessions, hooks, sounds });

  const s = state;
  return {
    // state
    expanded: s.expanded, setExpanded: s.setExpanded, collapsing: s.collapsing, setCollapsing: s.setCollapsing,
    measuredDetailHeight: s.measuredDetailHeight, setMeasuredDetailHeight: s.setMeasuredDetailHeight,
    sessionSnapshot: s.sessionSnapshot, providers: s.providers, setProviders: s.setProviders, settings: s.settings,
    activeProvider: s.activeProvider, setActiveProvider: s.setActiveProvider,
    registered: s.registered, connected, listening, consentPreview: s.consentPreview,
    consentDismissed: s.consentDismissed, registerError: s.registerError,
    pendingPermission: s.pendingPermission, setPendingPermission: s.setPendingPermission,
    pendingQuestion: s.pendingQuestion, setPendingQuestion: s.setPendingQuestion,
    queuedQuestionAnswers: s.queuedQuestionAnswers, setQueuedQuestionAnswers: s.setQueuedQuestionAnswers,
    activeQuestionKey: s.activeQuestionKey, setActiveQuestionKey: s.setActiveQuestionKey,
    submittingQuestionId: s.submittingQuestionId, setSubmittingQuestionId: s.setSubmittingQuestionId,
    undeliveredAnswer: s.undeliveredAnswer, setUndeliveredAnswer: s.setUndeliveredAnswer,
    showAllSessions: s.showAllSessions, setShowAllSessions: s.setShowAllSessions,
    openedSessionId: s.openedSessionId, setOpenedSessionId: s.setOpenedSessionId,
    latestPromptSessionId: s.latestPromptSessionId, pinned: s.pinned, setPinned, muted: s.muted,
    customSoundUrl: s.customSoundUrl, nowMs: s.nowMs,
    // derived
    ...selection, displayMode,
    // operations
    applySettingsSnapshot, handleToggleMute, recordQualityDiagnostic, ...consent,
    ...terminal, sounds, start, dispose,
  };
}
