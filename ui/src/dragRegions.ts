// The window's drag regions, as the page tells the host about them. The style sheet declares
// them twice on the same rules: the web view's `app-region` ("drag" / "no-drag"), and the custom
// property `--tn-app-region` with the same value, which the page can read back (the web view does
// not implement `app-region` itself). Custom properties are inherited, so the nearest element that
// declares a region decides for everything inside it: a button inside the dragged top row is
// "no-drag", the free space of the row is "drag".

import { invoke } from "./bridge";
import { HOST_MESSAGES } from "./generated/hostProtocol";

/** The host message by which the page says that the left press just made lies on a drag region.
 *  The host moves the window once the pointer moves on with the button held, so a click on a
 *  drag region stays a click. */
export const DRAG_REGION_PRESSED = HOST_MESSAGES.dragRegionPressed;

/** "drag", "no-drag", or "" where no element declares a region. */
export function appRegionOf(target: EventTarget | null): string {
  if (!(target instanceof Element)) return "";
  return getComputedStyle(target).getPropertyValue("--tn-app-region").trim();
}

/** Reports every single left press on a drag region to the host (a double click's second press
 *  is a click, never the start of a move). */
export function reportDragRegionPresses(win: Window = window): void {
  win.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || event.detail > 1 || appRegionOf(event.target) !== "drag") return;
      invoke(DRAG_REGION_PRESSED).catch(() => {});
    },
    true,
  );
}
