// When the pointer counts as on the bar, and how long the bar waits before it opens, closes,
// shrinks its window, probes the cursor or repairs its size. Pure: no state, no timers.

export const VISUAL_LEAVE_MARGIN = 24;
export const CURSOR_PROBE_INTERVAL_MS = 200;
export const HOVER_GUARD_MS = 500;
export const NATIVE_HOVER_GUARD_MS = 450;
export const MIN_COLLAPSE_DELAY_MS = 140;
export const SHRINK_DELAY_MS = 320;
export const FOCUS_KEEP_MS = 1200;
export const REPAIR_AFTER_MOUNT_MS = 240;
export const REPAIR_AFTER_RESIZE_MS = 160;
export const REPAIR_AFTER_FOCUS_MS = 80;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Inside the shell's rectangle, or the visible bar's grown by the leave margin; edges count. */
export function inHitZone(x: number, y: number, shell: Rect | null, bar: Rect | null): boolean {
  const within = (r: Rect | null, m: number) =>
    !!r && x >= r.left - m && x <= r.right + m && y >= r.top - m && y <= r.bottom + m;
  return within(shell, 0) || within(bar, VISUAL_LEAVE_MARGIN);
}
