// The permission panel and the question panel with the sessions under it.
import { createEffect, createMemo, For, Index, on, onCleanup, Show } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { PixelIcon } from "../PixelIcon";
import type { QuestionAnswerMap, QuestionRequest, Session } from "../types";
import { SessionAttentionIcon, SessionSummaryCard, SessionTags, ShowAllButton, SummaryText } from "./cards";
import { QUESTION_PREVIEW_LIMIT } from "./heightRules";
import type { Interactions } from "./interactions";
import { diffLineClass, normalizedQuestions, plural, questionIdentity, questionKey, questionRequestText } from "./questions";
import type { BarView } from "./view";

interface PanelProps {
  view: BarView;
  interactions: Interactions;
}

/** "New" while the shown request is too fresh to decide, "+n more" for the queued requests
 * behind it, and the jump hint. */
function HeaderTail(props: { more: number; kind: "permission" | "question"; fresh: boolean }) {
  return (
    <>
      <Show when={props.fresh}>
        <span class="tn-request-new" title="Just arrived: buttons wake up in a moment">
          New
        </span>
      </Show>
      <Show when={props.more > 0}>
        <span
          class={`tn-${props.kind}-queue`}
          title={`${props.more} more ${props.kind} ${plural(props.more, "request")} queued`}
        >
          {`+${props.more} more`}
        </span>
      </Show>
      <span class="tn-jump-hint" aria-hidden="true">
        ↗
      </span>
    </>
  );
}

/** Why the last click or key on the shown request decided nothing. */
function DecisionNotice(props: { interactions: Interactions }) {
  return (
    <Show when={props.interactions.decisionNotice()}>
      {(text) => (
        <span class="tn-decision-notice" role="status" title={text()}>
          {text()}
        </span>
      )}
    </Show>
  );
}

export function PermissionPanel(props: PanelProps) {
  const bar = props.view.bar;
  const request = () => bar.firstPending()!;
  const more = () => bar.pendingCount() - 1;
  const diffLines = () => (request().diff ? request().diff!.split("\n") : []);
  const fresh = () => props.interactions.decisionFresh();
  return (
    <div classList={{ "tn-permission": true, "tn-request-fresh": fresh() }}>
      <div
        class="tn-permission-header tn-clickable"
        title="Click to jump to the terminal running this agent"
        onClick={() => props.view.handleFocusTerminal(request().session_id)}
      >
        <SessionAttentionIcon kind="permission" label={`${request().agent}'s permission request`} />
        <span class={`tn-risk tn-risk-${request().risk}`}>{request().risk}</span>
        <span class="tn-permission-tool">{request().tool}</span>
        <span class="tn-permission-arrow">→</span>
        <span class="tn-permission-target" title={request().target}>
          {request().target}
        </span>
        <HeaderTail more={more()} kind="permission" fresh={fresh()} />
      </div>
      <Show when={diffLines().length > 0}>
        <div class="tn-permission-diff">
          <For each={diffLines()}>
            {(line) => <div class={`tn-diff-line ${diffLineClass(line)}`}>{line === "" ? " " : line}</div>}
          </For>
        </div>
      </Show>
      <DecisionNotice interactions={props.interactions} />
      <div class="tn-permission-actions">
        <button
          type="button"
          class="tn-btn tn-btn-secondary"
          aria-disabled={fresh()}
          onClick={() => void props.interactions.handlePermissionDecision(false, false, request().request_id)}
        >
          Deny<kbd>Ctrl+N</kbd>
        </button>
        <button
          type="button"
          class="tn-btn tn-btn-primary"
          aria-disabled={fresh()}
          onClick={() => void props.interactions.handlePermissionDecision(true, false, request().request_id)}
        >
          Allow<kbd>Ctrl+Y</kbd>
        </button>
        <span class="tn-spacer" />
        <button
          type="button"
          class="tn-btn tn-btn-warn"
          title={`Auto-allow every ${request().tool} call from now on (any session, persists across restarts)`}
          aria-disabled={fresh()}
          onClick={() => void props.interactions.handlePermissionDecision(true, true, request().request_id)}
        >
          {`⚡ Always allow ${request().tool}`}
        </button>
      </div>
    </div>
  );
}

interface AnswerState {
  selected: Record<string, string[]>;
  typed: Record<string, string>;
}

