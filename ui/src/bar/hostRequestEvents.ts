// The host's events that fill and empty the bar's request queues: permission requests and
// questions arriving, timing out or closing, and the usage figures.
import type {
  PermissionRequest,
  ProvidersUsage,
  QuestionClearEvent,
  QuestionRequest,
  QueuedQuestionAnswer,
  TimeoutPayload,
} from "../types";
import type { BarGeometry } from "./barGeometry";
import type { QuestionQueue } from "./questionQueue";
import { clearPendingQuestion, mergePendingQuestionRequest, questionIdentity } from "./questions";
import type { Bar } from "./store";
import type { UndeliveredNotice } from "./undeliveredAnswers";
import { followUsageProviders, visibleProviderKeysFor } from "./usage";

export function createHostRequestEvents(
  bar: Bar,
  geometry: () => BarGeometry,
  queue: QuestionQueue,
  { reportUndelivered }: UndeliveredNotice,
  submitHookQuestionAnswer: (request: QuestionRequest, queued: QueuedQuestionAnswer) => Promise<void>,
) {
  const sounds = bar.sounds;

  // The host sends a waiting request again to a page that starts listening (it may have been sent
  // while the page was starting); one the bar already holds is not shown, counted or sounded twice.
  function onPermissionRequest(request: PermissionRequest) {
    if (!request || bar.pendingPermission().some((p) => p.request_id === request.request_id)) return;
    bar.recordQualityDiagnostic({ category: "prompt", name: "permission", outcome: "shown" });
    bar.setPendingPermission([...bar.pendingPermission(), request]);
    geometry().expandForPermission();
    sounds.playEventSound("sound.approval_needed", "permissionAlert");
  }

  function onPermissionTimeout(payload: TimeoutPayload) {
    const before = bar.pendingPermission();
    const next = before.filter((p) => p.request_id !== payload?.request_id);
    if (next.length === before.length) return;
    bar.setPendingPermission(next);
    geometry().settleInteractionPanel(next, bar.pendingQuestion());
  }

  function onQuestionRequest(request: QuestionRequest) {
    if (!request || bar.pendingQuestion().some((q) => q.request_id === request.request_id)) return;
    bar.recordQualityDiagnostic({ category: "prompt", name: "question", outcome: "shown" });
    queue.setPending(mergePendingQuestionRequest(bar.pendingQuestion(), request));
    const queued = bar.queuedQuestionAnswers().get(questionIdentity(request));
    if (request.answer_transport === "hook" && queued) {
      const current = bar.pendingQuestion().find((q) => q.request_id === request.request_id);
      if (current) void submitHookQuestionAnswer(current, queued);
    }
    sounds.playEventSound("sound.approval_needed", "questionAlert");
  }

  function onQuestionTimeout(payload: TimeoutPayload) {
    const removed = queue.removeQuestions((q) => q.request_id === payload?.request_id);
    if (removed.length === 0) return;
    reportUndelivered(removed, "timed out");
    queue.dropQueued(removed.map(questionIdentity));
    geometry().settleInteractionPanel(bar.pendingPermission(), bar.pendingQuestion());
  }

  function onQuestionClear(payload: QuestionClearEvent) {
    const before = bar.pendingQuestion();
    const next = clearPendingQuestion(before, payload ?? {});
    if (next.length === before.length) return;
    const gone = before.filter((q) => !next.includes(q));
    queue.setPending(next);
    reportUndelivered(gone, "was closed");
    queue.dropQueued(gone.map(questionIdentity));
    geometry().settleInteractionPanel(bar.pendingPermission(), next);
  }

  function onUsage(payload: ProvidersUsage) {
    if (!payload || typeof payload !== "object") return;
    bar.setProviders(payload);
    // Also while the bar is collapsed: the stored choice follows the providers that have data.
    followUsageProviders(bar.activeProvider(), visibleProviderKeysFor(payload, bar.settings()), bar.setActiveProvider);
  }

  return { onPermissionRequest, onPermissionTimeout, onQuestionRequest, onQuestionTimeout, onQuestionClear, onUsage };
}
