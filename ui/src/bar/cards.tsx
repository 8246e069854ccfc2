// Session cards, tags, task and subagent blocks, the collapsed summaries and the empty detail.
// All agent text is bound as text nodes, never as markup.
import { createEffect, For, on, Show } from "solid-js";
import { ArchiveIcon, CloseIcon, JumpIcon } from "../icons";
import { PixelIcon } from "../PixelIcon";
import { END_REFUSED } from "./endGuard";
import { PRODUCT } from "../product";
import { sessionTerminalLabel } from "../settingValues";
import { type AttentionPulse, useAttentionPulse } from "../pulseSheet";
import type { InteractionAttention, Session, SubagentItem, TaskItem } from "../types";
import { plural } from "./questions";
import type { ConsentPreview } from "./barState";
import {
  isSessionFocusable,
  sessionActivitySummary,
  sessionDisplayText,
  sessionPixelState,
  sessionPromptText,
  sessionStatusKind,
  sessionStatusLabel,
  sessionTimeText,
  subagentStatusWord,
  subagentText,
  subagentView,
  tagClassToken,
  taskBox,
  taskLineText,
  taskView,
} from "./sessions";
import type { BarView } from "./view";

const LAUNCHER_HINT = "Start this CLI through a Mewlark launcher to enable jump-to-terminal";
const stop = (e: Event) => e.stopPropagation();

export function SessionAttentionIcon(props: { kind?: InteractionAttention; label?: string }) {
  const kind = () => props.kind ?? "question";
  const label = () =>
    props.label ?? (kind() === "question" ? "Question needs attention" : "Permission needs attention");
  const pulse = useAttentionPulse(0.08, kind);
  return (
    <span
      ref={pulse.setBadge}
      classList={{
        "tn-session-attention": true,
        [`tn-session-attention-${kind()}`]: true,
        "tn-pulse-by-host": pulse.byHost(),
      }}
      title={label()}
      aria-label={label()}
      role="img"
      style={{ transform: pulse.transform() }}
    >
      {kind() === "question" ? "?" : "!"}
      <PulseSprite pulse={pulse} />
    </span>
  );
}

// The box the host draws a badge's poses in: one frame square, centred on the badge.
function PulseSprite(props: { pulse: AttentionPulse }) {
  return (
    <span
      ref={props.pulse.setSprite}
      class="tn-pulse-sprite"
      aria-hidden="true"
      style={{ "--tn-pulse-frame": `${props.pulse.frameEdge()}px` }}
    />
  );
}

export function attentionLabel(agent: string, kind: InteractionAttention): string {
  return kind === "question" ? `${agent}'s question` : `${agent} needs permission`;
}

function SessionIcon(props: { session: Session; attention: InteractionAttention | null; agent?: string }) {
  return (
    <span class="tn-session-icon">
      <PixelIcon
        agent={props.agent ?? props.session.agent}
        sessionIcon
        state={sessionPixelState(props.session, props.attention)}
      />
      <Show when={props.attention}>
        {(kind) => <SessionAttentionIcon kind={kind()} label={attentionLabel(props.agent ?? props.session.agent, kind())} />}
      </Show>
    </span>
  );
}

