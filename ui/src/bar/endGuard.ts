// End on a card that slid under a pointer at rest. When a card ends (or the list changes above
// it), the cards below move up and one of their End buttons can come to lie where the pointer
// rests: a second click, meant for what was there a moment ago, would end another agent's
// terminal. An End button takes a click only once the pointer has moved since the button came to
// where it is, or once it has stayed there for the arm delay. Until then it does not light up
// under the pointer, and a click on it says why it did nothing.
import { createEffect, onCleanup } from "solid-js";

/** How long a newly shown request ignores decisions: longer than a double click. */
export const DECISION_REARM_MS = 600;
/** An End button that came to lie under the pointer waits as long. */
export const END_REARM_MS = DECISION_REARM_MS;

/** What the card says when its End took no click because the card had just moved there. */
export const END_REFUSED = "Not ended: this card had just moved under the pointer. Click End again to end this session.";

const END_SELECTOR = ".tn-session-dismiss";
const UNARMED = "data-unarmed";

interface Place {
  x: number;
  y: number;
  /** When the button came to this place (performance.now()), and in which order of events. */
  since: number;
  order: number;
}

export function createEndGuard(root: () => HTMLElement | undefined, shown: () => boolean) {
  // Keyed by the card's session and position in the list, not by element: the cards are drawn
  // anew with each session list, in the same place.
  const places = new Map<string, Place>();
  // Events are ordered by a count, not by the clock: a move and a slide can share a millisecond.
  let events = 0;
  let lastMove = 0;
  let lastPointer: { x: number; y: number } | null = null;
  let wakeTimer: number | undefined;
  let observer: MutationObserver | undefined;

  function buttons(): Array<[string, HTMLElement]> {
    const container = root();
    if (!container) return [];
    const seen = new Map<string, number>();
    return [...container.querySelectorAll<HTMLElement>(END_SELECTOR)].map((button) => {
      const id = button.closest<HTMLElement>("[data-session-id]")?.dataset.sessionId ?? "";
      const n = seen.get(id) ?? 0;
      seen.set(id, n + 1);
      return [`${id}#${n}`, button];
    });
  }

  const armed = (place: Place, now: number) => place.order < lastMove || now - place.since >= END_REARM_MS;

  /** Notes where every End button is now, and marks the ones that may not take a click yet. */
  function sample(now = performance.now()) {
    const present = new Set<string>();
    let nextWake = Infinity;
    for (const [key, button] of buttons()) {
      present.add(key);
      const r = button.getBoundingClientRect();
      let place = places.get(key);
      if (!place || place.x !== r.left || place.y !== r.top) {
        place = { x: r.left, y: r.top, since: now, order: ++events };
        places.set(key, place);
      }
      const ready = armed(place, now);
      if (ready) button.removeAttribute(UNARMED);
      else {
        button.setAttribute(UNARMED, "");
        nextWake = Math.min(nextWake, place.since + END_REARM_MS);
      }
    }
    for (const key of [...places.keys()]) if (!present.has(key)) places.delete(key);
    window.clearTimeout(wakeTimer);
    wakeTimer = nextWake === Infinity ? undefined : window.setTimeout(() => sample(), Math.max(0, nextWake - now));
  }

  // A pointer event at a new place on the screen is the pointer moving (the engine also sends
  // moves where the pointer stayed, when the page changed under it: those do not count).
  function onPointer(e: PointerEvent) {
    if (lastPointer && lastPointer.x === e.screenX && lastPointer.y === e.screenY) return;
    lastPointer = { x: e.screenX, y: e.screenY };
    if (!observer) return;
    sample();  // moves of the cards before this one are the user's to see
    lastMove = ++events;
    for (const [, button] of buttons()) button.removeAttribute(UNARMED);
  }
  const onLayout = () => {
    if (observer) sample();
  };

  function start() {
    const container = root();
    if (!container || observer) return;
    observer = new MutationObserver(() => sample());
    observer.observe(container, { childList: true, subtree: true, characterData: true, attributeFilter: ["class"] });
    sample();
  }
  function stop() {
    observer?.disconnect();
    observer = undefined;
    places.clear();
    window.clearTimeout(wakeTimer);
    wakeTimer = undefined;
  }

  /** Whether this click on an End button may end its session. A click from the keyboard (no
   * pointer) goes to the button that has the focus, wherever it is. */
  function allows(e: MouseEvent): boolean {
    if (e.detail === 0 || !observer) return true;
    const now = performance.now();
    sample(now);
    const key = buttons().find(([, button]) => button === e.currentTarget)?.[0];
    const place = key === undefined ? undefined : places.get(key);
    return !place || armed(place, now);
  }

  function install() {
    window.addEventListener("pointermove", onPointer, true);
    window.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("resize", onLayout);
    document.addEventListener("transitionend", onLayout);
    // Only an open bar shows cards: a collapsed one is not watched at all.
    createEffect(() => (shown() ? start() : stop()));
    onCleanup(() => {
      stop();
      window.removeEventListener("pointermove", onPointer, true);
      window.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("resize", onLayout);
      document.removeEventListener("transitionend", onLayout);
    });
  }

  return { install, allows };
}

export type EndGuard = ReturnType<typeof createEndGuard>;
