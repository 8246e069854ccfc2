import { describe, expect, test } from "vitest";
import {
  latestPromptSessionFromSnapshot,
  listeningAgent,
  NO_OTHER_HOOKS,
  relativeTime,
  sessionPixelState,
  sessionStatusLabel,
  subagentText,
  subagentView,
  tagClassToken,
  taskView,
} from "../../src/bar/sessions";
import { estimatedSessionBarHeight, expandedBarHeight, heightCap, questionBarHeight, rowHeights } from "../../src/bar/heightRules";
import {
  answerSourcesFor,
  clearPendingQuestion,
  diffLineClass,
  firstFreeformAnswer,
  mergePendingQuestionRequest,
  questionIdentity,
} from "../../src/bar/questions";
import { translucentAccent } from "../../src/bar/store";
import type { QuestionRequest, Session, SubagentItem, TaskItem } from "../../src/types";

// A record with only what these helpers read: the host's others are left out on purpose.
const S = (extra: Partial<Session>): Session =>
  ({
    id: "s",
    user: "u",
    title: "",
    agent: "Claude",
    terminal: "",
    status: "idle",
    ...extra,
  }) as Session;

describe("session helpers", () => {
  test.each([
    [29, "now"],
    [30, "30s"],
    [59 * 60, "59m"],
    [23 * 3600, "23h"],
    [25 * 3600, "1d"],
    [-60, "now"],
  ])("relativeTime of %i s is %s", (age, text) => {
    const now = 1_800_000_000_000;
    expect(relativeTime(now - age * 1000, now)).toBe(text);
  });

  test.each([
    ["Claude", "claude"],
    ["My Agent!!v2", "my-agent-v2"],
    ["--in_progress--", "in_progress"],
    ["⚡", "unknown"],
    ["", "unknown"],
  ])("tagClassToken(%j) is %j", (text, token) => {
    expect(tagClassToken(text)).toBe(token);
  });

  test("compacting and status labels", () => {
    const compacting = S({ status: "active", reply: "Compact running..." });
    expect(sessionPixelState(compacting, null)).toBe("wait");
    expect(sessionStatusLabel(compacting, null)).toBe("壓縮中");
    expect(sessionStatusLabel({ ...compacting, status: "idle" }, null)).toBe("閒置");
    expect(sessionStatusLabel(S({ status: "awaiting" }), null)).toBe("等待");
    expect(sessionStatusLabel(S({ status: "weird" as Session["status"] }), null)).toBe("閒置");
    expect(sessionPixelState(S({ status: "active" }), "question")).toBe("alert");
    expect(sessionStatusLabel(S({ status: "active" }), "permission")).toBe("授權");
  });

  test("latest prompt: later event wins, the later one in the list on a tie", () => {
    const list = [S({ id: "a", title: "x", lastEventAt: 5 }), S({ id: "b", title: "y", lastEventAt: 5 }), S({ id: "c" })];
    expect(latestPromptSessionFromSnapshot(list)?.id).toBe("b");
    expect(latestPromptSessionFromSnapshot([S({ id: "c" })])).toBeNull();
  });

  test("task block: unfinished first, four shown, overflow line data", () => {
    const t = (status: string, content = status): TaskItem => ({ content, status });
    const mixed = taskView([t("completed", "d1"), t("pending", "o1"), t("completed", "d2"), t("pending", "o2"), t("pending", "o3"), t("pending", "o4")]);
    expect(mixed.visible.map((x) => x.content)).toEqual(["o1", "o2", "o3", "o4"]);
    expect([mixed.hidden, mixed.hiddenIncludesCompleted]).toEqual([2, true]);
    expect(mixed.counts).toEqual({ done: 2, inProgress: 0, open: 4 });
    const open = taskView([1, 2, 3, 4, 5].map((i) => t("pending", `o${i}`)));
    expect([open.hidden, open.hiddenIncludesCompleted]).toEqual([1, false]);
  });

  test("subagent block: running first, completed newest first, eight shown", () => {
    const sub = (id: string, status: string, lastEventAt = 0): SubagentItem => ({ id, title: id, status, lastEventAt });
    const list = [
      ...Array.from({ length: 8 }, (_, i) => sub(`d${i}`, "completed", i)),
      sub("r1", "in_progress"),
      sub("r2", "in_progress"),
    ];
    const view = subagentView(list);
    expect(view.visible.map((s) => s.id)).toEqual(["r1", "r2", "d7", "d6", "d5", "d4", "d3", "d2"]);
    expect([view.total, view.running, view.hidden]).toEqual([10, 2, 2]);
    expect(subagentText({ id: "x", title: "Explore repo", kind: "Explore", status: "completed", lastEventAt: 0 })).toBe("Explore repo");
    expect(subagentText({ id: "x", title: "Scan", kind: "Explore", status: "completed", lastEventAt: 0 })).toBe("Scan · Explore");
  });

  test("accent alpha", () => {
    expect(translucentAccent("rgba(0, 120, 212, 1)")).toBe("rgba(0, 120, 212, 0.18)");
    expect(translucentAccent("#0078d4")).toBe("#0078d4");
  });
});