export function SessionTags(props: { view: BarView; session: Session; attention: InteractionAttention | null }) {
  const kind = () => sessionStatusKind(props.session, props.attention);
  const time = () => sessionTimeText(props.session, props.view.bar.nowMs());
  // A tmux pane and a kitty window reached through kitty's remote control have tags of their
  // own. The terminal's name is left out where it names the same program: the host calls the
  // terminal of a shell in a tmux pane "tmux" (the emulator showing the pane runs elsewhere).
  const terminalLabel = () => {
    const label = sessionTerminalLabel(props.session);
    const own = [props.session.tmuxPane ? "tmux" : "", props.session.kittyWindowId ? "kitty" : ""];
    return own.includes(label.trim().toLowerCase()) ? "" : label;
  };
  return (
    <span class="tn-session-tags">
      <span class={`tn-tag tn-tag-status tn-tag-status-${tagClassToken(kind())}`}>
        {sessionStatusLabel(props.session, props.attention)}
      </span>
      <span class={`tn-tag tn-tag-${tagClassToken(props.session.agent ?? "")}`}>{props.session.agent}</span>
      <Show when={terminalLabel()}>
        <span class="tn-tag">{terminalLabel()}</span>
      </Show>
      <Show when={props.session.tmuxPane}>
        <span class="tn-tag tn-tag-tmux">tmux</span>
      </Show>
      <Show when={props.session.kittyWindowId}>
        <span class="tn-tag tn-tag-kitty">kitty</span>
      </Show>
      <Show
        when={props.session.status !== "archived"}
        fallback={
          <span class="tn-tag tn-tag-archive" aria-label="archived" role="img">
            <ArchiveIcon />
          </span>
        }
      >
        <Show when={time() !== ""}>
          <span class="tn-tag tn-tag-time">{time()}</span>
        </Show>
        <button
          type="button"
          class="tn-session-action tn-session-dismiss"
          title="End session"
          aria-label="End session"
          onClick={(e) => {
            e.stopPropagation();
            if (props.view.endGuard.allows(e)) void props.view.bar.handleDismissSession(props.session.id);
            else props.view.bar.setTerminalError(props.session.id, END_REFUSED);
          }}
        >
          <CloseIcon />
        </button>
      </Show>
    </span>
  );
}

/** Why the last jump to or end of this session's terminal did not happen. */
function TerminalError(props: { view: BarView; session: Session }) {
  const error = () => props.view.bar.terminalError(props.session.id);
  return (
    <Show when={error()}>
      <div class="tn-session-error" role="alert">
        {error()}
      </div>
    </Show>
  );
}

export function TasksBlock(props: { tasks: TaskItem[] }) {
  const view = () => taskView(props.tasks);
  return (
    <div class="tn-tasks" onClick={stop}>
      <div class="tn-tasks-head">
        <span class="tn-tasks-title">Tasks</span>
        <span class="tn-tasks-counts">
          ({view().counts.done} done, {view().counts.inProgress} in progress, {view().counts.open} open)
        </span>
      </div>
      <For each={view().visible}>
        {(task) => (
          <div class={`tn-task tn-task-${task.status}`}>
            <span class="tn-task-box">{taskBox(task)}</span>
            <span class="tn-task-text">{taskLineText(task)}</span>
          </div>
        )}
      </For>
      <Show when={view().hidden > 0}>
        <div class="tn-task-overflow">
          {`… +${view().hidden}${view().hiddenIncludesCompleted ? " completed" : ""}`}
        </div>
      </Show>
    </div>
  );
}

export function SubagentsBlock(props: { subagents: SubagentItem[] }) {
  const view = () => subagentView(props.subagents);
  const counts = () =>
    `(${view().total}${view().running > 0 ? ` · ${view().running} running` : ""}${
      view().failed > 0 ? ` · ${view().failed} failed` : ""
    })`;
  return (
    <div class="tn-subagents" onClick={stop}>
      <div class="tn-tasks-head">
        <span class="tn-tasks-title">Subagents</span>
        <span class="tn-tasks-counts">{counts()}</span>
      </div>
      <For each={view().visible}>
        {(sub) => (
          <div class={`tn-subagent tn-subagent-${tagClassToken(sub.status)}`}>
            <span class="tn-subagent-dot" />
            <span class="tn-subagent-text">{subagentText(sub)}</span>
            <span class="tn-subagent-status">{subagentStatusWord(sub)}</span>
          </div>
        )}
      </For>
      <Show when={view().hidden > 0}>
        <div class="tn-subagent-overflow">{`+${view().hidden} more`}</div>
      </Show>
    </div>
  );
}