function QuestionPanel(props: PanelProps & { request: QuestionRequest }) {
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

  const mergedAnswers = (): QuestionAnswerMap => {
    const out: QuestionAnswerMap = {};
    for (const q of questions()) {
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
  };
  const complete = () => {
    const answers = mergedAnswers();
    return questions().every((q) => {
      const v = answers[questionKey(q)];
      return Array.isArray(v) ? v.length > 0 : typeof v === "string" && v !== "";
    });
  };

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

  return (
    <div classList={{ "tn-question": true, "tn-request-fresh": fresh() }}>
      <div
        class="tn-question-header tn-clickable"
        title="Click to jump to the terminal running this agent"
        onClick={() => props.view.handleFocusTerminal(props.request.session_id, "question")}
      >
        <PixelIcon agent={props.request.agent} state="alert" showCompanion={false} size={22} />
        <SessionAttentionIcon kind="question" label={`${props.request.agent}'s question`} />
        <span class="tn-question-heading">
          {questionRequestText(props.request) || `${props.request.agent}'s Question`}
        </span>
        <HeaderTail more={more()} kind="question" fresh={fresh()} />
      </div>
      <DecisionNotice interactions={props.interactions} />
      <Show when={waiting()}>
        {(queued) => (
          <div class="tn-question-waiting" role="status">
            {`Answer "${Object.values(queued().answers).flat().join(", ")}" waiting: it is sent when ${props.request.agent} asks for it`}
          </div>
        )}
      </Show>
      <div class="tn-question-list">
        <Index each={questions()}>
          {(q, qi) => {
            const key = () => questionKey(q());
            return (
              <div class="tn-question-item">
                <Show when={q().header}>
                  <div class="tn-question-small">{q().header}</div>
                </Show>
                <div class="tn-question-text">{q().question}</div>
                <div class="tn-question-options">
                  <Index each={q().options}>
                    {(option, oi) => (
                      <button
                        type="button"
                        classList={{
                          "tn-question-option": true,
                          "tn-question-option-selected": isSelected(key(), q().multi_select, option().label),
                        }}
                        disabled={sending()}
                        aria-disabled={fresh()}
                        onClick={() => choose(qi, option().label, oi)}
                      >
                        <span class="tn-question-option-label">{option().label}</span>
                        <Show when={option().description}>
                          <span class="tn-question-option-desc">{option().description}</span>
                        </Show>
                        <Show when={qi === 0 && oi < 9}>
                          <kbd>{`Ctrl+${oi + 1}`}</kbd>
                        </Show>
                      </button>
                    )}
                  </Index>
                </div>
                <Show when={q().allow_freeform}>
                  <div class="tn-question-freeform-row">
                    <input
                      ref={(el) => (fields[key()] = el)}
                      class="tn-question-freeform"
                      type="text"
                      placeholder="Other"
                      aria-label="Other answer"
                      disabled={sending()}
                      onFocus={() => dropSelection(key(), q().multi_select)}
                      onPointerDown={(e) => {
                        e.stopPropagation();
                        dropSelection(key(), q().multi_select);
                      }}
                      onClick={(e) => {
                        e.stopPropagation();
                        dropSelection(key(), q().multi_select);
                      }}
                      onInput={(e) => storeTyped(key(), q().multi_select, e.currentTarget.value)}
                      onChange={(e) => storeTyped(key(), q().multi_select, e.currentTarget.value)}
                      onCompositionEnd={(e) => storeTyped(key(), q().multi_select, e.currentTarget.value)}
                      onKeyUp={(e) => {
                        if (!e.isComposing) storeTyped(key(), q().multi_select, e.currentTarget.value);
                      }}
                      onBlur={(e) => storeTyped(key(), q().multi_select, e.currentTarget.value)}
                      onKeyDown={(e) => {
                        if (e.key !== "Enter" || e.isComposing) return;
                        storeTyped(key(), q().multi_select, e.currentTarget.value);
                        if (complete()) submit();
                      }}
                    />
                    <Show when={manualSubmit() && lastFreeformKey() === key()}>
                      <button
                        type="button"
                        class="tn-btn tn-btn-primary tn-question-submit"
                        disabled={sending() || !complete()}
                        aria-disabled={fresh()}
                        onClick={submit}
                      >
                        Submit
                      </button>
                    </Show>
                  </div>
                </Show>
              </div>
            );
          }}
        </Index>
      </div>
      <Show when={manualSubmit() && lastFreeformKey() === null}>
        <div class="tn-question-actions">
          <button
            type="button"
            class="tn-btn tn-btn-primary"
            disabled={sending() || !complete()}
            aria-disabled={fresh()}
            onClick={submit}
          >
            Submit
          </button>
        </div>
      </Show>
    </div>
  );
}

function QuestionPromptRow(props: PanelProps & { request: QuestionRequest; session: Session }) {
  const select = () => props.interactions.selectQuestionRequestAndFocus(props.request, "question-prompt-row");
  const text = () => questionRequestText(props.request);
  return (
    <div
      class="tn-question-prompt-row tn-session tn-session-summary tn-session-needs-attention tn-clickable"
      title="Click to switch to this terminal"
      role="button"
      tabIndex={0}
      data-session-id={props.session.id}
      onClick={select}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          select();
        }
      }}
    >
      <span class="tn-session-icon">
        <PixelIcon agent={props.request.agent} sessionIcon state="alert" />
        <SessionAttentionIcon kind="question" label={`${props.request.agent}'s question`} />
      </span>
      <SummaryText session={props.session} user={props.session.user || props.request.agent} text={text()} />
      <SessionTags view={props.view} session={props.session} attention="question" />
    </div>
  );
}

export function QuestionLayout(props: PanelProps) {
  const bar = props.view.bar;
  const others = () => props.interactions.questionContextSessions();
  const visible = () => (bar.showAllSessions() ? others() : others().slice(0, QUESTION_PREVIEW_LIMIT));
  return (
    <div class="tn-question-layout">
      {/* Not keyed: a hook twin replacing its terminal request keeps the panel and its answers. */}
      <Show when={bar.activeQuestion()}>{(request) => <QuestionPanel {...props} request={request()} />}</Show>
      <Show when={others().length > 0}>
        <div class="tn-question-context-sessions">
          <For each={visible()}>
            {(session) => (
              <Show
                when={bar.questionForSession(session.id)}
                fallback={<SessionSummaryCard view={props.view} session={session} source="question-context-session" />}
              >
                {(request) => <QuestionPromptRow {...props} request={request()} session={session} />}
              </Show>
            )}
          </For>
          <Show when={others().length > QUESTION_PREVIEW_LIMIT}>
            <ShowAllButton view={props.view} label={`Show all ${others().length} other sessions`} />
          </Show>
        </div>
      </Show>
    </div>
  );
}
