// The two stages of a collapse (the visual one first, the native shrink after the style
// transitions), the collapses that do not wait for the pointer, and what a settled request panel
// does to the bar.
import { MIN_COLLAPSE_DELAY_MS, SHRINK_DELAY_MS } from "./hoverRules";
import { clearCollapseTimer, resetHover, type HoverState } from "./hoverState";
import type { Bar } from "./store";
import type { WindowSize } from "./windowSize";

export function createCollapseStages(bar: Bar, size: WindowSize, s: HoverState) {
  function scheduleCollapse(delay = 0) {
    clearCollapseTimer(s);
    s.collapseTimer = window.setTimeout(() => {
      s.collapseTimer = undefined;
      if (s.inside) return;
      bar.setCollapsing(true);
      bar.setExpanded(false);
      s.collapseTimer = window.setTimeout(() => {
        s.collapseTimer = undefined;
        // An expansion under way (a hover came back meanwhile) decides the window's size itself.
        if (!s.inside && !size.openOrOpening()) size.shrinkAfterCollapse();
        bar.setCollapsing(false);
      }, SHRINK_DELAY_MS);
    }, Math.max(delay, MIN_COLLAPSE_DELAY_MS));
  }

  function forceCollapseBar() {
    resetHover(s);
    bar.setCollapsing(true);
    bar.setExpanded(false);
    s.collapseTimer = window.setTimeout(() => {
      s.collapseTimer = undefined;
      if (!bar.expanded()) void size.requestCollapsedSize();
      bar.setCollapsing(false);
    }, SHRINK_DELAY_MS);
  }

  async function collapseBarImmediately() {
    resetHover(s);
    bar.setExpanded(false);
    bar.setCollapsing(false);
    await size.requestCollapsedSize();
  }

  function collapseFromOutside() {
    if (!bar.expanded() && !bar.collapsing()) {
      s.inside = false;
      s.guardUntil = 0;
      return;
    }
    forceCollapseBar();
  }

  function settleInteractionPanel(nextPermissions: readonly unknown[], nextQuestions: readonly unknown[]) {
    if (nextPermissions.length === 0 && nextQuestions.length === 0) forceCollapseBar();
    else if (bar.expanded()) size.requestExpandedSizeSoon();
  }

  return { scheduleCollapse, forceCollapseBar, collapseBarImmediately, collapseFromOutside, settleInteractionPanel };
}