function TitleLine(props: { user: string; text: string }) {
  return (
    <div class="tn-session-title">
      <span class="tn-session-user">{props.user}</span>
      <Show when={props.text.trim() !== ""}>
        <span class="tn-session-dot">·</span>
        <span class="tn-session-task">{props.text}</span>
      </Show>
    </div>
  );
}

export function ActiveSessionCard(props: { view: BarView; session: Session }) {
  const attention = () => props.view.bar.attentionForSession(props.session.id);
  const focusable = () => isSessionFocusable(props.session);
  return (
    <div
      classList={{
        "tn-session": true,
        "tn-session-active": true,
        "tn-clickable": focusable(),
        "tn-session-unfocusable": !focusable(),
        "tn-session-needs-attention": attention() !== null,
      }}
      data-session-id={props.session.id}
      title={focusable() ? "Click to jump to this terminal" : LAUNCHER_HINT}
      onClick={() => props.view.handleFocusTerminal(props.session.id, "active")}
    >
      <SessionIcon session={props.session} attention={attention()} />
      <div class="tn-session-text">
        <TitleLine user={props.session.user} text={sessionDisplayText(props.session)} />
        <Show when={props.session.youSay}>
          <div class="tn-session-snippet">{props.session.youSay}</div>
        </Show>
        <Show when={props.session.reply}>
          <div class="tn-session-snippet tn-session-reply">{props.session.reply}</div>
        </Show>
      </div>
      <span class="tn-jump-hint" aria-hidden="true">
        <JumpIcon />
      </span>
      <SessionTags view={props.view} session={props.session} attention={attention()} />
      <TerminalError view={props.view} session={props.session} />
      <Show when={(props.session.tasks ?? []).length > 0}>
        <TasksBlock tasks={props.session.tasks ?? []} />
      </Show>
      <Show when={(props.session.subagents ?? []).length > 0}>
        <SubagentsBlock subagents={props.session.subagents ?? []} />
      </Show>
    </div>
  );
}

/** The body of a summary card, shared with the question rows under the question panel. */
export function SummaryText(props: { session: Session; user: string; text: string }) {
  const reply = () => (props.session.reply ?? "").trim();
  const activity = () => sessionActivitySummary(props.session);
  return (
    <div class="tn-session-text">
      <TitleLine user={props.user} text={props.text} />
      <Show when={(props.session.youSay ?? "").trim() !== ""}>
        <div class="tn-session-snippet">{props.session.youSay}</div>
      </Show>
      <Show when={reply() !== ""}>
        <div class="tn-session-snippet tn-session-reply">{props.session.reply}</div>
      </Show>
      <Show when={reply() === "" && activity() !== "" && activity() !== props.text}>
        <div class="tn-session-snippet tn-session-activity">{activity()}</div>
      </Show>
    </div>
  );
}

export function SessionSummaryCard(props: { view: BarView; session: Session; source?: string }) {
  const bar = props.view.bar;
  const attention = () => bar.attentionForSession(props.session.id);
  const focusable = () => isSessionFocusable(props.session);
  const interactive = () => focusable() || attention() === "question";
  const question = () => bar.questionForSession(props.session.id);
  const displayText = () => sessionDisplayText(props.session, question()?.question ?? "");
  const title = () =>
    attention() === "question"
      ? "Click to view this question"
      : focusable()
        ? "Click to jump to this terminal"
        : LAUNCHER_HINT;
  return (
    <div
      classList={{
        "tn-session": true,
        "tn-session-summary": true,
        "tn-clickable": interactive(),
        "tn-session-unfocusable": !interactive(),
        "tn-session-needs-attention": attention() !== null,
      }}
      data-session-id={props.session.id}
      title={title()}
      onClick={() => {
        bar.setOpenedSessionId(props.session.id);
        props.view.handleFocusTerminal(props.session.id, props.source ?? "compact");
      }}
    >
      <SessionIcon session={props.session} attention={attention()} />
      <SummaryText session={props.session} user={props.session.user} text={displayText()} />
      <SessionTags view={props.view} session={props.session} attention={attention()} />
      <TerminalError view={props.view} session={props.session} />
    </div>
  );
}

