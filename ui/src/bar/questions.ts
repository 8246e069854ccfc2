// Pure helpers of the question panel: identities, merging, normalised questions, answer sources.
import type {
  AnswerSource,
  PermissionRequest,
  QuestionAnswerMap,
  QuestionAnswerSourceMap,
  QuestionClearEvent,
  QuestionOption,
  QuestionRequest,
} from "../types";

export interface NormalizedQuestion {
  index: number;
  header?: string;
  question: string;
  multi_select: boolean;
  allow_freeform: boolean;
  options: QuestionOption[];
}

export function normalizedQuestions(request: QuestionRequest): NormalizedQuestion[] {
  if (Array.isArray(request.questions) && request.questions.length > 0) {
    return request.questions.map((q, position) => ({
      index: typeof q.index === "number" ? q.index : position,
      header: q.header ?? undefined,
      question: q.question ?? "",
      multi_select: q.multi_select === true,
      allow_freeform: q.allow_freeform !== false,
      options: Array.isArray(q.options) ? q.options : [],
    }));
  }
  return [
    {
      index: 0,
      question: request.question ?? "",
      multi_select: false,
      allow_freeform: request.allow_freeform !== false,
      options: Array.isArray(request.options) ? request.options : [],
    },
  ];
}

export function questionKey(q: NormalizedQuestion): string {
  return String(q.index);
}

export function questionIdentity(request: QuestionRequest): string {
  const first = Array.isArray(request.questions) && request.questions.length > 0 ? request.questions[0].question : undefined;
  return `${request.session_id}\u0000${first ?? request.question ?? ""}`;
}

export function questionRequestText(request: QuestionRequest): string {
  const first = normalizedQuestions(request)[0]?.question?.trim() ?? "";
  if (first !== "") return first;
  return (request.question ?? "").trim();
}

export function mergePendingQuestionRequest(list: readonly QuestionRequest[], incoming: QuestionRequest): QuestionRequest[] {
  if (list.some((r) => r.request_id === incoming.request_id)) return [...list];
  const identity = questionIdentity(incoming);
  const at = list.findIndex((r) => questionIdentity(r) === identity);
  if (at < 0) return [...list, incoming];
  if (list[at].answer_transport === "hook" && incoming.answer_transport === "terminal") return [...list];
  const next = [...list];
  next[at] = incoming;
  return next;
}

export function clearPendingQuestion(list: readonly QuestionRequest[], clear: QuestionClearEvent): QuestionRequest[] {
  if (clear.request_id) return list.filter((r) => r.request_id !== clear.request_id);
  if (clear.session_id) {
    const at = list.findIndex((r) => r.session_id === clear.session_id);
    return at < 0 ? [...list] : [...list.slice(0, at), ...list.slice(at + 1)];
  }
  return [...list];
}

export function isOptionAnswer(question: NormalizedQuestion, value: string): boolean {
  return question.options.some((o) => o.label === value);
}

function answerFor(request: QuestionRequest, q: NormalizedQuestion, answers: QuestionAnswerMap) {
  return answers[questionKey(q)] ?? answers[q.question];
}

export function answerSourcesFor(request: QuestionRequest, answers: QuestionAnswerMap): QuestionAnswerSourceMap {
  const out: QuestionAnswerSourceMap = {};
  for (const q of normalizedQuestions(request)) {
    const value = answerFor(request, q, answers);
    if (Array.isArray(value)) {
      out[questionKey(q)] = value.map((v): AnswerSource => (isOptionAnswer(q, v) ? "option" : "freeform"));
    } else if (typeof value === "string" && value !== "") {
      out[questionKey(q)] = isOptionAnswer(q, value) ? "option" : "freeform";
    }
  }
  return out;
}

export function firstFreeformAnswer(request: QuestionRequest, answers: QuestionAnswerMap): string {
  for (const q of normalizedQuestions(request)) {
    const value = answerFor(request, q, answers);
    const values = Array.isArray(value) ? value : typeof value === "string" ? [value] : [];
    for (const v of values) if (v !== "" && !isOptionAnswer(q, v)) return v;
  }
  return "";
}

export function hasAnyAnswer(answers: QuestionAnswerMap): boolean {
  return Object.values(answers).some((v) => (Array.isArray(v) ? v.length > 0 : typeof v === "string" && v !== ""));
}

/** The session's question wins over its permission request. */
export function attentionFor(
  sessionId: string,
  questions: readonly QuestionRequest[],
  permissions: readonly PermissionRequest[],
): "question" | "permission" | null {
  if (questions.some((q) => q.session_id === sessionId)) return "question";
  if (permissions.some((p) => p.session_id === sessionId)) return "permission";
  return null;
}

// Permission panel.

export function diffLineClass(line: string): string {
  if (line.startsWith("+")) return "tn-diff-add";
  if (line.startsWith("-")) return "tn-diff-del";
  if (line.startsWith("@@")) return "tn-diff-hunk";
  if (line.startsWith("$ ")) return "tn-diff-cmd";
  return "tn-diff-ctx";
}

export function plural(n: number, word: string): string {
  return n === 1 ? word : `${word}s`;
}
