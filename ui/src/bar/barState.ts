// The bar's reactive state: what the host told it (sessions, settings, requests) and what the
// user chose (opened session, pin, consent). The derived values and operations are built on it
// (store.ts).
import { createSignal } from "solid-js";
import { isProviderKey, SETTINGS_DEFAULTS } from "../settingValues";
import { chipSound } from "../sounds";
import { loadCustomSoundUrl, readStored, STORAGE_KEYS } from "../storage";
import type {
  PermissionRequest,
  ProviderKey,
  ProvidersUsage,
  QueuedQuestionAnswer,
  QuestionRequest,
  Session,
  SettingsSnapshot,
} from "../types";
import { NO_OTHER_HOOKS, type OtherHooks } from "./sessions";

/** The consent dialog's preview: the host's text of what registering writes, or its error. */
export type ConsentPreview = { text: string } | { error: string };

export const USAGE_PLACEHOLDER: ProvidersUsage = {
  claude: {
    fiveHour: { tokens: 0, pct: 0, remaining: "4h59m" },
    sevenDay: { tokens: 0, pct: 0, remaining: "5d7h" },
  },
  computedAt: 0,
};

function initialProvider(): ProviderKey {
  const stored = readStored(STORAGE_KEYS.activeProvider) ?? "";
  return isProviderKey(stored) ? stored : "claude";
}

export function createBarState() {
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
  // What registering would write into Claude Code's settings, as the host works it out (the
  // consent dialog shows it), or why it cannot; null until the host has answered.
  const [consentPreview, setConsentPreview] = createSignal<ConsentPreview | null>(null);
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
  return {
    expanded, setExpanded, collapsing, setCollapsing, measuredDetailHeight, setMeasuredDetailHeight,
    sessionSnapshot, setSessionSnapshot, providers, setProviders, settings, setSettings,
    activeProvider, setActiveProvider, registered, setRegistered, otherHooks, setOtherHooks,
    consentPreview, setConsentPreview, consentDismissed, setConsentDismissed, registerError, setRegisterError,
    pendingPermission, setPendingPermission, pendingQuestion, setPendingQuestion,
    queuedQuestionAnswers, setQueuedQuestionAnswers, activeQuestionKey, setActiveQuestionKey,
    submittingQuestionId, setSubmittingQuestionId, undeliveredAnswer, setUndeliveredAnswer,
    showAllSessions, setShowAllSessions, openedSessionId, setOpenedSessionId,
    latestPromptSessionId, setLatestPromptSessionId, pinned, setPinnedSignal, muted, setMuted,
    customSoundUrl, setCustomSoundUrl, nowMs, setNowMs,
  };
}

export type BarState = ReturnType<typeof createBarState>;
