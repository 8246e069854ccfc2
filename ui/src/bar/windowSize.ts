// The native window's size: what the page asks the host for, the delayed geometry repair, and
// keeping the window in step with the bar's state and size settings.
import { createEffect, createSignal, on } from "solid-js";
import { errorText, invoke } from "../bridge";
import { settingWithDefault } from "../settingValues";
import { SHRINK_DELAY_MS } from "./hoverRules";
import type { Bar } from "./store";

export function createWindowSize(bar: Bar, nativeHeight: () => number) {
  let repairTimer: number | undefined;
  // Whether the window was last made the expanded size (a pill drawn in it leaves margins).
  const [windowExpanded, setWindowExpanded] = createSignal(false);
  // Expansions waiting for the window to grow (or for their decision after it grew). The page is
  // not expanded yet, but the window must keep the size being asked for: a repair or the fit to
  // the pill that shrank it meanwhile (a loaded machine answers late) made the window grow and
  // shrink under a resting pointer, over and over or until the bar stayed closed under it.
  const [expanding, setExpanding] = createSignal(0);

  /** Runs `work`, an expansion waiting for its size, as one: the window keeps the expanded size. */
  async function whileExpanding<T>(work: () => Promise<T>): Promise<T> {
    setExpanding((n) => n + 1);
    try {
      return await work();
    } finally {
      setExpanding((n) => n - 1);
    }
  }
  const openOrOpening = () => bar.expanded() || expanding() > 0;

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

  /** The native shrink at the end of a collapse: no visual repair, a failure is left to the next. */
  function shrinkAfterCollapse() {
    invoke("set_bar_size", { expanded: false })
      .then(() => setWindowExpanded(false))
      .catch(() => {});
  }

  function requestRepair(delay: number) {
    cancelRepair();
    repairTimer = window.setTimeout(() => {
      repairTimer = undefined;
      if (openOrOpening()) void requestExpandedSize();
      else void requestCollapsedSize();
      void repairVisuals();
    }, delay);
  }

  function cancelRepair() {
    if (repairTimer !== undefined) window.clearTimeout(repairTimer);
  }

  /** Asks for a new size whenever the bar opens, its height changes or a size setting changes. */
  function followBar() {
    let wasExpanded = false;
    let lastExpandedHeight = 0;
    let lastSizeKey = "";
    const setting = (key: string) => settingWithDefault(bar.settings(), key);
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
  }

  /** The pill, drawn and done closing, in a window still the expanded size: where the compositor
   *  ignores the input shape (sway, for X windows) the window's empty part would take the clicks
   *  meant for the windows under it for as long as the pointer stays over it (its moves there keep
   *  the bar "hovered"). Unless the bar opens again meanwhile, the window follows the pill.
   *  Returns the stop of its timer. */
  function fitWindowToPill(disposed: () => boolean): () => void {
    let fitTimer: number | undefined;
    const pillInLargeWindow = () => !openOrOpening() && !bar.collapsing() && windowExpanded();
    createEffect(() => {
      if (fitTimer !== undefined) window.clearTimeout(fitTimer);
      fitTimer = undefined;
      if (!pillInLargeWindow() || disposed()) return;
      fitTimer = window.setTimeout(() => {
        fitTimer = undefined;
        if (pillInLargeWindow()) void requestCollapsedSize();
      }, SHRINK_DELAY_MS);
    });
    return () => {
      if (fitTimer !== undefined) window.clearTimeout(fitTimer);
    };
  }

  async function recenter() {
    try {
      await invoke("recenter_window");
    } catch (e) {
      console.error("recenter_window failed", errorText(e));
    }
  }

  return {
    requestExpandedSize, requestCollapsedSize, requestExpandedSizeSoon, shrinkAfterCollapse, whileExpanding,
    openOrOpening, repairVisuals, requestRepair, cancelRepair, followBar, fitWindowToPill, recenter,
  };
}

export type WindowSize = ReturnType<typeof createWindowSize>;
