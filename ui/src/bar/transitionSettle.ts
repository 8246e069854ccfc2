// The bar's size transitions run on the engine's frames. A web process that gets no frame for a
// while (a busy machine) leaves them part way: the bar is then laid out at a size it is about to
// leave, and stays so until something else makes the engine draw. A new request arriving did, and
// the panel's buttons jumped from where the screen showed them: a click aimed at Allow landed
// beside it and decided nothing. So once a change of the bar's size has had time to run, whatever
// is left of its transitions is ended: the panel stands where it stays before its buttons arm.
import { createEffect, on, onCleanup } from "solid-js";

/** Longer than the bar's longest size transition (0.32 s), shorter than a request takes to arm
 *  (DECISION_REARM_MS). */
export const TRANSITION_SETTLE_MS = 450;

/** Ends every transition still running on `elements` (their time is over when this is called);
 *  other animations (an endless glow) are left alone. */
export function finishTransitions(elements: ReadonlyArray<Element | undefined>): number {
  let finished = 0;
  for (const element of elements) {
    for (const animation of element?.getAnimations?.() ?? []) {
      if (!("transitionProperty" in animation) || animation.playState !== "running") continue;
      animation.finish();
      finished += 1;
    }
  }
  return finished;
}

/** Whenever `changes` changes (the bar opens, closes or takes another size), ends what is left of
 *  the transitions of `elements` once no change has come for TRANSITION_SETTLE_MS. */
export function settleTransitionsAfterChanges(
  elements: () => ReadonlyArray<Element | undefined>,
  changes: () => unknown,
  schedule: (work: () => void, delay: number) => number = (work, delay) => window.setTimeout(work, delay),
  cancel: (timer: number) => void = (timer) => window.clearTimeout(timer),
): void {
  let timer: number | undefined;
  createEffect(
    on(changes, () => {
      if (timer !== undefined) cancel(timer);
      timer = schedule(() => {
        timer = undefined;
        finishTransitions(elements());
      }, TRANSITION_SETTLE_MS);
    }),
  );
  onCleanup(() => {
    if (timer !== undefined) cancel(timer);
  });
}
