// Which sessions the bar shows and in what order, which one is opened, and which question the
// panel shows: derived from the bar's state, plus the bookkeeping of whose prompt changed last.
import { createEffect, createMemo } from "solid-js";
import { shouldShowSessionByFilters } from "../settingValues";
import type { InteractionAttention, Session, SettingsSnapshot } from "../types";
import type { BarState } from "./barState";
import { attentionFor, questionIdentity, questionRequestText } from "./questions";
import { latestPromptSessionFromSnapshot, SESSION_PREVIEW_LIMIT, sessionPromptText } from "./sessions";

export function filterSessions(list: readonly Session[], current: SettingsSnapshot): Session[] {
  return list.filter((s) => shouldShowSessionByFilters(s, current));
}

export function createSessionSelection(state: BarState) {
  const { pendingPermission, pendingQuestion, openedSessionId, showAllSessions } = state;
  const sessions = createMemo(() => filterSessions(state.sessionSnapshot(), state.settings()));
  const sessionCount = () => sessions().length;
  const activeSession = () => sessions()[0] ?? null;
  const pendingCount = () => pendingPermission().length;
  const questionCount = () => pendingQuestion().length;
  const firstPending = () => pendingPermission()[0] ?? null;
  const firstQuestion = () => pendingQuestion()[0] ?? null;

  const latestPromptSession = createMemo(() => {
    const shown = sessions();
    const id = state.latestPromptSessionId();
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
    const key = state.activeQuestionKey();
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
    if (id !== null && !sessions().some((s) => s.id === id)) state.setOpenedSessionId(null);
  });
  createEffect(() => {
    if (sessionCount() <= SESSION_PREVIEW_LIMIT && showAllSessions()) state.setShowAllSessions(false);
  });

  return {
    sessions, sessionCount, activeSession, pendingCount, questionCount, firstPending, firstQuestion,
    latestPromptSession, openedSession, orderedSessions, visibleSessions, hiddenSessionCount,
    attentionForSession, questionForSession, activeQuestion, attentionText,
  };
}

/** Follows whose prompt changed last: the session with a new prompt text (the latest event wins
 *  among several), else the one kept while it is still listed, else the snapshot's best guess. */
export function createLatestPromptTracker(state: BarState) {
  // Plain bookkeeping: last prompt text per session id.
  const promptMap = new Map<string, string>();
  return function syncLatestPromptSession(list: readonly Session[]) {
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
      state.setLatestPromptSessionId(candidate.id);
    } else if (!list.some((s) => s.id === state.latestPromptSessionId())) {
      state.setLatestPromptSessionId(latestPromptSessionFromSnapshot(list)?.id ?? null);
    }
  };
}
