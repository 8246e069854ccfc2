// Pure helpers of the session list: which session leads, how a session's state reads.
import { AGENTS } from "../generated/agentKinds";
import type { InteractionAttention, PixelCatState, Session, SubagentItem, TaskItem } from "../types";

export const SESSION_PREVIEW_LIMIT = 4;

export function sessionPromptText(session: Session): string {
  const said = (session.youSay ?? "").trim();
  if (said !== "") return said;
  return (session.title ?? "").trim();
}

/** Among sessions with a prompt, the one with the latest event; later in the list on a tie. */
export function latestPromptSessionFromSnapshot(list: readonly Session[]): Session | null {
  let best: Session | null = null;
  for (const s of list) {
    if (sessionPromptText(s) === "") continue;
    if (!best || (s.lastEventAt ?? 0) >= (best.lastEventAt ?? 0)) best = s;
  }
  return best;
}

export function isSessionFocusable(session: Session): boolean {
  return (
    (Array.isArray(session.pidChain) && session.pidChain.length > 0) ||
    typeof session.wtPid === "number" ||
    typeof session.hostPid === "number" ||
    typeof session.consoleHwnd === "number" ||
    (typeof session.weztermPane === "string" && session.weztermPane !== "")
  );
}

export function isSessionCompacting(session: Session): boolean {
  if (session.status !== "active") return false;
  return [session.title, session.youSay, session.reply].some((raw) => {
    const v = (raw ?? "").trim().toLowerCase();
    return v === "/compact" || v.startsWith("/compact ") || v.includes("compact running");
  });
}

export function sessionPixelState(session: Session, attention: InteractionAttention | null): PixelCatState {
  if (attention) return "alert";
  if (isSessionCompacting(session)) return "wait";
  return session.status === "active" ? "edit" : "std";
}

export function sessionStatusKind(session: Session, attention: InteractionAttention | null): string {
  if (attention) return attention;
  if (isSessionCompacting(session)) return "compacting";
  return session.status || "idle";
}

const STATUS_LABELS: Record<string, string> = {
  question: "詢問",
  permission: "授權",
  compacting: "壓縮中",
  active: "執行中",
  awaiting: "等待",
  archived: "已收合",
};

export function sessionStatusLabel(session: Session, attention: InteractionAttention | null): string {
  return STATUS_LABELS[sessionStatusKind(session, attention)] ?? "閒置";
}

function taskText(task: TaskItem): string {
  return task.activeForm && task.activeForm !== "" ? task.activeForm : task.content;
}

export function sessionActivitySummary(session: Session): string {
  const tasks = session.tasks ?? [];
  const task = tasks.find((t) => t.status === "in_progress") ?? tasks.find((t) => t.status !== "completed");
  if (task) return taskText(task);
  const subs = session.subagents ?? [];
  for (const [status, word] of [["in_progress", "Running"], ["failed", "Failed"], ["completed", "Done"]] as const) {
    const sub = subs.find((s) => s.status === status);
    if (sub) return `${word}: ${sub.title}`;
  }
  return "";
}

export function sessionDisplayText(session: Session, attentionText = ""): string {
  const attention = attentionText.trim();
  if (attention !== "") return attention;
  const prompt = sessionPromptText(session);
  if (prompt !== "") return prompt;
  const activity = sessionActivitySummary(session);
  if (activity !== "") return activity;
  return `${session.agent} session`;
}

export function relativeTime(epochMs: number | undefined, nowMs: number): string {
  if (!epochMs) return "";
  const seconds = Math.max(0, Math.floor((nowMs - epochMs) / 1000));
  if (seconds < 30) return "now";
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

export function tagClassToken(text: string): string {
  const token = text
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return token === "" ? "unknown" : token;
}

export function sessionTimeText(session: Session, nowMs: number): string {
  if (session.lastEventAt) return relativeTime(session.lastEventAt, nowMs);
  return session.timeAgo ?? "";
}

// Task and subagent blocks.

export const TASK_PREVIEW_LIMIT = 4;
export const SUBAGENT_PREVIEW_LIMIT = 8;

export interface TaskView {
  counts: { done: number; inProgress: number; open: number };
  visible: TaskItem[];
  hidden: number;
  hiddenIncludesCompleted: boolean;
}

export function taskView(tasks: readonly TaskItem[]): TaskView {
  const done = tasks.filter((t) => t.status === "completed");
  const notDone = tasks.filter((t) => t.status !== "completed");
  const ordered = [...notDone, ...done];
  const visible = ordered.slice(0, TASK_PREVIEW_LIMIT);
  const left = ordered.slice(TASK_PREVIEW_LIMIT);
  return {
    counts: {
      done: done.length,
      inProgress: tasks.filter((t) => t.status === "in_progress").length,
      open: tasks.filter((t) => t.status !== "completed" && t.status !== "in_progress").length,
    },
    visible,
    hidden: left.length,
    hiddenIncludesCompleted: left.some((t) => t.status === "completed"),
  };
}

export function taskBox(task: TaskItem): string {
  if (task.status === "completed") return "☑";
  if (task.status === "in_progress") return "▸";
  return "☐";
}

export function taskLineText(task: TaskItem): string {
  return task.status === "in_progress" ? taskText(task) : task.content;
}

export interface SubagentView {
  total: number;
  running: number;
  failed: number;
  visible: SubagentItem[];
  hidden: number;
}

export function subagentView(subagents: readonly SubagentItem[]): SubagentView {
  const completed = subagents
    .filter((s) => s.status === "completed")
    .sort((a, b) => (b.lastEventAt ?? 0) - (a.lastEventAt ?? 0));
  const ordered = [...subagents.filter((s) => s.status !== "completed"), ...completed];
  return {
    total: subagents.length,
    running: subagents.filter((s) => s.status !== "completed" && s.status !== "failed").length,
    failed: subagents.filter((s) => s.status === "failed").length,
    visible: ordered.slice(0, SUBAGENT_PREVIEW_LIMIT),
    hidden: Math.max(0, ordered.length - SUBAGENT_PREVIEW_LIMIT),
  };
}

export function subagentText(sub: SubagentItem): string {
  return sub.kind && !sub.title.includes(sub.kind) ? `${sub.title} · ${sub.kind}` : sub.title;
}

export function subagentStatusWord(sub: SubagentItem): string {
  if (sub.status === "completed") return "Done";
  if (sub.status === "failed") return "Failed";
  return "Running";
}

/** The agents whose hooks report to the bar, besides Claude Code's own registration. */
export interface OtherHooks {
  codex: boolean;
  gemini: boolean;
  cursor: boolean;
}

export const NO_OTHER_HOOKS: OtherHooks = { codex: false, gemini: false, cursor: false };

/**
 * The agent the idle bar tells the user to start, of those whose hooks are on (Claude Code first),
 * with the command that starts it in a terminal (none for Cursor, whose agent runs in the
 * editor); null while no integration is on: the bar is not connected to anything.
 */
export function listeningAgent(claudeRegistered: boolean, hooks: OtherHooks): { name: string; command?: string } | null {
  if (claudeRegistered) return { name: AGENTS.claude.display, command: "claude" };
  if (hooks.codex) return { name: AGENTS.codex.display, command: "codex" };
  if (hooks.gemini) return { name: AGENTS.gemini.display, command: "gemini" };
  if (hooks.cursor) return { name: AGENTS.cursor.display };
  return null;
}
