// The native cursor probe: while the bar is open or closing, asks the host now and then whether
// the cursor is still over the bar, for the leaves the page's own events never hear of.
import { createEffect } from "solid-js";
import { errorText, invoke } from "../bridge";
import { CURSOR_PROBE_INTERVAL_MS } from "./hoverRules";
import type { HoverTiming } from "./hoverTiming";
import type { Bar } from "./store";

/** The probe has something to decide only while the bar is open or closing; a collapsed bar
 *  hears the host's own hover event, and is not woken five times a second for nothing.
 *  Returns the stop of the probe. */
export function runCursorProbe(
  bar: Bar,
  timing: HoverTiming,
  collapseOnLeave: () => boolean,
  disposed: () => boolean,
): () => void {
  let busy = false;
  async function probeNativeCursorOverBar() {
    if (busy || !(bar.expanded() || bar.collapsing())) return;
    busy = true;
    try {
      const over = await invoke("is_cursor_over_bar");
      if (over) {
        timing.stayHovered();
      } else {
        timing.setHoverInside(false);
        if (collapseOnLeave() && !timing.collapsePending()) timing.scheduleCollapse(0);
      }
    } catch (e) {
      console.warn("is_cursor_over_bar failed", errorText(e));
    } finally {
      busy = false;
    }
  }

  let probe: number | undefined;
  createEffect(() => {
    const needed = bar.expanded() || bar.collapsing();
    if (needed && probe === undefined && !disposed()) {
      probe = window.setInterval(() => void probeNativeCursorOverBar(), CURSOR_PROBE_INTERVAL_MS);
    } else if (!needed && probe !== undefined) {
      window.clearInterval(probe);
      probe = undefined;
    }
  });
  return () => {
    if (probe !== undefined) window.clearInterval(probe);
    probe = undefined;
  };
}
