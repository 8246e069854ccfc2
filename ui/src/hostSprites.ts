// Sprites the native host draws over the page. A window whose host offers it (the bar: its
// bridge says `hostDrawsSprites`) leaves each resting sprite's box empty and tells the host what
// to draw where; a sprite's step then never makes the web view paint. Every other page (the
// settings window, a plain browser, the tests' stub bridges) draws its own.
//
// What the user sees must be right in every frame, not only at rest, and the page's frames reach
// the screen later than the page lays them out. So every report carries the number of the page
// frame it was measured in, and that frame paints the number into a marker pixel in the window's
// top-left corner. The host reads the marker of the frame it shows, draws that frame's sprites,
// and paints the page's own pixel there again (its neighbour in the top row: the margin's nothing,
// or the bar's top edge where the window is fitted to the bar).
//
// What moves a sprite without a page frame the host can follow stays with the page: a sprite under
// a running transition or animation (the compositor may run those on its own) or inside a list
// that scrolls (scrolled off the page's thread). The page draws those itself and hands them back
// once they rest; the hand-over happens within one page frame, so it neither blinks nor doubles.
//
// Measuring happens after the frame's layout (a resize observation, which runs after every
// animation-frame callback), so what is measured is what that frame paints.
import { createEffect, createSignal, onCleanup, type Accessor } from "solid-js";
import { invoke } from "./bridge";
// The message and its records, shared with the host.
import { MARKER_LIMIT, SPRITES_MESSAGE, type Box, type ShownSprite, type SpritesReport } from "./generated/hostSpritesProtocol";

export { SPRITES_MESSAGE, MARKER_LIMIT, type Box, type ShownSprite, type SpritesReport };

interface Entry {
  element: HTMLElement;
  sheet: string;
  address: string;
  moving: () => boolean;
  setByHost: (value: boolean) => void;
  // Whether the host drew it after the last measure (it starts so).
  byHost: boolean;
}

const entries = new Set<Entry>();
const [refused, setRefused] = createSignal<ReadonlySet<string>>(new Set());
// When each sheet was last named in a report sent. The host drops a sheet no report has named
// for a minute, so a sheet not named for half that long is offered again with its address.
const OFFER_AGAIN_MS = 30_000;
let given = new Map<string, number>();
let lastSent: string | null = null;
let scheduled = false;
let watching = false;
let marker: HTMLElement | null = null;
let probe: HTMLElement | null = null;
let observer: ResizeObserver | null = null;
// Frame numbers start anywhere, so that a reloaded page's numbers do not meet the last page's
// (the host keeps drawing the old page's frame until the new one shows).
let frameNumber = 0;

export function hostDrawsSprites(): boolean {
  return typeof window !== "undefined" && window.__MEWLARK_BRIDGE__?.hostDrawsSprites === true;
}

/** Whether the host draws sprites of this sheet (it could load it). */
export function hostDrawsSheet(sheet: string): boolean {
  return hostDrawsSprites() && !refused().has(sheet);
}

// Layout units are 1/64 px: kept exact, so that the host rounds to device pixels as the engine does.
const exact = (n: number) => Math.round(n * 64) / 64;
const round = (n: number) => Math.round(n * 100) / 100;

function intersect(a: Box, b: Box): Box {
  const x = Math.max(a[0], b[0]);
  const y = Math.max(a[1], b[1]);
  const right = Math.min(a[0] + a[2], b[0] + b[2]);
  const bottom = Math.min(a[1] + a[3], b[1] + b[3]);
  return [x, y, Math.max(0, right - x), Math.max(0, bottom - y)];
}

const scrolls = (v: string) => v === "auto" || v === "scroll" || v === "overlay";

interface Measured {
  shown: ShownSprite | null;
  // Something can move it between the page's frames: the page draws it.
  unsteady: boolean;
  // A running transition or animation moves or fades it.
  moved: boolean;
}

