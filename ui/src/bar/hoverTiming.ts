// When the bar opens and closes: whether the pointer counts as on it, the expansion guard, the
// hover-expand delay and the two stages of a collapse (visual first, the native shrink after the
// style transitions).
import { FOCUS_KEEP_MS, HOVER_GUARD_MS, MIN_COLLAPSE_DELAY_MS, SHRINK_DELAY_MS } from "./geometry";
import type { Bar } from "./store";
import type { WindowSize } from "./windowSize";

export function createHoverTiming(bar: Bar, size: WindowSize) {
  let hoverInsideBar = false;
  let expandGuardUntil = 0;
  let hoverTimer: number | undefined;
  let collapseTimer: number | undefined;

  const hoverInside = () => hoverInsideBar;
  function setHoverInside(inside: boolean) {
    hoverInsideBar = inside;
  }
  const collapsePending = () => collapseTimer !== undefined;

  function clearHoverTimer() {
    if (hoverTimer !== undefined) window.clearTimeout(hoverTimer);
    hoverTimer = undefined;
  }
  function clearCollapseTimer() {
    if (collapseTimer !== undefined) window.clearTimeout(collapseTimer);
    collapseTimer = undefined;
  }

  /** The pointer is on the bar: it stays open, and a collapse under way stops. */
  function stayHovered() {
    hoverInsideBar = true;
    bar.setCollapsing(false);
    clearCollapseTimer();
  }

  function keepExpandedFor(ms: number) {
    expandGuardUntil = Math.max(expandGuardUntil, Date.now() + ms);
    bar.setCollapsing(false);
    clearCollapseTimer();
  }

  const guardLeft = () => Math.max(0, expandGuardUntil - Date.now());

  async function expandFromHover(guard = HOVER_GUARD_MS) {
    hoverInsideBar = true;
    keepExpandedFor(guard);
    bar.setCollapsing(false);
    if (!bar.expanded()) await size.requestExpandedSize();
    if (hoverInsideBar || Date.now() < expandGuardUntil) bar.setExpanded(true);
  }

  /** Starts the hover-expand delay (the caller has cancelled the previous one). */
  function expandAfter(delay: number) {
    hoverTimer = window.setTimeout(() => {
      hoverTimer = undefined;
      void expandFromHover(HOVER_GUARD_MS);
    }, delay);
  }

  function scheduleCollapse(delay = 0) {
    clearCollapseTimer();
    collapseTimer = window.setTimeout(() => {
      collapseTimer = undefined;
      if (hoverInsideBar) return;
      bar.setCollapsing(true);
      bar.setExpanded(false);
      collapseTimer = window.setTimeout(() => {
        collapseTimer = undefined;
        if (!hoverInsideBar && !bar.expanded()) size.shrinkAfterCollapse();
        bar.setCollapsing(false);
      }, SHRINK_DELAY_MS);
    }, Math.max(delay, MIN_COLLAPSE_DELAY_MS));
  }

  function forceCollapseBar() {
    hoverInsideBar = false;
    expandGuardUntil = 0;
    clearHoverTimer();
    clearCollapseTimer();
    bar.setCollapsing(true);
    bar.setExpanded(false);
    collapseTimer = window.setTimeout(() => {
      collapseTimer = undefined;
      if (!bar.expanded()) void size.requestCollapsedSize();
      bar.setCollapsing(false);
    }, SHRINK_DELAY_MS);
  }

  async function collapseBarImmediately() {
    hoverInsideBar = false;
    expandGuardUntil = 0;
    clearHoverTimer();
    clearCollapseTimer();
    bar.setExpanded(false);
    bar.setCollapsing(false);
    await size.requestCollapsedSize();
  }

  function collapseFromOutside() {
    if (!bar.expanded() && !bar.collapsing()) {
      hoverInsideBar = false;
      expandGuardUntil = 0;
      return;
    }
    forceCollapseBar();
  }

  function settleInteractionPanel(nextPermissions: readonly unknown[], nextQuestions: readonly unknown[]) {
    if (nextPermissions.length === 0 && nextQuestions.length === 0) forceCollapseBar();
    else if (bar.expanded()) size.requestExpandedSizeSoon();
  }

  /** A focus click keeps the bar open a little while the terminal comes forward. */
  function keepOpenForFocus() {
    keepExpandedFor(FOCUS_KEEP_MS);
    bar.setExpanded(true);
  }

  /** A permission request expands the bar when the pointer is on it or it is already open. */
  function expandForPermission() {
    if (hoverInsideBar || bar.expanded()) {
      void size.requestExpandedSize();
      bar.setExpanded(true);
    }
  }

  function dispose() {
    clearHoverTimer();
    clearCollapseTimer();
  }

  return {
    hoverInside, setHoverInside, collapsePending, clearHoverTimer, clearCollapseTimer, stayHovered,
    keepExpandedFor, guardLeft, expandFromHover, expandAfter, scheduleCollapse, forceCollapseBar,
    collapseBarImmediately, collapseFromOutside, settleInteractionPanel, keepOpenForFocus,
    expandForPermission, dispose,
  };
}

export type HoverTiming = ReturnType<typeof createHoverTiming>;
