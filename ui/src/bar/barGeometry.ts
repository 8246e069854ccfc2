// Expansion, collapse and native window size of the bar, put together from its parts: the heights
// (here, by the rules of heightRules.ts), the window size requests (windowSize.ts), the hover
// timing and collapse stages (hoverTiming.ts, collapseStages.ts), the pointer and host hover report
// (pointer.ts) with the cursor probe (cursorProbe.ts), and the detail's measurement
// (detailMeasure.ts); `install` hooks them to the window, the document and the host's events.
import { createMemo, onCleanup } from "solid-js";
import { createListenerSet } from "../bridge";
import { APP_EVENTS } from "../product";
import { numericSetting } from "../settingValues";
import { measureDetail } from "./detailMeasure";
import { detailHeight, expandedBarHeight, heightCap, nativeExpandedHeight, QUESTION_PREVIEW_LIMIT, rowHeights } from "./heightRules";
import { REPAIR_AFTER_FOCUS_MS, REPAIR_AFTER_MOUNT_MS, REPAIR_AFTER_RESIZE_MS } from "./hoverRules";
import { createHoverTiming, type HoverTiming } from "./hoverTiming";
import { createPointerTracking, type GeometryRefs } from "./pointer";
import type { Bar } from "./store";
import { createWindowSize, type WindowSize } from "./windowSize";

export type { GeometryRefs } from "./pointer";

/** The expanded bar's height from the bar's state and the panel settings, and what follows from it. */
function createBarHeights(bar: Bar, questionRowCount: () => number) {
  const rows = createMemo(() => rowHeights(numericSetting(bar.settings(), "panel.card_height")));
  const cap = createMemo(() => heightCap(numericSetting(bar.settings(), "panel.max_height")));
  const questionShown = () => bar.activeQuestion() !== null;

  const expandedHeight = createMemo(() => {
    const otherCount = questionRowCount();
    const questionRows = bar.showAllSessions() ? otherCount : Math.min(otherCount, QUESTION_PREVIEW_LIMIT);
    return expandedBarHeight({
      cap: cap(),
      rows: rows(),
      questionShown: questionShown(),
      questionRowCount: questionRows,
      questionToggle: otherCount > QUESTION_PREVIEW_LIMIT,
      permissionPending: bar.pendingCount() > 0,
      sessionCount: bar.sessionCount(),
      visibleCards: bar.visibleSessions().length,
      showAllButton: bar.hiddenSessionCount() > 0,
      measuredDetailHeight: bar.measuredDetailHeight(),
    });
  });
  const nativeHeight = () => nativeExpandedHeight(expandedHeight());
  const barDetailHeight = () => detailHeight(expandedHeight());
  return { rows, cap, questionShown, expandedHeight, nativeHeight, barDetailHeight };
}

interface InstallParts {
  refs: GeometryRefs;
  size: WindowSize;
  timing: HoverTiming;
  pointer: ReturnType<typeof createPointerTracking>;
  widthSettled: () => void;
}

/** Registers the listeners, the probe and the timers of the bar's geometry; the mount's cleanup
 *  removes them. */
function installGeometry({ refs, size, timing, pointer, widthSettled }: InstallParts) {
  const listeners = createListenerSet();
  let disposed = false;
  const isDisposed = () => disposed;
  void listeners.listenTo(APP_EVENTS.windowBlur, () => timing.collapseFromOutside());
  void listeners.listenTo(APP_EVENTS.nativeHover, pointer.onNativeHover);

  const onResize = () => size.requestRepair(REPAIR_AFTER_RESIZE_MS);
  const onFocus = () => size.requestRepair(REPAIR_AFTER_FOCUS_MS);
  const onBlur = () => timing.collapseFromOutside();
  const onVisibility = () => {
    if (document.visibilityState === "hidden") timing.collapseFromOutside();
    else size.requestRepair(REPAIR_AFTER_FOCUS_MS);
  };
  const onTransitionEnd = (e: TransitionEvent) => {
    if (e.target === refs.bar() && e.propertyName === "width") widthSettled();
  };
  // Each DOM listener is added once here and taken off by the cleanup below.
  const domListeners: Array<() => void> = [];
  const on = <E extends Event>(target: EventTarget | undefined, type: string, handler: (e: E) => void) => {
    if (!target) return;
    target.addEventListener(type, handler as EventListener);
    domListeners.push(() => target.removeEventListener(type, handler as EventListener));
  };
  on(refs.bar(), "transitionend", onTransitionEnd);
  on(window, "resize", onResize);
  on(window, "focus", onFocus);
  on(window, "blur", onBlur);
  on(document, "visibilitychange", onVisibility);
  on(document, "pointerout", pointer.onPointerOut);
  const stopProbe = pointer.runCursorProbe(isDisposed);
  const stopFit = size.fitWindowToPill(isDisposed);
  size.requestRepair(REPAIR_AFTER_MOUNT_MS);

  onCleanup(() => {
    stopFit();
    disposed = true;
    listeners.stopAll();
    for (const remove of domListeners) remove();
    stopProbe();
    timing.dispose();
    size.cancelRepair();
  });
}

export function createBarGeometry(bar: Bar, refs: GeometryRefs, questionRowCount: () => number) {
  const heights = createBarHeights(bar, questionRowCount);
  const size = createWindowSize(bar, heights.nativeHeight);
  const timing = createHoverTiming(bar, size);
  const pointer = createPointerTracking(bar, refs, timing, size);
  const { widthSettled } = measureDetail(bar, {
    detail: refs.detail,
    rows: heights.rows,
    cap: heights.cap,
    questionShown: heights.questionShown,
    requestExpandedSize: size.requestExpandedSize,
  });
  size.followBar();

  return {
    expandedHeight: heights.expandedHeight, barDetailHeight: heights.barDetailHeight, nativeHeight: heights.nativeHeight,
    onPointerEnter: pointer.onPointerEnter, onPointerMove: pointer.onPointerMove,
    onPointerLeave: pointer.onPointerLeave, onBarPointerDown: pointer.onBarPointerDown,
    requestExpandedSize: size.requestExpandedSize, requestExpandedSizeSoon: size.requestExpandedSizeSoon,
    requestCollapsedSize: size.requestCollapsedSize,
    keepExpandedFor: timing.keepExpandedFor, keepOpenForFocus: timing.keepOpenForFocus,
    expandForPermission: timing.expandForPermission, expandFromHover: timing.expandFromHover,
    scheduleCollapse: timing.scheduleCollapse, forceCollapseBar: timing.forceCollapseBar,
    collapseBarImmediately: timing.collapseBarImmediately, collapseFromOutside: timing.collapseFromOutside,
    settleInteractionPanel: timing.settleInteractionPanel, recenter: size.recenter,
    install: () => installGeometry({ refs, size, timing, pointer, widthSettled }),
  };
}

export type BarGeometry = ReturnType<typeof createBarGeometry>;
