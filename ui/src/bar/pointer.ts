// Where the pointer is, as the page's pointer events, the host's hover report and the native
// cursor probe (cursorProbe.ts) tell it, turned into expansions and collapses.
import { numericSetting, settingEnabled } from "../settingValues";
import { runCursorProbe } from "./cursorProbe";
import { FOCUS_KEEP_MS, inHitZone, NATIVE_HOVER_GUARD_MS, type Rect } from "./hoverRules";
import type { HoverTiming } from "./hoverTiming";
import type { Bar } from "./store";
import type { WindowSize } from "./windowSize";

export interface GeometryRefs {
  shell: () => HTMLElement | undefined;
  bar: () => HTMLElement | undefined;
  detail: () => HTMLElement | undefined;
}

function rectOf(el: HTMLElement | undefined): Rect | null {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

export function createPointerTracking(bar: Bar, refs: GeometryRefs, timing: HoverTiming, size: WindowSize) {
  const expandOnHover = () => settingEnabled(bar.settings(), "general.expand_on_hover");
  const collapseOnLeave = () => settingEnabled(bar.settings(), "general.auto_collapse_mouse_leave");
  // The shell fills a window the host keeps at the open panel's largest size, most of it showing
  // nothing: the zone is the drawn bar and the margin around it, which covers what the window was
  // when the host sized it to the bar.
  const inZone = (x: number, y: number) => inHitZone(x, y, null, rectOf(refs.bar()));
  /** A pointer that left within the zone still counts as on the bar: no collapse starts. */
  function keptInZone(e: PointerEvent): boolean {
    if (!inZone(e.clientX, e.clientY)) return false;
    timing.setHoverInside(true);
    timing.clearCollapseTimer();
    return true;
  }

  // Pointer handlers of the shell element.
  function onPointerEnter() {
    if (!expandOnHover()) return;
    timing.clearHoverTimer();
    timing.setHoverInside(true);
    timing.expandAfter(Math.max(0, numericSetting(bar.settings(), "general.hover_duration_ms")));
  }

  /** With hover expansion off, pressing the collapsed bar (its attention badge included) opens it:
   *  otherwise nothing would, and a waiting request could only time out. A press, not a click:
   *  the bar is a window drag region, and a drag takes the button release away from the page. */
  async function onBarPointerDown(e: PointerEvent) {
    if (e.button !== 0 || expandOnHover() || bar.expanded()) return;
    timing.setHoverInside(true);
    timing.keepExpandedFor(FOCUS_KEEP_MS);
    await size.whileExpanding(async () => {
      await size.requestExpandedSize();
      // The window growing under the pointer reports a leave meanwhile; the press still opens it.
      timing.keepExpandedFor(FOCUS_KEEP_MS);
      bar.setExpanded(true);
    });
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
    timing.stayHovered();
  }

  function onPointerLeave(e: PointerEvent) {
    pointerOnBar = false;
    if (keptInZone(e)) return;
    const to = e.relatedTarget as Node | null;
    if (to && refs.shell()?.contains(to)) {
      timing.setHoverInside(true);
      return;
    }
    timing.setHoverInside(false);
    timing.clearHoverTimer();
    if (collapseOnLeave()) timing.scheduleCollapse(timing.guardLeft());
  }

  /** The host's report of the cursor entering or leaving the native window. */
  function onNativeHover(payload: { inside?: boolean }) {
    if (payload?.inside === true) {
      if (expandOnHover()) void timing.expandFromHover(NATIVE_HOVER_GUARD_MS);
      return;
    }
    timing.setHoverInside(false);
    timing.clearHoverTimer();
    if (collapseOnLeave() && (bar.expanded() || bar.collapsing())) timing.scheduleCollapse(timing.guardLeft());
  }

  /** The document's pointer-out: a pointer that left the page altogether. */
  function onPointerOut(e: PointerEvent) {
    if (e.relatedTarget) return;
    if (!collapseOnLeave()) return;
    if (keptInZone(e)) return;
    timing.collapseFromOutside();
  }

  const runProbe = (disposed: () => boolean) => runCursorProbe(bar, timing, collapseOnLeave, disposed);

  return { onPointerEnter, onPointerMove, onPointerLeave, onBarPointerDown, onNativeHover, onPointerOut, runCursorProbe: runProbe };
}
