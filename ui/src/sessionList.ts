// The session list as the host sends it on "mewlark:sessions": the whole list (an array, in the
// host's order) when a page starts listening or its window is shown again, and after that only the
// records that changed and the ids that went away, which the page puts into its list itself, in
// the order the host keeps.
import type { Session, SessionListChanges } from "./types";

function statusRank(status: string): number {
  if (status === "active") return 0;
  if (status === "archived") return 2;
  return 1;
}

/** Texts compared as the host compares them: by their UTF-8 bytes, which is code point order. */
export function compareText(a: string, b: string): number {
  if (a === b) return 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    // UTF-16 units order as code points except where half of a pair (a code point above U+FFFF)
    // meets a unit from U+E000 up.
    const xPair = x >= 0xd800 && x <= 0xdfff;
    const yPair = y >= 0xd800 && y <= 0xdfff;
    if (xPair !== yPair) return xPair ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

/** The host's display order: active first, archived last, latest event first, greater sequence first, then agent and id. */
export function sessionOrder(a: Session, b: Session): number {
  return (
    statusRank(a.status) - statusRank(b.status) ||
    Math.sign((b.lastEventAt ?? 0) - (a.lastEventAt ?? 0)) ||
    Math.sign((b.lastEventSeq ?? 0) - (a.lastEventSeq ?? 0)) ||
    compareText(a.agent ?? "", b.agent ?? "") ||
    compareText(a.id, b.id)
  );
}

/** The list with the changed records in their places and the removed ones gone; records that did not change stay the same objects.
 *  A member missing from the changes counts as empty. */
export function mergeSessionChanges(current: readonly Session[], changes: Partial<SessionListChanges>): Session[] {
  const changed = new Map<string, Session>();
  for (const s of Array.isArray(changes.changed) ? changes.changed : []) {
    if (s && typeof s.id === "string") changed.set(s.id, s);
  }
  const removed = new Set(Array.isArray(changes.removed) ? changes.removed : []);
  const next = current.filter((s) => !removed.has(s.id) && !changed.has(s.id));
  for (const s of changed.values()) {
    let lo = 0;
    let hi = next.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sessionOrder(next[mid], s) < 0) lo = mid + 1;
      else hi = mid;
    }
    next.splice(lo, 0, s);
  }
  return next;
}

/**
 * Follows "mewlark:sessions" for one page. Changes apply only on top of a whole list that came
 * through the event: the host sends one as soon as the page listens, and changes that arrive
 * before it belong to what an earlier page held, so they are left for that whole list to cover.
 */
export function createSessionListReceiver() {
  let whole = false;
  return {
    /** The page's new list, or null when the payload gives nothing to apply. */
    accept(current: readonly Session[], payload: unknown): Session[] | null {
      if (Array.isArray(payload)) {
        whole = true;
        return payload as Session[];
      }
      if (!whole || payload === null || typeof payload !== "object") return null;
      return mergeSessionChanges(current, payload as SessionListChanges);
    },
  };
}
