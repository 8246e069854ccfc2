// The permission panel, and the question panel (questionPanel.tsx) with the sessions under it.
import { For, Show } from "solid-js";
import { PixelIcon } from "../PixelIcon";
import type { QuestionRequest, Session } from "../types";
import { SessionAttentionIcon, SessionSummaryCard, SessionTags, ShowAllButton, SummaryText } from "./cards";
import { QUESTION_PREVIEW_LIMIT } from "./heightRules";
import { QuestionPanel } from "./questionPanel";
import { diffLineClass, questionRequestText } from "./questions";
import { DecisionNotice, HeaderTail, type PanelProps } from "./requestPanelParts";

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
