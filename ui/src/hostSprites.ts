// Sprites the native host draws over the page. A window whose host offers it (the bar: its
// bridge says `hostDrawsSprites`) leaves each moving sprite's box empty and tells the host what
// to draw where; a sprite's step then never makes the web view paint. Every other page (the
// settings window, a plain browser, the tests' stub bridges) draws its own.
//
// The host gets the list of sprites on screen: which sheet, the element's box in window
// coordinates, the part of it that its scrolling ancestors leave visible, its opacity and whether
// it steps. The list is measured at the animation frame after anything that can move a sprite
// (the document changed, a scroll, a resize, a transition running) and sent only when it differs
// from the last one sent, so a resting layout costs nothing and a transition one report a frame.
import { createEffect, createSignal, onCleanup } from "solid-js";
import { invoke } from "./bridge";
// The message and its records, shared with the host.
import { SPRITES_MESSAGE, type Box, type ShownSprite, type SpritesReport } from "./generated/hostSpritesProtocol";

export { SPRITES_MESSAGE, type Box, type ShownSprite, type SpritesReport };

interface Entry {
  element: HTMLElement;
  sheet: string;
  address: string;
  moving: () => boolean;
}

const entries = new Set<Entry>();
const [refused, setRefused] = createSignal<ReadonlySet<string>>(new Set());
// When each sheet was last named in a report sent. The host drops a sheet no report has named
// for a minute, so a sheet not named for half that long is offered again with its address.
const OFFER_AGAIN_MS = 30_000;
let given = new Map<string, number>();
let lastSent = "[]";
let scheduled = false;
let watching = false;

export function hostDrawsSprites(): boolean {
  return typeof window !== "undefined" && window.__MEWLARK_BRIDGE__?.hostDrawsSprites === true;
}

/** Whether the host draws sprites of this sheet (it could load it). */
export function hostDrawsSheet(sheet: string): boolean {
  return hostDrawsSprites() && !refused().has(sheet);
}

const round = (n: number) => Math.round(n * 100) / 100;

function intersect(a: Box, b: Box): Box {
  const x = Math.max(a[0], b[0]);
  const y = Math.max(a[1], b[1]);
  const right = Math.min(a[0] + a[2], b[0] + b[2]);
  const bottom = Math.min(a[1] + a[3], b[1] + b[3]);
  return [x, y, Math.max(0, right - x), Math.max(0, bottom - y)];
}

// The sprite as the window shows it, or null when nothing of it shows.
function measure(entry: Entry): ShownSprite | null {
  const { element } = entry;
  if (!element.isConnected || element.getClientRects().length === 0) return null;
  const own = getComputedStyle(element);
  if (own.visibility !== "visible") return null;
  const box = element.getBoundingClientRect();
  const rect: Box = [box.left, box.top, box.width, box.height];
  if (rect[2] <= 0 || rect[3] <= 0) return null;
  let clip: Box = [0, 0, window.innerWidth, window.innerHeight];
  let alpha = 1;
  for (let node: Element | null = element; node; node = node.parentElement) {
    const style = node === element ? own : getComputedStyle(node);
    alpha *= Number.parseFloat(style.opacity || "1");
    if (node !== element && (style.overflowX !== "visible" || style.overflowY !== "visible")) {
      const outer = node.getBoundingClientRect();
      // The padding box: scrolled content shows inside the borders.
      const inner: Box = [outer.left + node.clientLeft, outer.top + node.clientTop, node.clientWidth, node.clientHeight];
      clip = intersect(clip, style.overflowX !== "visible" && style.overflowY !== "visible" ? inner
        : style.overflowX !== "visible" ? [inner[0], -1e6, inner[2], 2e6] : [-1e6, inner[1], 2e6, inner[3]]);
    }
  }
  clip = intersect(clip, rect);
  if (alpha <= 0 || clip[2] <= 0 || clip[3] <= 0) return null;
  return {
    sheet: entry.sheet,
    rect: rect.map(round) as Box,
    clip: clip.map(round) as Box,
    alpha: round(alpha),
    moving: entry.moving(),
  };
}

