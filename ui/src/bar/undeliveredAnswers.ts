// The bar's line about an answer or decision that never reached its agent, shown for a while.
import { onCleanup } from "solid-js";
import type { QuestionRequest } from "../types";
import { questionIdentity } from "./questions";
import type { Bar } from "./store";

/** How long the bar says that a kept answer was not delivered. */
export const UNDELIVERED_NOTICE_MS = 15000;

export function createUndeliveredNotice(bar: Bar) {
  // A kept answer dropped with its question was never sent: say so, with the answer and why.
  let undeliveredTimer: number | undefined;
  onCleanup(() => window.clearTimeout(undeliveredTimer));
  function reportUndelivered(gone: readonly QuestionRequest[], why: string) {
    const queued = bar.queuedQuestionAnswers();
    // A request whose kept answer is being sent right now is not lost: the host clears it on success.
    const lost = gone.filter((q) => queued.has(questionIdentity(q)) && bar.submittingQuestionId() !== q.request_id);
    if (lost.length === 0) return;
    const q = lost[0];
    const answer = Object.values(queued.get(questionIdentity(q))!.answers).flat().join(", ");
    tellUndelivered(`Your answer "${answer}" was not delivered: the question ${why} before ${q.agent} asked for it.`);
    bar.sounds.playEventSound("sound.task_error", "error");
  }
  function tellUndelivered(text: string) {
    bar.setUndeliveredAnswer(text);
    window.clearTimeout(undeliveredTimer);
    undeliveredTimer = window.setTimeout(() => bar.setUndeliveredAnswer(null), UNDELIVERED_NOTICE_MS);
  }
  return { reportUndelivered, tellUndelivered };
}

export type UndeliveredNotice = ReturnType<typeof createUndeliveredNotice>;