describe("bar heights", () => {
  test("three sessions at card height 72: 232, native 244", () => {
    const rows = rowHeights(72);
    expect(rows).toEqual({ active: 72, summary: 64 });
    expect(estimatedSessionBarHeight(rows, 3, false)).toBe(232);
    const h = expandedBarHeight({
      cap: heightCap(420), rows, questionShown: false, questionRowCount: 0, questionToggle: false,
      permissionPending: false, sessionCount: 3, visibleCards: 3, showAllButton: false, measuredDetailHeight: 0,
    });
    expect(h).toBe(232);
  });

  test("card height 160 caps the summary row at 96; unreadable gives 68", () => {
    expect(rowHeights(160)).toEqual({ active: 160, summary: 96 });
    expect(rowHeights(0)).toEqual({ active: 68, summary: 64 });
  });

  test("panels: question capped, permission 300 and empty 246 uncapped", () => {
    const base = {
      cap: 140, rows: rowHeights(72), questionShown: false, questionRowCount: 0, questionToggle: false,
      permissionPending: false, sessionCount: 3, visibleCards: 3, showAllButton: false, measuredDetailHeight: 0,
    };
    expect(expandedBarHeight(base)).toBe(140);
    expect(expandedBarHeight({ ...base, permissionPending: true })).toBe(300);
    expect(expandedBarHeight({ ...base, sessionCount: 0 })).toBe(246);
    expect(expandedBarHeight({ ...base, questionShown: true })).toBe(140);
    expect(questionBarHeight(420, rowHeights(72), 4, true)).toBe(420);
    expect(questionBarHeight(1000, rowHeights(72), 4, true)).toBe(470);
    expect(heightCap(0)).toBe(420);
  });

  test("a measured question panel or consent grows the bar up to the cap, never below the usual height", () => {
    const base = {
      cap: 420, rows: rowHeights(72), questionShown: true, questionRowCount: 0, questionToggle: false,
      permissionPending: false, sessionCount: 1, visibleCards: 1, showAllButton: false, measuredDetailHeight: 0,
    };
    expect.soft(expandedBarHeight({ ...base, measuredDetailHeight: 200 })).toBe(300);
    expect.soft(expandedBarHeight({ ...base, measuredDetailHeight: 350 })).toBe(380);
    expect.soft(expandedBarHeight({ ...base, measuredDetailHeight: 600 })).toBe(420);
    expect.soft(questionBarHeight(1000, rowHeights(72), 1, false, 350)).toBe(380 + 74);
    const empty = { ...base, questionShown: false, sessionCount: 0 };
    expect.soft(expandedBarHeight({ ...empty, measuredDetailHeight: 0 })).toBe(246);
    expect.soft(expandedBarHeight({ ...empty, measuredDetailHeight: 330 })).toBe(360);
    expect.soft(expandedBarHeight({ ...empty, measuredDetailHeight: 600 })).toBe(420);
    expect.soft(expandedBarHeight({ ...empty, cap: 140, measuredDetailHeight: 600 })).toBe(246);
  });
});

