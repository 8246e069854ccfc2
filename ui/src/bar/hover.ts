// Expansion, collapse and native window size of the bar: pointer hover with its delays, the
// native hover report and cursor probe, focus loss, and the size requests to the host.
import { createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { errorText, invoke, listen, type EventName, type EventPayload, type Unlisten } from "../bridge";
import { APP_EVENTS } from "../product";
import { numericSetting, settingEnabled, settingWithDefault } from "../settingValues";
import {
  CURSOR_PROBE_INTERVAL_MS,
  DETAIL_BOTTOM_SAFETY,
  detailHeight,
  expandedBarHeight,
  FOCUS_KEEP_MS,
  heightCap,
  HOVER_GUARD_MS,
  inHitZone,
  MIN_COLLAPSE_DELAY_MS,
  NATIVE_HOVER_GUARD_MS,
  nativeExpandedHeight,
  QUESTION_PREVIEW_LIMIT,
  REPAIR_AFTER_FOCUS_MS,
  REPAIR_AFTER_MOUNT_MS,
  REPAIR_AFTER_RESIZE_MS,
  rowHeights,
  SHRINK_DELAY_MS,
  type Rect,
} from "./geometry";
import type { Bar } from "./store";

export interface GeometryRefs {
  shell: () => HTMLElement | undefined;
  bar: () => HTMLElement | undefined;
  detail: () => HTMLElement | undefined;
}

/** The height the detail's content would take without scrolling (0 when there is nothing to measure):
 *  the session list; the question panel alone (the rows under it are counted by the geometry); the
 *  consent dialog of the empty detail. */
function naturalDetailHeight(detail: HTMLElement, question: boolean, empty: boolean): number {
  if (question) {
    const panel = detail.querySelector<HTMLElement>(".tn-question");
    const list = panel?.querySelector<HTMLElement>(".tn-question-list");
    // The panel's scroll height, not its box: while the detail is still growing, the panel is
    // squeezed below its own header and padding, and its box would under-count them.
    return panel && list ? panel.scrollHeight - list.clientHeight + list.scrollHeight : 0;
  }
  if (empty) return detail.querySelector<HTMLElement>(".tn-consent")?.scrollHeight ?? 0;
  return (detail.querySelector<HTMLElement>(".tn-sessions") ?? detail).scrollHeight;
}

export function createBarGeometry(bar: Bar, refs: GeometryRefs, questionRowCount: () => number) {
  let hoverInsideBar = false;
  let expandGuardUntil = 0;
  let hoverTimer: number | undefined;
  let collapseTimer: number | undefined;
  let repairTimer: number | undefined;
  let cursorProbeBusy = false;
  let wasExpanded = false;
  let lastExpandedHeight = 0;
  let lastSizeKey = "";
  // Whether the window was last made the expanded size (a pill drawn in it leaves margins).
  const [windowExpanded, setWindowExpanded] = createSignal(false);

  const setting = (key: string) => settingWithDefault(bar.settings(), key);
  const expandOnHover = () => settingEnabled(bar.settings(), "general.expand_on_hover");
  const collapseOnLeave = () => settingEnabled(bar.settings(), "general.auto_collapse_mouse_leave");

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

  function clearHoverTimer() {
    if (hoverTimer !== undefined) window.clearTimeout(hoverTimer);
    hoverTimer = undefined;
  }
  function clearCollapseTimer() {
    if (collapseTimer !== undefined) window.clearTimeout(collapseTimer);
    collapseTimer = undefined;
  }

  async function repairVisuals() {
    try {
      await invoke("repair_window_visuals");
    } catch {
      // the next repair tries again
    }
  }

  async function requestExpandedSize() {
    try {
      await invoke("set_bar_size", { expanded: true, expandedHeight: nativeHeight() });
    } catch {
      return;
    }
    setWindowExpanded(true);
    await repairVisuals();
  }

  async function requestCollapsedSize() {
    try {
      await invoke("set_bar_size", { expanded: false });
    } catch {
      return;
    }
    setWindowExpanded(false);
    await repairVisuals();
  }

  function requestExpandedSizeSoon() {
    window.setTimeout(() => {
      if (bar.expanded()) void requestExpandedSize();
    }, 0);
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
    if (!bar.expanded()) await requestExpandedSize();
    if (hoverInsideBar || Date.now() < expandGuardUntil) bar.setExpanded(true);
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
        if (!hoverInsideBar && !bar.expanded()) {
          invoke("set_bar_size", { expanded: false })
            .then(() => setWindowExpanded(false))
            .catch(() => {});
        }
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
      if (!bar.expanded()) void requestCollapsedSize();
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
    await requestCollapsedSize();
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
    else if (bar.expanded()) requestExpandedSizeSoon();
  }

  /** A focus click keeps the bar open a little while the terminal comes forward. */
  function keepOpenForFocus() {
    keepExpandedFor(FOCUS_KEEP_MS);
    bar.setExpanded(true);
  }

  /** A permission request expands the bar when the pointer is on it or it is already open. */
  function expandForPermission() {
    if (hoverInsideBar || bar.expanded()) {
      void requestExpandedSize();
      bar.setExpanded(true);
    }
  }

  function rectOf(el: HTMLElement | undefined): Rect | null {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }
  const inZone = (x: number, y: number) => inHitZone(x, y, rectOf(refs.shell()), rectOf(refs.bar()));

  // Pointer handlers of the shell element.
  function onPointerEnter() {
    if (!expandOnHover()) return;
    clearHoverTimer();
    hoverInsideBar = true;
    const delay = Math.max(0, numericSetting(bar.settings(), "general.hover_duration_ms"));
    hoverTimer = window.setTimeout(() => {
      hoverTimer = undefined;
      void expandFromHover(HOVER_GUARD_MS);
    }, delay);
  }

  /** With hover expansion off, pressing the collapsed bar (its attention badge included) opens it:
   *  otherwise nothing would, and a waiting request could only time out. A press, not a click:
   *  the bar is a window drag region, and a drag takes the button release away from the page. */
  async function onBarPointerDown(e: PointerEvent) {
    if (e.button !== 0 || expandOnHover() || bar.expanded()) return;
    hoverInsideBar = true;
    keepExpandedFor(FOCUS_KEEP_MS);
    await requestExpandedSize();
    // The window growing under the pointer reports a leave meanwhile; the press still opens it.
    keepExpandedFor(FOCUS_KEEP_MS);
    bar.setExpanded(true);
  }

  // Whether the last pointer position the page heard of lay on the drawn bar. Only the bar takes
  // the pointer (the window's margins are outside its input shape), so a pointer that comes back
  // onto the bar from a margin reaches the page as a move, not as an enter: the page never saw it
  // leave. Coming onto the collapsed bar that way is entering it.
  let pointerOnBar = false;
  function onPointerMove(e: PointerEvent) {
    const r = rectOf(refs.bar());
    const onBar = !!r && e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    const cameOnto = onBar && !pointerOnBar;
    pointerOnBar = onBar;
    if (cameOnto && !bar.expanded() && !bar.collapsing()) {
      onPointerEnter();
      return;
    }
    if (!expandOnHover() || !inZone(e.clientX, e.clientY)) return;
    hoverInsideBar = true;
    bar.setCollapsing(false);
    clearCollapseTimer();
  }

  function onPointerLeave(e: PointerEvent) {
    pointerOnBar = false;
    if (inZone(e.clientX, e.clientY)) {
      hoverInsideBar = true;
      clearCollapseTimer();
      return;
    }
    const to = e.relatedTarget as Node | null;
    if (to && refs.shell()?.contains(to)) {
      hoverInsideBar = true;
      return;
    }
    hoverInsideBar = false;
    clearHoverTimer();
    if (collapseOnLeave()) scheduleCollapse(guardLeft());
  }

  function onNativeHover(payload: { inside?: boolean }) {
    if (payload?.inside === true) {
      if (expandOnHover()) void expandFromHover(NATIVE_HOVER_GUARD_MS);
      return;
    }
    hoverInsideBar = false;
    clearHoverTimer();
    if (collapseOnLeave() && (bar.expanded() || bar.collapsing())) scheduleCollapse(guardLeft());
  }

  async function probeNativeCursorOverBar() {
    if (cursorProbeBusy || !(bar.expanded() || bar.collapsing())) return;
    cursorProbeBusy = true;
    try {
      const over = await invoke("is_cursor_over_bar");
      if (over) {
        hoverInsideBar = true;
        bar.setCollapsing(false);
        clearCollapseTimer();
      } else {
        hoverInsideBar = false;
        if (collapseOnLeave() && collapseTimer === undefined) scheduleCollapse(0);
      }
    } catch (e) {
      console.warn("is_cursor_over_bar failed", errorText(e));
    } finally {
      cursorProbeBusy = false;
    }
  }

  function requestRepair(delay: number) {
    if (repairTimer !== undefined) window.clearTimeout(repairTimer);
    repairTimer = window.setTimeout(() => {
      repairTimer = undefined;
      if (bar.expanded()) void requestExpandedSize();
      else void requestCollapsedSize();
      void repairVisuals();
    }, delay);
  }

  async function recenter() {
    try {
      await invoke("recenter_window");
    } catch (e) {
      console.error("recenter_window failed", errorText(e));
    }
  }

  // Measuring what the detail needs: the session list, the question panel, or the consent dialog.
  // Texts wrap by the bar's width, which grows for 0.3 s after an expansion starts: the list is
  // measured again when the width has settled.
  const [widthSettled, setWidthSettled] = createSignal(0);
  createEffect(() => {
    const deps = [
      bar.expanded(), bar.sessionCount(), bar.showAllSessions(), bar.visibleSessions().length,
      rows().active, rows().summary, cap(), bar.displayMode(), bar.activeQuestion(), bar.settings(),
      bar.connected(), bar.consentDismissed(), bar.registerError(), widthSettled(),
    ];
    void deps;
    if (!questionShown() && bar.pendingCount() > 0) {
      bar.setMeasuredDetailHeight(0);
      return;
    }
    requestAnimationFrame(() => {
      const detail = refs.detail();
      if (!detail) return;
      const style = getComputedStyle(detail);
      const padding = (Number.parseFloat(style.paddingTop) || 0) + (Number.parseFloat(style.paddingBottom) || 0);
      const content = naturalDetailHeight(detail, questionShown(), bar.sessionCount() === 0);
      const measured = content > 0 ? Math.ceil(content + padding + DETAIL_BOTTOM_SAFETY) : 0;
      if (Math.abs(measured - bar.measuredDetailHeight()) > 1) bar.setMeasuredDetailHeight(measured);
      if (bar.expanded()) void requestExpandedSize();
    });
  });

  // Keeping the native window in step with the bar.
  createEffect(
    on(
      [bar.expanded, nativeHeight, () => setting("panel.max_width"), () => setting("bar.collapsed_width"), () => setting("bar.collapsed_height")],
      ([isExpanded, height, maxWidth, collapsedWidth, collapsedHeight]) => {
        const sizeKey = [maxWidth, collapsedWidth, collapsedHeight].join("|");
        if (isExpanded) {
          if (!wasExpanded || height !== lastExpandedHeight || sizeKey !== lastSizeKey) void requestExpandedSize();
        } else if (sizeKey !== lastSizeKey) {
          void requestCollapsedSize();
        }
        wasExpanded = isExpanded;
        lastExpandedHeight = isExpanded ? height : 0;
        lastSizeKey = sizeKey;
      },
    ),
  );

  function install() {
    const unlisteners: Unlisten[] = [];
    let disposed = false;
    const hook = async <E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) => {
      try {
        const stop = await listen(event, handler);
        if (disposed) stop();
        else unlisteners.push(stop);
      } catch (e) {
        console.warn(`listen ${event} failed`, errorText(e));
      }
    };
    void hook(APP_EVENTS.windowBlur, () => collapseFromOutside());
    void hook(APP_EVENTS.nativeHover, onNativeHover);

    const onResize = () => requestRepair(REPAIR_AFTER_RESIZE_MS);
    const onFocus = () => requestRepair(REPAIR_AFTER_FOCUS_MS);
    const onBlur = () => collapseFromOutside();
    const onVisibility = () => {
      if (document.visibilityState === "hidden") collapseFromOutside();
      else requestRepair(REPAIR_AFTER_FOCUS_MS);
    };
    const onPointerOut = (e: PointerEvent) => {
      if (e.relatedTarget) return;
      if (!collapseOnLeave()) return;
      if (inZone(e.clientX, e.clientY)) {
        hoverInsideBar = true;
        clearCollapseTimer();
        return;
      }
      collapseFromOutside();
    };
    const onTransitionEnd = (e: TransitionEvent) => {
      if (e.target === refs.bar() && e.propertyName === "width") setWidthSettled((n) => n + 1);
    };
    const barElement = refs.bar();
    barElement?.addEventListener("transitionend", onTransitionEnd);
    window.addEventListener("resize", onResize);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    document.addEventListener("visibilitychange", onVisibility);
    document.addEventListener("pointerout", onPointerOut);
    // The probe has something to decide only while the bar is open or closing; a collapsed bar
    // hears the host's own hover event, and is not woken five times a second for nothing.
    let probe: number | undefined;
    createEffect(() => {
      const needed = bar.expanded() || bar.collapsing();
      if (needed && probe === undefined && !disposed) {
        probe = window.setInterval(() => void probeNativeCursorOverBar(), CURSOR_PROBE_INTERVAL_MS);
      } else if (!needed && probe !== undefined) {
        window.clearInterval(probe);
        probe = undefined;
      }
    });
    // The pill, drawn and done closing, in a window still the expanded size: where the compositor
    // ignores the input shape (sway, for X windows) the window's empty part would take the clicks
    // meant for the windows under it for as long as the pointer stays over it (its moves there
    // keep the bar "hovered"). Unless the bar opens again meanwhile, the window follows the pill.
    let fitTimer: number | undefined;
    const pillInLargeWindow = () => !bar.expanded() && !bar.collapsing() && windowExpanded();
    createEffect(() => {
      if (fitTimer !== undefined) window.clearTimeout(fitTimer);
      fitTimer = undefined;
      if (!pillInLargeWindow() || disposed) return;
      fitTimer = window.setTimeout(() => {
        fitTimer = undefined;
        if (pillInLargeWindow()) void requestCollapsedSize();
      }, SHRINK_DELAY_MS);
    });
    requestRepair(REPAIR_AFTER_MOUNT_MS);

    onCleanup(() => {
      if (fitTimer !== undefined) window.clearTimeout(fitTimer);
      disposed = true;
      for (const stop of unlisteners.splice(0)) stop();
      barElement?.removeEventListener("transitionend", onTransitionEnd);
      window.removeEventListener("resize", onResize);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("visibilitychange", onVisibility);
      document.removeEventListener("pointerout", onPointerOut);
      if (probe !== undefined) window.clearInterval(probe);
      probe = undefined;
      clearHoverTimer();
      clearCollapseTimer();
      if (repairTimer !== undefined) window.clearTimeout(repairTimer);
    });
  }

  return {
    expandedHeight, barDetailHeight, nativeHeight,
    onPointerEnter, onPointerMove, onPointerLeave, onBarPointerDown,
    requestExpandedSize, requestExpandedSizeSoon, requestCollapsedSize,
    keepExpandedFor, keepOpenForFocus, expandForPermission, expandFromHover,
    scheduleCollapse, forceCollapseBar, collapseBarImmediately, collapseFromOutside,
    settleInteractionPanel, recenter, install,
  };
}

export type BarGeometry = ReturnType<typeof createBarGeometry>;
