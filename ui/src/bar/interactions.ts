// Permission decisions and question answers routed back to the host, put together with the rest
// of the bar's request handling: the queues and the host events that fill and empty them
// (questionQueue.ts, hostRequestEvents.ts), the guard against deciding a request that just
// appeared (decisionFreshness.ts), the notice of what was not delivered (undeliveredAnswers.ts) and
// the keys that decide (decisionKeys.ts).
import { errorText, invoke } from "../bridge";
import type { QuestionAnswerMap, QuestionRequest, QueuedQuestionAnswer } from "../types";
import { createDecisionFreshness, type DecisionFreshness } from "./decisionFreshness";
import { createDecisionKeys } from "./decisionKeys";
import { createHostRequestEvents } from "./hostRequestEvents";
import { createQuestionQueue, type QuestionQueue } from "./questionQueue";
import { answerSourcesFor, firstFreeformAnswer, hasAnyAnswer, normalizedQuestions, questionIdentity, questionKey } from "./questions";
import type { Bar } from "./store";
import { createUndeliveredNotice, type UndeliveredNotice } from "./undeliveredAnswers";
import type { BarView } from "./view";

/** What deciding and answering work with; `view` is there once the bar is attached. */
interface DecisionParts {
  bar: Bar;
  view: () => BarView;
  freshness: DecisionFreshness;
  undelivered: UndeliveredNotice;
  queue: QuestionQueue;
}

function createPermissionDecision({ bar, view, freshness, undelivered }: DecisionParts) {
  /** Permission requests whose decision is on its way to the host. */
  const decidingPermission = new Set<string>();
  const { setDecisionNotice, decisionArmed } = freshness;
  const { tellUndelivered } = undelivered;
  const sounds = bar.sounds;
  const geometry = () => view().geometry;

  /** Decides the shown request. `requestId` is the request whose buttons were clicked: the
   * decision goes to that request only, and only while it is the one shown. */
  async function handlePermissionDecision(allow: boolean, remember = false, requestId?: string) {
    const request = bar.firstPending();
    if (!request) return;
    if (requestId !== undefined && request.request_id !== requestId) {
      setDecisionNotice("Not sent: that request is no longer the one shown.");
      return;
    }
    // A second click while the first decision is on its way is ignored: the host would refuse
    // it anyway (the request is no longer pending) and the user would hear a false error.
    if (decidingPermission.has(request.request_id)) return;
    if (!decisionArmed()) return;
    decidingPermission.add(request.request_id);
    setDecisionNotice(null);
    try {
      // Inside the try: whatever the sound does, the request is never left marked as deciding.
      sounds.playSound(allow ? "allow" : "deny");
      await invoke("respond_to_permission", { requestId: request.request_id, allow, remember });
      const next = bar.pendingPermission().filter((p) => p.request_id !== request.request_id);
      bar.setPendingPermission(next);
      geometry().settleInteractionPanel(next, bar.pendingQuestion());
    } catch (e) {
      console.warn("respond_to_permission failed", errorText(e));
      sounds.playEventSound("sound.task_error", "error");
      const why = `${allow ? "Allow" : "Deny"} for ${request.tool} was not sent: ${errorText(e)}`;
      // Said on the panel while the request is still shown, else where the bar tells what got lost.
      if (bar.firstPending()?.request_id === request.request_id) setDecisionNotice(`Not decided: ${errorText(e)}`);
      else tellUndelivered(`Your ${why}`);
    } finally {
      decidingPermission.delete(request.request_id);
    }
  }

  return handlePermissionDecision;
}