describe("question helpers", () => {
  // Requests with only the members the panel reads, some of them partial on purpose.
  const Q = (extra: { [K in keyof QuestionRequest]?: unknown }): QuestionRequest =>
    ({
      request_id: "r1",
      session_id: "s1",
      agent: "Claude",
      answer_transport: "terminal",
      question: "Pick one",
      options: [{ label: "A" }, { label: "B" }],
      ...extra,
    }) as QuestionRequest;

  test("merge: same identity replaces in place unless a hook entry meets a terminal one", () => {
    const terminal = Q({});
    const hook = Q({ request_id: "r2", answer_transport: "hook" });
    expect(mergePendingQuestionRequest([terminal], hook)).toEqual([hook]);
    expect(mergePendingQuestionRequest([hook], Q({ request_id: "r3" }))).toEqual([hook]);
    expect(mergePendingQuestionRequest([terminal], Q({}))).toEqual([terminal]);
    const other = Q({ request_id: "r4", session_id: "s2" });
    expect(mergePendingQuestionRequest([terminal], other)).toEqual([terminal, other]);
    expect(questionIdentity(terminal)).toBe("s1\u0000Pick one");
  });

  test("clear by request id, or the first question of a session", () => {
    const a = Q({ request_id: "a" });
    const b = Q({ request_id: "b", question: "Other" });
    const c = Q({ request_id: "c", session_id: "s2" });
    expect(clearPendingQuestion([a, b, c], { session_id: "s1" })).toEqual([b, c]);
    expect(clearPendingQuestion([a, b, c], { request_id: "c" })).toEqual([a, b]);
    expect(clearPendingQuestion([a, b, c], {})).toEqual([a, b, c]);
  });

  test("answer sources and the first free-form answer", () => {
    const request = Q({
      questions: [
        { question: "Which?", multi_select: true, options: [{ label: "A" }, { label: "B" }] },
        { question: "Name?", options: [] },
      ],
    });
    const answers = { "0": ["A", "B", "mine"], "1": "" };
    expect(answerSourcesFor(request, answers)).toEqual({ "0": ["option", "option", "freeform"] });
    expect(firstFreeformAnswer(request, answers)).toBe("mine");
  });

  test.each([
    ["+++ b/file", "tn-diff-add"],
    ["--- a/file", "tn-diff-del"],
    ["@@ -1 +1 @@", "tn-diff-hunk"],
    ["$ npm test", "tn-diff-cmd"],
    ["$npm", "tn-diff-ctx"],
    ["  context", "tn-diff-ctx"],
  ])("diff line %j has class %s", (line, cls) => {
    expect(diffLineClass(line)).toBe(cls);
  });
});

describe("listeningAgent", () => {
  test("any agent's hooks connect the bar, Claude Code named first", () => {
    const cases: [boolean, Partial<typeof NO_OTHER_HOOKS>, ReturnType<typeof listeningAgent>][] = [
      [false, {}, null],
      [true, {}, { name: "Claude", command: "claude" }],
      [true, { codex: true, gemini: true }, { name: "Claude", command: "claude" }],
      [false, { codex: true }, { name: "Codex", command: "codex" }],
      [false, { gemini: true, cursor: true }, { name: "Gemini", command: "gemini" }],
      [false, { cursor: true }, { name: "Cursor" }],
    ];
    for (const [claude, hooks, expected] of cases)
      expect(listeningAgent(claude, { ...NO_OTHER_HOOKS, ...hooks })).toEqual(expected);
  });
});
