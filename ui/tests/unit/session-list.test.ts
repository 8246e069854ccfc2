import { describe, expect, test } from "vitest";
import { compareText, createSessionListReceiver, mergeSessionChanges, sessionOrder } from "../../src/sessionList";
import type { Session } from "../../src/types";

// A record with only what the order reads: the host's others are left out on purpose.
const S = (id: string, extra: Partial<Session> = {}): Session =>
  ({
    id,
    user: "u",
    title: "",
    agent: "Claude",
    terminal: "",
    status: "idle",
    lastEventAt: 0,
    lastEventSeq: 0,
    ...extra,
  }) as Session;
const ids = (list: readonly Session[]) => list.map((s) => s.id);

describe("session order as the host keeps it", () => {
  test.each([
    ["active before awaiting, whatever the time", S("a", { status: "awaiting", lastEventAt: 9000 }), S("b", { status: "active", lastEventAt: 1000 }), ["b", "a"]],
    ["idle and awaiting rank equal: later first", S("a", { status: "idle", lastEventAt: 1 }), S("b", { status: "awaiting", lastEventAt: 2 }), ["b", "a"]],
    ["a status differing only in case ranks with idle", S("a", { status: "Active" as Session["status"], lastEventAt: 1 }), S("b", { status: "idle", lastEventAt: 2 }), ["b", "a"]],
    ["archived last", S("a", { status: "archived", lastEventAt: 99999 }), S("b", { status: "idle", lastEventAt: 1 }), ["b", "a"]],
    ["greater sequence first", S("a", { lastEventSeq: 1 }), S("b", { lastEventSeq: 2 }), ["b", "a"]],
    ["agent by bytes: Claude, Codex, codex", S("a", { agent: "codex" }), S("b", { agent: "Codex" }), ["b", "a"]],
    ["a prefix first", S("a", { agent: "Claude" }), S("b", { agent: "Cl" }), ["b", "a"]],
    ["then the id", S("s2"), S("s1"), ["s1", "s2"]],
  ])("%s", (_what, x, y, order) => {
    expect(ids([x, y].sort(sessionOrder))).toEqual(order);
    expect(ids([y, x].sort(sessionOrder))).toEqual(order);
  });

  test("texts compare by code point, as UTF-8 bytes do, not by UTF-16 unit", () => {
    expect(compareText("\u{1F600}", "\uFFFD")).toBeGreaterThan(0); // "\uD83D..." < "\uFFFD" as UTF-16
    expect(compareText("\uE000", "\u{10000}")).toBeLessThan(0);
    expect(compareText("ab", "abc")).toBeLessThan(0);
    expect(compareText("same", "same")).toBe(0);
  });
});

describe("merging the host's changes", () => {
  const host = [S("a", { status: "active", lastEventAt: 50 }), S("b", { lastEventAt: 40 }), S("c", { lastEventAt: 30 })];

  test("a changed record moves to its place, a new one is inserted, a removed one goes, the rest stay the same objects", () => {
    const merged = mergeSessionChanges(host, {
      changed: [S("c", { lastEventAt: 45, reply: "r" }), S("d", { status: "archived", lastEventAt: 99 }), S("e", { status: "active", lastEventAt: 60 })],
      removed: ["b", "unknown"],
    });
    expect(ids(merged)).toEqual(["e", "a", "c", "d"]);
    expect(merged[2].reply).toBe("r");
    expect(merged[1]).toBe(host[0]);
    expect(ids(host)).toEqual(["a", "b", "c"]);
  });

  test("the merged list is the order the host would send", () => {
    let list: Session[] = [];
    const all = new Map<string, Session>();
    for (let step = 0; step < 200; step++) {
      const id = `s${(step * 7) % 13}`;
      const change =
        step % 5 === 0
          ? { removed: [id] }
          : { changed: [S(id, { status: (["active", "idle", "archived"] as const)[step % 3], lastEventAt: step % 17, lastEventSeq: step, agent: step % 2 ? "Codex" : "Claude" })] };
      list = mergeSessionChanges(list, change);
      if (change.removed) all.delete(id);
      else all.set(id, change.changed![0]);
      expect(ids(list)).toEqual(ids([...all.values()].sort(sessionOrder)));
    }
  });
});

describe("the page's receiver", () => {
  test("changes apply only on top of a whole list received through the event", () => {
    const receiver = createSessionListReceiver();
    const fromCommand = [S("a")];
    expect(receiver.accept(fromCommand, { changed: [S("b")], removed: ["a"] })).toBeNull();
    expect(receiver.accept(fromCommand, null)).toBeNull();
    const whole = [S("x"), S("y")];
    expect(receiver.accept(fromCommand, whole)).toBe(whole);
    expect(ids(receiver.accept(whole, { changed: [S("z", { status: "active" })], removed: ["x"] })!)).toEqual(["z", "y"]);
    expect(receiver.accept(whole, [])).toEqual([]);
  });
});