function createQuestionAnswers({ bar, view, freshness, queue }: DecisionParts) {
  const { setDecisionNotice, decisionArmed } = freshness;
  const { dropQueued, removeQuestions } = queue;
  const sounds = bar.sounds;
  const geometry = () => view().geometry;

  function markSending(id: string | null) {
    bar.setSubmittingQuestionId(id);
  }

  function hookAnswerAccepted(request: QuestionRequest) {
    removeQuestions((q) => q.request_id === request.request_id);
    geometry().settleInteractionPanel(bar.pendingPermission(), bar.pendingQuestion());
    sounds.playSound("allow");
  }

  function answerFailed(request: QuestionRequest, error: unknown) {
    console.warn("respond_to_question failed", errorText(error));
    sounds.playEventSound("sound.task_error", "error");
    if (bar.activeQuestion()?.request_id === request.request_id) setDecisionNotice(`Not sent: ${errorText(error)}`);
  }

  async function submitHookQuestionAnswer(request: QuestionRequest, queued: QueuedQuestionAnswer) {
    if (request.answer_transport !== "hook" || bar.submittingQuestionId() === request.request_id) return;
    markSending(request.request_id);
    try {
      await invoke("respond_to_question", {
        requestId: request.request_id,
        answers: queued.answers,
        answerSources: queued.answerSources,
        sessionId: request.session_id,
      });
      dropQueued([questionIdentity(request)]);
      hookAnswerAccepted(request);
    } catch (e) {
      answerFailed(request, e);
    } finally {
      if (bar.submittingQuestionId() === request.request_id) markSending(null);
    }
  }

  async function handleQuestionAnswer(answers: QuestionAnswerMap, choiceIndex = -1, freeform?: string) {
    const request = bar.activeQuestion();
    if (!request) return;
    if (bar.submittingQuestionId() === request.request_id) return;
    if (!decisionArmed()) return;
    setDecisionNotice(null);
    sounds.playEventSound("sound.task_ack", "tap");
    if (!hasAnyAnswer(answers)) {
      view().handleFocusTerminal(request.session_id, "question");
      return;
    }
    const typed = firstFreeformAnswer(request, answers) || (freeform ?? "").trim();
    const answerSources = answerSourcesFor(request, answers);

    if (request.answer_transport === "terminal" && (request.hook_event_name === "PreToolUse" || typed !== "")) {
      // Typing into the terminal cannot carry this answer; keep it for the hook twin.
      const next = new Map(bar.queuedQuestionAnswers());
      next.set(questionIdentity(request), { answers, answerSources, choiceIndex, freeform });
      bar.setQueuedQuestionAnswers(next);
      return;
    }

    markSending(request.request_id);
    try {
      if (request.answer_transport === "terminal") {
        const first = normalizedQuestions(request)[0];
        const raw = first ? answers[questionKey(first)] : undefined;
        const text = Array.isArray(raw) ? raw[0] : raw;
        let index: number | null = choiceIndex >= 0 ? choiceIndex : null;
        if (index === null && first) {
          const at = first.options.findIndex((o) => o.label === text);
          index = at >= 0 ? at : null;
        }
        await invoke("answer_question_in_terminal", {
          sessionId: request.session_id,
          choiceIndex: index,
          optionCount: first ? first.options.length : 0,
          freeform: null,
        });
        sounds.playEventSound("sound.task_ack", "tap");
      } else {
        await invoke("respond_to_question", {
          requestId: request.request_id,
          answers,
          answerSources,
          sessionId: request.session_id,
        });
        hookAnswerAccepted(request);
      }
    } catch (e) {
      answerFailed(request, e);
    } finally {
      if (bar.submittingQuestionId() === request.request_id) markSending(null);
    }
  }

  return { submitHookQuestionAnswer, handleQuestionAnswer };
}

export function createInteractions(bar: Bar) {
  let view: BarView | undefined;
  const parts: DecisionParts = {
    bar,
    view: () => view!,
    freshness: createDecisionFreshness(bar),
    queue: createQuestionQueue(bar),
    undelivered: createUndeliveredNotice(bar),
  };
  const geometry = () => view!.geometry;
  const handlePermissionDecision = createPermissionDecision(parts);
  const { submitHookQuestionAnswer, handleQuestionAnswer } = createQuestionAnswers(parts);
  const handlers = createHostRequestEvents(bar, geometry, parts.queue, parts.undelivered, submitHookQuestionAnswer);
  const keys = createDecisionKeys(bar, handlePermissionDecision, handleQuestionAnswer);

  function selectQuestionRequest(request: QuestionRequest) {
    bar.setActiveQuestionKey(questionIdentity(request));
    bar.setOpenedSessionId(request.session_id);
    geometry().requestExpandedSizeSoon();
  }

  function selectQuestionRequestAndFocus(request: QuestionRequest, source: string) {
    selectQuestionRequest(request);
    view!.handleFocusTerminal(request.session_id, source);
  }

  return {
    attach(v: BarView) {
      view = v;
    },
    install: keys.install,
    handlers,
    questionContextSessions: parts.queue.questionContextSessions,
    decisionFresh: parts.freshness.decisionFresh,
    decisionArmed: parts.freshness.decisionArmed,
    decisionNotice: parts.freshness.decisionNotice,
    handlePermissionDecision,
    handleQuestionAnswer,
    setPanelChooser: keys.setPanelChooser,
    selectQuestionRequest,
    selectQuestionRequestAndFocus,
  };
}

export type Interactions = ReturnType<typeof createInteractions>;
