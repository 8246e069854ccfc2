// Permission requests and questions: their queues, the host events that fill and empty them,
// and the routing of the user's decisions and answers back to the host.
import { batch, createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { errorText, invoke } from "../bridge";
import { settingEnabled } from "../settingValues";
import type {
  PermissionRequest,
  ProvidersUsage,
  QuestionAnswerMap,
  QuestionClearEvent,
  QuestionRequest,
  QueuedQuestionAnswer,
  Session,
  TimeoutPayload,
} from "../types";
import {
  answerSourcesFor,
  clearPendingQuestion,
  firstFreeformAnswer,
  hasAnyAnswer,
  mergePendingQuestionRequest,
  normalizedQuestions,
  questionIdentity,
  questionKey,
} from "./questions";
import type { Bar } from "./store";
import type { BarView } from "./view";
import { DECISION_REARM_MS } from "./endGuard";
import { followUsageProviders, visibleProviderKeysFor } from "./usage";

/** How long the bar says that a kept answer was not delivered. */
export const UNDELIVERED_NOTICE_MS = 15000;

/** What the panel says when a click or key came while its request was too new to decide. */
export const REFUSED_FRESH = "Not sent: this request just appeared. Click again to decide it.";

export function createInteractions(bar: Bar) {
  let view: BarView | undefined;
  /** Permission requests whose decision is on its way to the host. */
  const decidingPermission = new Set<string>();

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

  const sounds = bar.sounds;
  const geometry = () => view!.geometry;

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
    sounds.playEventSound("sound.task_error", "error");
  }
  function tellUndelivered(text: string) {
    bar.setUndeliveredAnswer(text);
    window.clearTimeout(undeliveredTimer);
    undeliveredTimer = window.setTimeout(() => bar.setUndeliveredAnswer(null), UNDELIVERED_NOTICE_MS);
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
    const next = bar.pendingQuestion().filter((q) => !predicate(q));
    batch(() => {
      bar.setPendingQuestion(next);
      syncActiveQuestionSelection(next);
    });
    return removed;
  }

  // Host events.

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
    const next = mergePendingQuestionRequest(bar.pendingQuestion(), request);
    batch(() => {
      bar.setPendingQuestion(next);
      syncActiveQuestionSelection(next);
    });
    const queued = bar.queuedQuestionAnswers().get(questionIdentity(request));
    if (request.answer_transport === "hook" && queued) {
      const current = bar.pendingQuestion().find((q) => q.request_id === request.request_id);
      if (current) void submitHookQuestionAnswer(current, queued);
    }
    sounds.playEventSound("sound.approval_needed", "questionAlert");
  }

  function onQuestionTimeout(payload: TimeoutPayload) {
    const removed = removeQuestions((q) => q.request_id === payload?.request_id);
    if (removed.length === 0) return;
    reportUndelivered(removed, "timed out");
    dropQueued(removed.map(questionIdentity));
    geometry().settleInteractionPanel(bar.pendingPermission(), bar.pendingQuestion());
  }

  function onQuestionClear(payload: QuestionClearEvent) {
    const before = bar.pendingQuestion();
    const next = clearPendingQuestion(before, payload ?? {});
    if (next.length === before.length) return;
    const gone = before.filter((q) => !next.includes(q));
    batch(() => {
      bar.setPendingQuestion(next);
      syncActiveQuestionSelection(next);
    });
    reportUndelivered(gone, "was closed");
    dropQueued(gone.map(questionIdentity));
    geometry().settleInteractionPanel(bar.pendingPermission(), next);
  }

  function onUsage(payload: ProvidersUsage) {
    if (!payload || typeof payload !== "object") return;
    bar.setProviders(payload);
    // Also while the bar is collapsed: the stored choice follows the providers that have data.
    followUsageProviders(bar.activeProvider(), visibleProviderKeysFor(payload, bar.settings()), bar.setActiveProvider);
  }

  // Permission decisions.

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

  // Question answers.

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
      view!.handleFocusTerminal(request.session_id, "question");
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

  function selectQuestionRequest(request: QuestionRequest) {
    bar.setActiveQuestionKey(questionIdentity(request));
    bar.setOpenedSessionId(request.session_id);
    geometry().requestExpandedSizeSoon();
  }

  function selectQuestionRequestAndFocus(request: QuestionRequest, source: string) {
    selectQuestionRequest(request);
    view!.handleFocusTerminal(request.session_id, source);
  }

  /** Ctrl+Y allows and Ctrl+N denies the request of the open permission panel. */
  function onPermissionKey(e: KeyboardEvent): boolean {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return false;
    const allow = e.code === "KeyY" || e.key.toLowerCase() === "y";
    if (!allow && !(e.code === "KeyN" || e.key.toLowerCase() === "n")) return false;
    // Only a panel the user can see: never an unseen request behind a collapsed bar or a question.
    if (!bar.expanded() || bar.activeQuestion() || !bar.firstPending()) return false;
    e.preventDefault();
    void handlePermissionDecision(allow);
    return true;
  }

  // The shown question panel's own choice (what a click on an option does), while it is shown.
  type Chooser = (questionIndex: number, label: string, position: number) => void;
  let chooseInPanel: Chooser | null = null;
  /** Called by the question panel while it is shown; returns what lets it go again. */
  function setPanelChooser(choose: Chooser): () => void {
    chooseInPanel = choose;
    return () => {
      if (chooseInPanel === choose) chooseInPanel = null;
    };
  }

  /** Ctrl+1..9 picks that option of the shown question's first single-select question, as a
   * click does: the answer goes out once every question has one. */
  function onKeyDown(e: KeyboardEvent) {
    if (onPermissionKey(e)) return;
    if (!settingEnabled(bar.settings(), "shortcuts.quick_answers")) return;
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    const request = bar.activeQuestion();
    if (!request) return;
    const m = /^Digit([1-9])$/.exec(e.code) ?? /^([1-9])$/.exec(e.key);
    if (!m) return;
    const n = Number(m[1]);
    const first = normalizedQuestions(request)[0];
    if (!first || first.multi_select || n > first.options.length) return;
    e.preventDefault();
    if (chooseInPanel) chooseInPanel(0, first.options[n - 1].label, n - 1);
    else if (normalizedQuestions(request).length === 1)
      void handleQuestionAnswer({ [questionKey(first)]: first.options[n - 1].label }, n - 1);
  }

  function install() {
    window.addEventListener("keydown", onKeyDown);
    onCleanup(() => window.removeEventListener("keydown", onKeyDown));
  }

  return {
    attach(v: BarView) {
      view = v;
    },
    install,
    handlers: { onPermissionRequest, onPermissionTimeout, onQuestionRequest, onQuestionTimeout, onQuestionClear, onUsage },
    questionContextSessions,
    decisionFresh,
    decisionArmed,
    decisionNotice,
    handlePermissionDecision,
    handleQuestionAnswer,
    setPanelChooser,
    selectQuestionRequest,
    selectQuestionRequestAndFocus,
  };
}

export type Interactions = ReturnType<typeof createInteractions>;
