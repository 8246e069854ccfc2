// The question panel: its head, the questions with their options and free-text fields, and the
// Submit button where the answers do not go out on a click alone.
import { Index, Show } from "solid-js";
import { PixelIcon } from "../PixelIcon";
import type { QuestionRequest } from "../types";
import { SessionAttentionIcon } from "./cards";
import { createQuestionPanelState, type QuestionPanelState } from "./questionPanelState";
import { questionKey, questionRequestText, type NormalizedQuestion } from "./questions";
import { DecisionNotice, HeaderTail, type PanelProps } from "./requestPanelParts";

/** Sends the answers; off while they are incomplete or on their way. */
function SubmitButton(props: { panel: QuestionPanelState; class: string }) {
  return (
    <button
      type="button"
      class={props.class}
      disabled={props.panel.sending() || !props.panel.complete()}
      aria-disabled={props.panel.fresh()}
      onClick={props.panel.submit}
    >
      Submit
    </button>
  );
}

/** The free-text answer of one question: whatever the field holds is kept as it is typed. */
function FreeformInput(props: { panel: QuestionPanelState; questionKey: string; multi: boolean }) {
  const p = props.panel;
  const store = (value: string) => p.storeTyped(props.questionKey, props.multi, value);
  return (
    <input
      ref={(el) => (p.fields[props.questionKey] = el)}
      class="tn-question-freeform"
      type="text"
      placeholder="Other"
      aria-label="Other answer"
      disabled={p.sending()}
      onFocus={() => p.dropSelection(props.questionKey, props.multi)}
      onPointerDown={(e) => {
        e.stopPropagation();
        p.dropSelection(props.questionKey, props.multi);
      }}
      onClick={(e) => {
        e.stopPropagation();
        p.dropSelection(props.questionKey, props.multi);
      }}
      onInput={(e) => store(e.currentTarget.value)}
      onChange={(e) => store(e.currentTarget.value)}
      onCompositionEnd={(e) => store(e.currentTarget.value)}
      onKeyUp={(e) => {
        if (!e.isComposing) store(e.currentTarget.value);
      }}
      onBlur={(e) => store(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key !== "Enter" || e.isComposing) return;
        store(e.currentTarget.value);
        if (p.complete()) p.submit();
      }}
    />
  );
}

/** One question: its header, text and options, and its free-text field when it takes one. */
function QuestionItem(props: { panel: QuestionPanelState; question: NormalizedQuestion; index: number }) {
  const p = props.panel;
  const q = () => props.question;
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
                "tn-question-option-selected": p.isSelected(key(), q().multi_select, option().label),
              }}
              disabled={p.sending()}
              aria-disabled={p.fresh()}
              onClick={() => p.choose(props.index, option().label, oi)}
            >
              <span class="tn-question-option-label">{option().label}</span>
              <Show when={option().description}>
                <span class="tn-question-option-desc">{option().description}</span>
              </Show>
              <Show when={props.index === 0 && oi < 9}>
                <kbd>{`Ctrl+${oi + 1}`}</kbd>
              </Show>
            </button>
          )}
        </Index>
      </div>
      <Show when={q().allow_freeform}>
        <div class="tn-question-freeform-row">
          <FreeformInput panel={p} questionKey={key()} multi={q().multi_select} />
          <Show when={p.manualSubmit() && p.lastFreeformKey() === key()}>
            <SubmitButton panel={p} class="tn-btn tn-btn-primary tn-question-submit" />
          </Show>
        </div>
      </Show>
    </div>
  );
}

export function QuestionPanel(props: PanelProps & { request: QuestionRequest }) {
  const p = createQuestionPanelState(props);
  return (
    <div classList={{ "tn-question": true, "tn-request-fresh": p.fresh() }}>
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
        <HeaderTail more={p.more()} kind="question" fresh={p.fresh()} />
      </div>
      <DecisionNotice interactions={props.interactions} />
      <Show when={p.waiting()}>
        {(queued) => (
          <div class="tn-question-waiting" role="status">
            {`Answer "${Object.values(queued().answers).flat().join(", ")}" waiting: it is sent when ${props.request.agent} asks for it`}
          </div>
        )}
      </Show>
      <div class="tn-question-list">
        <Index each={p.questions()}>{(q, qi) => <QuestionItem panel={p} question={q()} index={qi} />}</Index>
      </div>
      <Show when={p.manualSubmit() && p.lastFreeformKey() === null}>
        <div class="tn-question-actions">
          <SubmitButton panel={p} class="tn-btn tn-btn-primary" />
        </div>
      </Show>
    </div>
  );
}