/** The sprites on screen now, in document order. */
export function shownSprites(): ShownSprite[] {
  const ordered = [...entries].sort((a, b) =>
    a.element === b.element ? 0 : a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1,
  );
  const out: ShownSprite[] = [];
  for (const entry of ordered) {
    const shown = measure(entry);
    if (shown) out.push(shown);
  }
  return out;
}

function transitionRunning(): boolean {
  if (typeof document.getAnimations !== "function" || typeof CSSTransition === "undefined") return false;
  return document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === "running");
}

function report(sprites: ShownSprite[]): void {
  const text = JSON.stringify(sprites);
  if (text === lastSent) return;
  lastSent = text;
  const sheets: Record<string, string> = {};
  const now = performance.now();
  for (const sprite of sprites) {
    const named = given.get(sprite.sheet);
    given.set(sprite.sheet, now);
    if (named !== undefined && (named === now || now - named < OFFER_AGAIN_MS)) continue;
    const entry = [...entries].find((e) => e.sheet === sprite.sheet);
    if (entry) sheets[sprite.sheet] = new URL(entry.address, document.baseURI).href;
  }
  const message: SpritesReport = { sprites, sheets };
  invoke<{ refused?: unknown }>(SPRITES_MESSAGE, message as unknown as Record<string, unknown>)
    .then((answer) => {
      const names = Array.isArray(answer?.refused) ? answer.refused.filter((n): n is string => typeof n === "string") : [];
      if (names.length > 0) refuse(names);
    })
    // A host that takes no list draws nothing: the page draws every sprite it sent.
    .catch(() => refuse(sprites.map((s) => s.sheet)));
}

function refuse(names: string[]): void {
  const next = new Set(refused());
  for (const name of names) next.add(name);
  setRefused(next);
}

/** Measures and reports at the next animation frame, and on every frame while a transition runs. */
export function scheduleSpritesReport(): void {
  if (scheduled || !hostDrawsSprites()) return;
  scheduled = true;
  requestAnimationFrame(() => {
    // Measured in the frame, sent once that frame is painted. The host may still move its sprites
    // up to a frame before the window shows the page's new picture (at worst a cat's glow shows
    // alone for a frame as the bar opens); waiting for the next frame instead would leave a cat
    // a frame too long where the page has already drawn something else over its place.
    const sprites = shownSprites();
    setTimeout(() => {
      scheduled = false;
      report(sprites);
      if (transitionRunning()) scheduleSpritesReport();
    }, 0);
  });
}

function watchLayout(): void {
  if (watching) return;
  watching = true;
  const again = () => scheduleSpritesReport();
  new MutationObserver(again).observe(document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
  });
  window.addEventListener("resize", again, { passive: true });
  document.addEventListener("scroll", again, { capture: true, passive: true });
  document.addEventListener("transitionrun", again, { capture: true });
  document.addEventListener("transitionend", again, { capture: true });
  document.addEventListener("animationend", again, { capture: true });
}

/**
 * Hands a sprite element to the host while it draws the sheet: `element` is the sprite's box,
 * `sheet` the id of its sheet and `address` where the sheet comes from (a file of the page or a
 * data address); `moving` says whether it steps. Nothing happens where the host does not draw.
 */
export function useHostSprite(
  element: () => HTMLElement | undefined,
  sheet: () => string,
  address: () => string,
  moving: () => boolean,
): void {
  createEffect(() => {
    const el = element();
    const id = sheet();
    if (!el || !hostDrawsSheet(id)) return;
    watchLayout();
    const entry: Entry = { element: el, sheet: id, address: address(), moving };
    entries.add(entry);
    scheduleSpritesReport();
    onCleanup(() => {
      entries.delete(entry);
      scheduleSpritesReport();
    });
  });
  createEffect(() => {
    moving();
    scheduleSpritesReport();
  });
}

/** Forgets what was reported (a test's fresh page). */
export function resetHostSprites(): void {
  entries.clear();
  given = new Map();
  lastSent = "[]";
  scheduled = false;
  setRefused(new Set<string>());
}
