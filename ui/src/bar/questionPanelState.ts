// The question panel's answers while it is shown: the options chosen and the texts typed per
// question, what they add up to, and when they go out.
import { createEffect, createMemo, on, onCleanup } from "solid-js";
import { createStore, produce } from "solid-js/store";
import type { QuestionAnswerMap, QuestionRequest } from "../types";
import type { Interactions } from "./interactions";
import { normalizedQuestions, questionIdentity, questionKey, type NormalizedQuestion } from "./questions";
import type { BarView } from "./view";

interface AnswerState {
  selected: Record<string, string[]>;
  typed: Record<string, string>;
}

/** Per question: the typed text wins over a single choice, and joins a multiple choice. */
function mergeAnswers(questions: readonly NormalizedQuestion[], state: AnswerState): QuestionAnswerMap {
  const out: QuestionAnswerMap = {};
  for (const q of questions) {
    const key = questionKey(q);
    const typed = (state.typed[key] ?? "").trim();
    const selected = state.selected[key] ?? [];
    if (q.multi_select) {
      const values = typed !== "" ? [...selected, typed] : [...selected];
      if (values.length > 0) out[key] = values;
    } else if (typed !== "") {
      out[key] = typed;
    } else if (selected.length > 0) {
      out[key] = selected[0];
    }
  }
  return out;
}

function answersComplete(questions: readonly NormalizedQuestion[], answers: QuestionAnswerMap): boolean {
  return questions.every((q) => {
    const v = answers[questionKey(q)];
    return Array.isArray(v) ? v.length > 0 : typeof v === "string" && v !== "";
  });
}

export function createQuestionPanelState(props: { view: BarView; interactions: Interactions; request: QuestionRequest }) {
  const bar = props.view.bar;
  const questions = createMemo(() => normalizedQuestions(props.request));
  const [state, setState] = createStore<AnswerState>({ selected: {}, typed: {} });
  const fields: Record<string, HTMLInputElement | undefined> = {};
  // The answer state belongs to one question identity; a new identity starts afresh.
  createEffect(
    on(
      () => questionIdentity(props.request),
      () => {
        setState({ selected: {}, typed: {} });
        for (const k of Object.keys(fields)) delete fields[k];
      },
      { defer: true },
    ),
  );

  const sending = () => bar.submittingQuestionId() === props.request.request_id;
  const fresh = () => props.interactions.decisionFresh();
  // A deferred answer waits for the question's hook twin; until then the panel says so.
  const waiting = () => bar.queuedQuestionAnswers().get(questionIdentity(props.request)) ?? null;
  const more = () => bar.questionCount() - 1;
  const manualSubmit = () =>
    questions().length > 1 || questions().some((q) => q.multi_select || q.allow_freeform);
  const lastFreeformKey = () => {
    const withFreeform = questions().filter((q) => q.allow_freeform);
    return withFreeform.length > 0 ? questionKey(withFreeform[withFreeform.length - 1]) : null;
  };

  const typedText = (key: string) => (state.typed[key] ?? fields[key]?.value ?? "").trim();

  const mergedAnswers = () => mergeAnswers(questions(), state);
  const complete = () => answersComplete(questions(), mergedAnswers());

  function submit() {
    if (sending() || !complete()) return;
    const firstTyped = questions()
      .map((q) => typedText(questionKey(q)))
      .find((t) => t !== "");
    void props.interactions.handleQuestionAnswer(mergedAnswers(), -1, firstTyped);
  }

  function choose(qi: number, label: string, position: number) {
    if (sending() || !props.interactions.decisionArmed()) return;
    const q = questions()[qi];
    const key = questionKey(q);
    if (q.multi_select) {
      setState(
        produce((s) => {
          const cur = s.selected[key] ?? [];
          s.selected[key] = cur.includes(label) ? cur.filter((l) => l !== label) : [...cur, label];
        }),
      );
      return;
    }
    setState(
      produce((s) => {
        s.selected[key] = [label];
        delete s.typed[key];
      }),
    );
    if (fields[key]) fields[key]!.value = "";
    if (complete()) void props.interactions.handleQuestionAnswer(mergedAnswers(), position, undefined);
  }

  // Ctrl+1..9 chooses here, exactly as a click on the option does.
  onCleanup(props.interactions.setPanelChooser(choose));

  function dropSelection(key: string, multi: boolean) {
    if (!multi) setState(produce((s) => delete s.selected[key]));
  }

  function storeTyped(key: string, multi: boolean, value: string) {
    setState(
      produce((s) => {
        if (value.trim() === "") delete s.typed[key];
        else s.typed[key] = value;
      }),
    );
    dropSelection(key, multi);
  }

  const isSelected = (key: string, multi: boolean, label: string) => {
    if (!multi && (state.typed[key] ?? "").trim() !== "") return false;
    return (state.selected[key] ?? []).includes(label);
  };

  return {
    questions, fields, sending, fresh, waiting, more, manualSubmit, lastFreeformKey, complete, submit, choose,
    dropSelection, storeTyped, isSelected,
  };
}

export type QuestionPanelState = ReturnType<typeof createQuestionPanelState>;