/** Flips between the first four sessions and all of them; its click stays off the cards. */
export function ShowAllButton(props: { view: BarView; label: string }) {
  return (
    <button
      type="button"
      class="tn-show-all"
      onClick={(e) => {
        e.stopPropagation();
        props.view.toggleShowAllSessions();
      }}
    >
      {props.view.bar.showAllSessions() ? "Show fewer sessions" : props.label}
    </button>
  );
}

export function SessionList(props: { view: BarView }) {
  const bar = props.view.bar;
  const rest = () => bar.visibleSessions().slice(1);
  return (
    <div class="tn-sessions">
      <Show when={bar.openedSession()}>{(s) => <ActiveSessionCard view={props.view} session={s()} />}</Show>
      <For each={rest()}>{(s) => <SessionSummaryCard view={props.view} session={s} />}</For>
      <Show when={bar.hiddenSessionCount() > 0}>
        <ShowAllButton view={props.view} label={`Show all ${bar.sessionCount()} sessions`} />
      </Show>
    </div>
  );
}

function IdleAlertBadge(props: { kind: InteractionAttention; label: string; count: number }) {
  const pulse = useAttentionPulse(0.06, () => `${props.kind} ${props.count}`);
  return (
    <span
      ref={pulse.setBadge}
      classList={{ "tn-idle-alert": true, [`tn-idle-alert-${props.kind}`]: true, "tn-pulse-by-host": pulse.byHost() }}
      title={props.label}
      aria-label={props.label}
      style={{ transform: pulse.transform() }}
    >
      <span class="tn-idle-alert-mark">{props.kind === "question" ? "?" : "!"}</span>
      <span class="tn-idle-alert-count">{props.count}</span>
      <PulseSprite pulse={pulse} />
    </span>
  );
}

export function IdleSummary(props: { view: BarView }) {
  const bar = props.view.bar;
  const pending = () => bar.pendingCount() + bar.questionCount() > 0;
  const count = () => bar.pendingCount() + bar.questionCount();
  const kind = (): InteractionAttention => (bar.questionCount() > 0 ? "question" : "permission");
  const lead = () => bar.sessions()[0];
  const title = () => {
    const text = bar.attentionText().trim();
    if (kind() === "question" && pending() && text !== "") return text;
    const prompt = bar.latestPromptSession();
    const promptText = prompt ? sessionPromptText(prompt) : "";
    if (promptText !== "") return promptText;
    return pending() ? "needs attention" : "";
  };
  const badgeLabel = () =>
    `${count()} ${plural(count(), kind() === "question" ? "question" : "interaction")} need attention`;
  const undelivered = () => bar.undeliveredAnswer();
  return (
    <div classList={{ "tn-idle": true, "tn-idle-pending": pending() }}>
      <PixelIcon
        agent={lead()?.agent ?? PRODUCT.displayName}
        showCompanion={false}
        state={lead() ? sessionPixelState(lead()!, pending() ? kind() : null) : "std"}
      />
      <Show
        when={undelivered()}
        fallback={
          <Show when={title() !== ""}>
            <span class="tn-idle-title">{title()}</span>
          </Show>
        }
      >
        <span class="tn-idle-title tn-answer-undelivered" role="status" title={undelivered()!}>
          Not delivered
        </span>
      </Show>
      <Show when={lead()}>
        <span class="tn-idle-agent">{lead()!.agent}</span>
      </Show>
      <Show when={count() > 0}>
        <IdleAlertBadge kind={kind()} label={badgeLabel()} count={count()} />
      </Show>
      <span class="tn-idle-count" aria-label={`${bar.sessionCount()} ${plural(bar.sessionCount(), "session")}`}>
        {bar.sessionCount()}
        <span class="tn-idle-count-word"> session</span>
      </span>
    </div>
  );
}

