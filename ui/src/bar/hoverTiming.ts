// When the bar opens: whether the pointer counts as on it, the expansion guard and the
// hover-expand delay; its collapses come from collapseStages.ts, over the same hover state.
import { invoke } from "../bridge";
import { createCollapseStages } from "./collapseStages";
import { FOCUS_KEEP_MS, HOVER_GUARD_MS } from "./hoverRules";
import { clearCollapseTimer, clearHoverTimer, createHoverState } from "./hoverState";
import type { Bar } from "./store";
import type { WindowSize } from "./windowSize";

async function cursorOverBar(): Promise<boolean> {
  try {
    return (await invoke("is_cursor_over_bar")) === true;
  } catch {
    return false;
  }
}

export function createHoverTiming(bar: Bar, size: WindowSize) {
  const s = createHoverState();
  const collapse = createCollapseStages(bar, size, s);

  function setHoverInside(inside: boolean) {
    s.inside = inside;
  }
  const collapsePending = () => s.collapseTimer !== undefined;

  /** The pointer is on the bar: it stays open, and a collapse under way stops. */
  function stayHovered() {
    s.inside = true;
    bar.setCollapsing(false);
    clearCollapseTimer(s);
  }

  function keepExpandedFor(ms: number) {
    s.guardUntil = Math.max(s.guardUntil, Date.now() + ms);
    bar.setCollapsing(false);
    clearCollapseTimer(s);
  }

  const guardLeft = () => Math.max(0, s.guardUntil - Date.now());

  async function expandFromHover(guard = HOVER_GUARD_MS) {
    s.inside = true;
    keepExpandedFor(guard);
    bar.setCollapsing(false);
    if (bar.expanded()) return;
    await size.whileExpanding(async () => {
      await size.requestExpandedSize();
      // The window's own change can make the pointer seem to leave (a compositor that moves the
      // grown window, the pill drawn small in it), and a loaded machine can answer after the guard
      // ran out: then the host says whether the pointer is over the bar now. A collapse forced
      // meanwhile (the guard cleared) stands.
      if (!s.inside && s.guardUntil !== 0 && Date.now() >= s.guardUntil && (await cursorOverBar())) stayHovered();
      if (s.inside || Date.now() < s.guardUntil) bar.setExpanded(true);
    });
  }

  /** Starts the hover-expand delay (the caller has cancelled the previous one). */
  function expandAfter(delay: number) {
    s.hoverTimer = window.setTimeout(() => {
      s.hoverTimer = undefined;
      void expandFromHover(HOVER_GUARD_MS);
    }, delay);
  }

  /** A focus click keeps the bar open a little while the terminal comes forward. */
  function keepOpenForFocus() {
    keepExpandedFor(FOCUS_KEEP_MS);
    bar.setExpanded(true);
  }

  /** A permission request expands the bar when the pointer is on it or it is already open. */
  function expandForPermission() {
    if (s.inside || bar.expanded()) {
      void size.requestExpandedSize();
      bar.setExpanded(true);
    }
  }

  function dispose() {
    clearHoverTimer(s);
    clearCollapseTimer(s);
  }

  return {
    ...collapse,
    setHoverInside, collapsePending, stayHovered, keepExpandedFor, guardLeft, expandFromHover,
    expandAfter, keepOpenForFocus, expandForPermission, dispose,
    clearHoverTimer: () => clearHoverTimer(s),
    clearCollapseTimer: () => clearCollapseTimer(s),
  };
}

export type HoverTiming = ReturnType<typeof createHoverTiming>;