// The sprite as the window shows it, or null when nothing of it shows.
function measure(entry: Entry, moved: ReadonlySet<Element>): Measured {
  const { element } = entry;
  const none: Measured = { shown: null, unsteady: false, moved: false };
  if (!element.isConnected || element.getClientRects().length === 0) return none;
  const own = getComputedStyle(element);
  if (own.visibility !== "visible") return none;
  const box = element.getBoundingClientRect();
  const rect: Box = [box.left, box.top, box.width, box.height];
  if (rect[2] <= 0 || rect[3] <= 0) return none;
  let clip: Box = [0, 0, window.innerWidth, window.innerHeight];
  let alpha = 1;
  let unsteady = false;
  let inMotion = false;
  for (let node: Element | null = element; node; node = node.parentElement) {
    if (moved.has(node)) inMotion = unsteady = true;
    const style = node === element ? own : getComputedStyle(node);
    alpha *= Number.parseFloat(style.opacity || "1");
    if (node !== element && (style.overflowX !== "visible" || style.overflowY !== "visible")) {
      if ((scrolls(style.overflowY) && node.scrollHeight > node.clientHeight) ||
          (scrolls(style.overflowX) && node.scrollWidth > node.clientWidth)) unsteady = true;
      const outer = node.getBoundingClientRect();
      // The padding box: scrolled content shows inside the borders.
      const inner: Box = [outer.left + node.clientLeft, outer.top + node.clientTop, node.clientWidth, node.clientHeight];
      clip = intersect(clip, style.overflowX !== "visible" && style.overflowY !== "visible" ? inner
        : style.overflowX !== "visible" ? [inner[0], -1e6, inner[2], 2e6] : [-1e6, inner[1], 2e6, inner[3]]);
    }
  }
  clip = intersect(clip, rect);
  if (alpha <= 0 || clip[2] <= 0 || clip[3] <= 0) return { shown: null, unsteady, moved: inMotion };
  return {
    shown: {
      sheet: entry.sheet,
      rect: rect.map(exact) as Box,
      clip: clip.map(exact) as Box,
      alpha: round(alpha),
      moving: entry.moving(),
    },
    unsteady,
    moved: inMotion,
  };
}

// Properties whose transition moves nothing but the element itself.
const IN_PLACE = /^(opacity|transform|translate|scale|rotate|filter|backdrop-filter|box-shadow|color|background|border-color|border-(top|right|bottom|left)-color|outline|text-decoration|fill|stroke|visibility|border-radius)/;

interface Motion {
  // Elements that a running transition or animation moves or fades: their sprites go to the page.
  moved: Set<Element>;
  // A running transition changes sizes somewhere: every sprite may move.
  reflowing: boolean;
}

function runningMotion(): Motion {
  const motion: Motion = { moved: new Set(), reflowing: false };
  if (typeof document.getAnimations !== "function") return motion;
  for (const animation of document.getAnimations()) {
    if (animation.playState !== "running") continue;
    const effect = animation.effect as KeyframeEffect | null;
    const target = effect?.target;
    if (!target || effect?.pseudoElement) continue;
    motion.moved.add(target);
    const property = typeof CSSTransition !== "undefined" && animation instanceof CSSTransition
      ? animation.transitionProperty : "";
    if (property && !IN_PLACE.test(property)) motion.reflowing = true;
  }
  return motion;
}

function sortedEntries(): Entry[] {
  return [...entries].sort((a, b) =>
    a.element === b.element ? 0 : a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1,
  );
}

function measureAll(motion: Motion): { sprites: ShownSprite[]; inMotion: boolean } {
  const sprites: ShownSprite[] = [];
  let inMotion = motion.reflowing;
  for (const entry of sortedEntries()) {
    const measured = measure(entry, motion.moved);
    inMotion ||= measured.moved;
    const byHost = !(measured.unsteady || motion.reflowing);
    const takenBack = byHost && !entry.byHost;
    entry.byHost = byHost;
    entry.setByHost(byHost);
    // While the page drew it, its own pose (a pulse's grown and risen step) moved the box: the
    // host takes it where it rests, measured once the page has let go of it.
    const shown = takenBack ? measure(entry, motion.moved).shown : measured.shown;
    if (shown && byHost) sprites.push(shown);
  }
  return { sprites, inMotion };
}

function markerColour(frame: number): string {
  return `rgb(${(frame >> 16) & 0xff}, ${(frame >> 8) & 0xff}, ${frame & 0xff})`;
}

function nextFrameNumber(): number {
  if (frameNumber === 0) {
    const seed = new Uint32Array(1);
    if (typeof crypto !== "undefined" && crypto.getRandomValues) crypto.getRandomValues(seed);
    else seed[0] = Math.floor(Math.random() * MARKER_LIMIT);
    frameNumber = seed[0] % MARKER_LIMIT;
  }
  // Never 0: a black marker would read as a page painted black there.
  frameNumber = (frameNumber % MARKER_LIMIT) + 1;
  return frameNumber;
}