export function EmptyIdleSummary(props: { view: BarView }) {
  const bar = props.view.bar;
  return (
    <div class="tn-idle tn-idle-empty">
      <PixelIcon agent={PRODUCT.displayName} showCompanion={false} state="std" />
      <span class="tn-idle-text">
        <span class="tn-idle-title">{bar.connected() ? "Listening" : "Not connected"}</span>
        <span class="tn-idle-hint">
          <Show when={bar.listening()} fallback="hover for setup">
            {(agent) => (
              <Show when={agent().command} fallback={<>use the agent in {agent().name}</>}>
                {(command) => (
                  <>
                    run <code>{command()}</code> in a terminal
                  </>
                )}
              </Show>
            )}
          </Show>
        </span>
      </span>
    </div>
  );
}

/** What registering writes, exactly as the host worked it out; while it is asked for, nothing. */
function ConsentPreviewText(props: { preview: ConsentPreview | null }) {
  return (
    <Show when={props.preview} fallback={<pre class="tn-consent-preview" aria-busy="true" />}>
      {(preview) => {
        const shown = preview();
        return "text" in shown ? (
          <pre class="tn-consent-preview">{shown.text}</pre>
        ) : (
          <div class="tn-consent-error tn-consent-preview-error">{`Cannot show what would be written: ${shown.error}`}</div>
        );
      }}
    </Show>
  );
}

function ConsentDialog(props: { view: BarView }) {
  const bar = props.view.bar;
  // Asked for each time the dialog comes into view (the file may have changed meanwhile), never
  // while the bar is collapsed.
  createEffect(on(bar.expanded, (open) => open && void bar.loadConsentPreview()));
  return (
    <div class="tn-consent">
      <div class="tn-consent-title">Connect Claude Code</div>
      <p class="tn-consent-text">
        Needs to add hook entries to Claude Code's settings file so it can monitor your sessions and forward permission
        requests to this floating bar.
      </p>
      <div class="tn-consent-label">File</div>
      <code class="tn-consent-path">~/.claude/settings.json</code>
      <div class="tn-consent-label">Will append</div>
      <ConsentPreviewText preview={bar.consentPreview()} />
      <p class="tn-consent-note">Decline keeps your settings.json unchanged. Existing hooks are preserved on uninstall.</p>
      <Show when={bar.registerError() !== null}>
        <div class="tn-consent-error">{`Registration failed: ${bar.registerError()}`}</div>
      </Show>
      <div class="tn-consent-actions">
        <button type="button" class="tn-btn tn-btn-secondary" onClick={() => bar.declineConsent()}>
          Not now
        </button>
        <button type="button" class="tn-btn tn-btn-primary" onClick={() => void bar.connectClaudeCode()}>
          Connect
        </button>
      </div>
    </div>
  );
}

export function EmptyDetail(props: { view: BarView }) {
  const bar = props.view.bar;
  return (
    <Show
      when={bar.connected() || bar.consentDismissed()}
      fallback={<ConsentDialog view={props.view} />}
    >
      <div class="tn-empty-detail">
        <Show
          when={bar.listening()}
          fallback={
            <>
              <div class="tn-empty-title">Not connected to Claude Code</div>
              <p class="tn-empty-hint">
                Not registered as a Claude Code hook. Until it is, sessions running in your terminals won't appear here.
              </p>
              <button type="button" class="tn-btn tn-btn-primary" onClick={() => bar.reopenConsent()}>
                Connect Claude Code
              </button>
            </>
          }
        >
          {(agent) => (
            <>
              <div class="tn-empty-title">Listening for hook events</div>
              <p class="tn-empty-hint">
                <Show when={agent().command} fallback={<>Use the agent in {agent().name}.</>}>
                  {(command) => (
                    <>
                      Run <code>{command()}</code> in any terminal.
                    </>
                  )}
                </Show>{" "}
                The next time {agent().name} triggers a hook, the session will appear here.
              </p>
            </>
          )}
        </Show>
      </div>
    </Show>
  );
}
