// The guard against a decision landing on a request that just slid into place, and the line that
// says why a click or key on the shown request decided nothing.
import { createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { DECISION_REARM_MS } from "./endGuard";
import { questionIdentity } from "./questions";
import type { Bar } from "./store";

/** What the panel says when a click or key came while its request was too new to decide. */
export const REFUSED_FRESH = "Not sent: this request just appeared. Click again to decide it.";

export function createDecisionFreshness(bar: Bar) {
  // The host answers a decision within milliseconds, so the second click of a double click (or a
  // repeated key) would land on the request that slid into place. Whenever the request the panel
  // shows changes, decisions are refused for a moment and the panel marks the request as new.
  // Only that change counts: the memo passes on a new key, never the same one again, so requests
  // arriving behind the shown one, or leaving, do not touch its buttons. A collapsed bar shows no
  // request: opening it shows one anew (a double click that opens the bar decides nothing).
  const [decisionFresh, setDecisionFresh] = createSignal(false);
  // Why the last click or key on the shown request decided nothing; cleared when another shows.
  const [decisionNotice, setDecisionNotice] = createSignal<string | null>(null);
  let rearmTimer: number | undefined;
  const shownDecisionKey = createMemo(() => {
    if (!bar.expanded()) return null;
    const question = bar.activeQuestion();
    if (question) return `question:${questionIdentity(question)}`;
    const permission = bar.firstPending();
    return permission ? `permission:${permission.request_id}` : null;
  });
  createEffect(
    on(shownDecisionKey, (key) => {
      window.clearTimeout(rearmTimer);
      setDecisionNotice(null);
      setDecisionFresh(key !== null);
      if (key === null) return;
      rearmTimer = window.setTimeout(() => setDecisionFresh(false), DECISION_REARM_MS);
    }),
  );
  onCleanup(() => window.clearTimeout(rearmTimer));
  /** Whether a decision on the shown request may go now; says why not when it may not. */
  function decisionArmed(): boolean {
    if (!decisionFresh()) return true;
    setDecisionNotice(REFUSED_FRESH);
    return false;
  }

  return { decisionFresh, decisionNotice, setDecisionNotice, decisionArmed };
}

export type DecisionFreshness = ReturnType<typeof createDecisionFreshness>;