function report(sprites: ShownSprite[]): void {
  const text = JSON.stringify(sprites);
  if (text === lastSent) return;
  lastSent = text;
  const frame = nextFrameNumber();
  if (marker) marker.style.backgroundColor = markerColour(frame);
  const sheets: Record<string, string> = {};
  const now = performance.now();
  for (const sprite of sprites) {
    const named = given.get(sprite.sheet);
    given.set(sprite.sheet, now);
    if (named !== undefined && (named === now || now - named < OFFER_AGAIN_MS)) continue;
    const entry = [...entries].find((e) => e.sheet === sprite.sheet);
    if (entry) sheets[sprite.sheet] = new URL(entry.address, document.baseURI).href;
  }
  const message: SpritesReport = { frame, sprites, sheets };
  invoke(SPRITES_MESSAGE, message)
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
  scheduleSpritesReport();
}

// Measures, reports and keeps measuring every frame while something moves.
function measureFrame(): void {
  scheduled = false;
  if (!hostDrawsSprites()) return;
  const { sprites, inMotion } = measureAll(runningMotion());
  report(sprites);
  // While something moves a sprite, every frame is measured, until it rests (its end event also
  // brings a last measure). Motion elsewhere (a button's hover colour) is not followed.
  if (inMotion) requestAnimationFrame(() => scheduleSpritesReport());
}

/** Measures and reports in the next frame, after its layout. */
export function scheduleSpritesReport(): void {
  if (scheduled || !hostDrawsSprites()) return;
  scheduled = true;
  if (probe && observer) {
    // Resizing the probe has the frame's resize observation call back after its layout.
    probe.style.width = probe.style.width === "1px" ? "2px" : "1px";
  } else {
    requestAnimationFrame(measureFrame);
  }
}

function install(): void {
  if (watching) return;
  watching = true;
  marker = document.createElement("div");
  marker.className = "tn-frame-marker";
  marker.setAttribute("aria-hidden", "true");
  const devicePixel = () => marker?.style.setProperty("--tn-device-px", `${1 / (window.devicePixelRatio || 1)}px`);
  devicePixel();
  document.body.append(marker);
  if (typeof ResizeObserver !== "undefined") {
    probe = document.createElement("div");
    probe.className = "tn-frame-probe";
    probe.setAttribute("aria-hidden", "true");
    probe.style.width = "1px";
    document.body.append(probe);
    observer = new ResizeObserver(() => {
      if (scheduled) measureFrame();
    });
    observer.observe(probe);
  }
  const again = () => scheduleSpritesReport();
  new MutationObserver((records) => {
    // The marker's own colour and the probe's size are not changes of the layout.
    if (records.every((r) => r.target === marker || r.target === probe)) return;
    again();
  }).observe(document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
  });
  window.addEventListener("resize", () => {
    devicePixel();
    again();
  }, { passive: true });
  document.addEventListener("scroll", again, { capture: true, passive: true });
  document.addEventListener("transitionrun", again, { capture: true });
  document.addEventListener("transitionend", again, { capture: true });
  document.addEventListener("transitioncancel", again, { capture: true });
  document.addEventListener("animationstart", again, { capture: true });
  document.addEventListener("animationend", again, { capture: true });
}

/**
 * Hands a sprite element to the host while it draws the sheet: `element` is the sprite's box,
 * `sheet` the id of its sheet and `address` where the sheet comes from (a file of the page or a
 * data address); `moving` says whether it steps. Answers whether the host draws it now (the page
 * draws it otherwise). Nothing happens where the host does not draw.
 */
export function useHostSprite(
  element: () => HTMLElement | undefined,
  sheet: () => string,
  address: () => string,
  moving: () => boolean,
): Accessor<boolean> {
  const [byHost, setByHost] = createSignal(true);
  createEffect(() => {
    const el = element();
    const id = sheet();
    if (!el || !hostDrawsSheet(id)) return;
    install();
    const entry: Entry = { element: el, sheet: id, address: address(), moving, setByHost, byHost: true };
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
  return () => hostDrawsSprites() && byHost();
}

/** Whether the bar should draw the sprite probe (MEWLARK_SPRITE_PROBE=1: where the host draws). */
export function spriteProbe(): boolean {
  return typeof window !== "undefined" && window.__MEWLARK_BRIDGE__?.spriteProbe === true;
}

/** Forgets what was reported (a test's fresh page). */
export function resetHostSprites(): void {
  entries.clear();
  given = new Map();
  lastSent = null;
  scheduled = false;
  setRefused(new Set<string>());
}
