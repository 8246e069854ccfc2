import { createRoot, createSignal } from "solid-js";
import { describe, expect, test } from "vitest";
import { DECISION_REARM_MS } from "../../src/bar/endGuard";
import { settleTransitionsAfterChanges, TRANSITION_SETTLE_MS } from "../../src/bar/transitionSettle";

// An element whose animations are stand-ins: a size transition left part way by an engine that
// skipped frames, and an endless glow (finishing that would throw).
function elementWith() {
  const finished: string[] = [];
  const transition = (name: string, playState: string) => ({
    transitionProperty: name,
    playState,
    finish: () => finished.push(name),
  });
  const glow = {
    playState: "running",
    finish: () => {
      throw new Error("an endless animation cannot finish");
    },
  };
  const animations = [transition("width", "running"), transition("height", "finished"), glow];
  const element = { getAnimations: () => animations } as unknown as Element;
  return { element, finished };
}

describe("the bar's size transitions", () => {
  test("end once the size has stopped changing, before a shown request arms", () => {
    expect(TRANSITION_SETTLE_MS).toBeLessThan(DECISION_REARM_MS);
    const timers = new Map<number, () => void>();
    let next = 0;
    const { element, finished } = elementWith();
    const [size, setSize] = createSignal(30);
    const dispose = createRoot((dispose) => {
      settleTransitionsAfterChanges(
        () => [element, undefined],
        size,
        (work, delay) => {
          expect(delay).toBe(TRANSITION_SETTLE_MS);
          timers.set(++next, work);
          return next;
        },
        (timer) => timers.delete(timer),
      );
      return dispose;
    });
    // A change while the wait runs starts it again: a transition that has just begun is not cut.
    setSize(300);
    expect(timers.size).toBe(1);
    expect(finished).toEqual([]);
    const [[, work]] = [...timers];
    work();
    // Only what still runs, and only transitions.
    expect(finished).toEqual(["width"]);
    dispose();
  });
});
