// What the hover timing and the collapse stages share: whether the pointer counts as on the bar,
// when the expansion guard ends, and the two timers (the hover-expand delay and the collapse).

export interface HoverState {
  inside: boolean;
  guardUntil: number;
  hoverTimer: number | undefined;
  collapseTimer: number | undefined;
}

export function createHoverState(): HoverState {
  return { inside: false, guardUntil: 0, hoverTimer: undefined, collapseTimer: undefined };
}

export function clearHoverTimer(s: HoverState) {
  if (s.hoverTimer !== undefined) window.clearTimeout(s.hoverTimer);
  s.hoverTimer = undefined;
}

export function clearCollapseTimer(s: HoverState) {
  if (s.collapseTimer !== undefined) window.clearTimeout(s.collapseTimer);
  s.collapseTimer = undefined;
}

/** The pointer no longer counts as on the bar, no guard holds it open and no timer runs. */
export function resetHover(s: HoverState) {
  s.inside = false;
  s.guardUntil = 0;
  clearHoverTimer(s);
  clearCollapseTimer(s);
}
