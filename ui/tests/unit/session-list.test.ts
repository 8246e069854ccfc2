import { describe, expect, test } from "vitest";
import { createSessionListReceiver, mergeSessionChanges } from "../../src/sessionList";
import type { Session } from "../../src/types";

// A record with only what the tests read: the host's others are left out on purpose.
const S = (id: string, extra: Partial<Session> = {}): Session =>
  ({ id, user: "u", title: "", agent: "Claude", terminal: "", status: "idle", lastEventAt: 0, lastEventSeq: 0, ...extra }) as Session;
const ids = (list: readonly Session[]) => list.map((s) => s.id);

describe("merging the host's changes", () => {
  const host = [S("a", { status: "active" }), S("b"), S("c")];

  test("each changed record lands at its position, a new one is inserted, a removed one goes, the rest stay the same objects", () => {
    const merged = mergeSessionChanges(host, {
      changed: [S("e", { status: "active" }), S("c", { reply: "r" }), S("d", { status: "archived" })],
      positions: [0, 2, 3],
      removed: ["b", "unknown"],
    });
    expect(ids(merged)).toEqual(["e", "a", "c", "d"]);
    expect(merged[2].reply).toBe("r");
    expect(merged[1]).toBe(host[0]);
    expect(ids(host)).toEqual(["a", "b", "c"]);
  });

  test("the page keeps no order of its own: the host's positions decide, whatever the records say", () => {
    const merged = mergeSessionChanges(host, { changed: [S("c", { status: "archived", lastEventAt: -1 })], positions: [0], removed: [] });
    expect(ids(merged)).toEqual(["c", "a", "b"]);
  });

  test("a changed record without a position goes to the end; missing members count as empty", () => {
    expect(ids(mergeSessionChanges(host, { changed: [S("x"), S("y")], positions: [1] }))).toEqual(["a", "x", "b", "c", "y"]);
    expect(ids(mergeSessionChanges(host, { removed: ["a"] }))).toEqual(["b", "c"]);
  });

  test("applied in turn, the changes always give the host's list", () => {
    // A host that places its changed records anywhere (the records it did not change keep their
    // order among themselves, as the host's do): the page follows it.
    let rng = 7;
    const next = (n: number) => ((rng = (rng * 1103515245 + 12345) >>> 0) >>> 16) % n;
    let hostList: Session[] = [];
    let page: Session[] = [];
    for (let step = 0; step < 300; step++) {
      const removed = new Set<string>();
      const changed = new Map<string, Session>();
      for (let writes = next(4); writes >= 0; writes--) {
        const id = `s${next(12)}`;
        if (next(4) === 0) {
          removed.add(id);
          changed.delete(id);
        } else {
          changed.set(id, S(id, { lastEventSeq: step }));
          removed.delete(id);
        }
      }
      const list = hostList.filter((s) => !removed.has(s.id) && !changed.has(s.id));
      for (const s of changed.values()) list.splice(next(list.length + 1), 0, s);
      const placed = list.flatMap((s, i) => (changed.has(s.id) ? [{ s, i }] : []));
      const gone = hostList.filter((s) => removed.has(s.id)).map((s) => s.id);
      hostList = list;
      page = mergeSessionChanges(page, { changed: placed.map((p) => p.s), positions: placed.map((p) => p.i), removed: gone });
      expect(page).toEqual(hostList);
    }
  });
});

describe("the page's receiver", () => {
  test("changes apply only on top of a whole list received through the event", () => {
    const receiver = createSessionListReceiver();
    const fromCommand = [S("a")];
    expect(receiver.accept(fromCommand, { changed: [S("b")], positions: [0], removed: ["a"] })).toBeNull();
    expect(receiver.accept(fromCommand, null)).toBeNull();
    const whole = [S("x"), S("y")];
    expect(receiver.accept(fromCommand, whole)).toBe(whole);
    expect(ids(receiver.accept(whole, { changed: [S("z", { status: "active" })], positions: [0], removed: ["x"] })!)).toEqual(["z", "y"]);
    expect(receiver.accept(whole, [])).toEqual([]);
  });
});
