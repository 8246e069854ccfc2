// The pending questions as the bar keeps them: which one is shown, the answers kept for a hook
// twin, and the other sessions listed under the shown one.
import { batch, createMemo } from "solid-js";
import type { QuestionRequest, Session } from "../types";
import { questionIdentity } from "./questions";
import type { Bar } from "./store";

export function createQuestionQueue(bar: Bar) {
  /** Other sessions under the question panel: questions first, then permissions, then the rest. */
  const questionContextSessions = createMemo<Session[]>(() => {
    const shown = bar.activeQuestion();
    if (!shown) return [];
    const rank = (s: Session) => {
      const a = bar.attentionForSession(s.id);
      return a === "question" ? 0 : a === "permission" ? 1 : 2;
    };
    return bar
      .orderedSessions()
      .filter((s) => s.id !== shown.session_id)
      .map((s, i) => ({ s, i, r: rank(s) }))
      .sort((a, b) => a.r - b.r || a.i - b.i)
      .map((x) => x.s);
  });

  function syncActiveQuestionSelection(list: readonly QuestionRequest[]) {
    const key = bar.activeQuestionKey();
    if (key !== null && list.some((q) => questionIdentity(q) === key)) return;
    bar.setActiveQuestionKey(list.length > 0 ? questionIdentity(list[0]) : null);
  }

  /** Replaces the pending questions, keeping the shown one when it is still there. */
  function setPending(next: QuestionRequest[]) {
    batch(() => {
      bar.setPendingQuestion(next);
      syncActiveQuestionSelection(next);
    });
  }

  function dropQueued(identities: Iterable<string>) {
    const next = new Map(bar.queuedQuestionAnswers());
    let changed = false;
    for (const id of identities) changed = next.delete(id) || changed;
    if (changed) bar.setQueuedQuestionAnswers(next);
  }

  function removeQuestions(predicate: (q: QuestionRequest) => boolean): QuestionRequest[] {
    const removed = bar.pendingQuestion().filter(predicate);
    if (removed.length === 0) return [];
    setPending(bar.pendingQuestion().filter((q) => !predicate(q)));
    return removed;
  }

  return { questionContextSessions, setPending, dropQueued, removeQuestions };
}

export type QuestionQueue = ReturnType<typeof createQuestionQueue>;
