// The session list as the host sends it on "mewlark:sessions": the whole list (an array, in the
// host's order) when a page starts listening or its window is shown again, and after that only the
// records that changed, each with its position in the host's list, and the ids that went away. The
// host alone orders the list; the page puts each record where the host says.
import type { Session, SessionListChanges } from "./types";

/** The list with the removed records gone and each changed record at its position in the host's list; records that did not
 *  change stay the same objects, in the order they had. A member missing from the changes counts as empty; a changed record
 *  without a position goes to the end. */
export function mergeSessionChanges(current: readonly Session[], changes: Partial<SessionListChanges>): Session[] {
  const changed = Array.isArray(changes.changed) ? changes.changed : [];
  const positions = Array.isArray(changes.positions) ? changes.positions : [];
  const isRecord = (s: Session | null | undefined): s is Session => !!s && typeof s.id === "string";
  const leaving = new Set<string>(Array.isArray(changes.removed) ? changes.removed : []);
  for (const s of changed) if (isRecord(s)) leaving.add(s.id);
  const next = current.filter((s) => !leaving.has(s.id));
  // In the order the host gives them (their positions ascending), each lands where the host's list has it.
  changed.forEach((s, i) => {
    if (!isRecord(s)) return;
    const at = positions[i];
    next.splice(typeof at === "number" ? at : next.length, 0, s);
  });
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
