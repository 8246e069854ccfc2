// One clock steps every moving sprite on the page at the sheets' own frame rate (8 frames in
// 1.28 s). It runs only while a sprite that should move is shown and the page is visible: a CSS
// animation would make the web view redraw at display rate for ever, even with nothing to see.
import { createContext, createEffect, createSignal, onCleanup, useContext } from "solid-js";
// The sheets' frame count and frame time, shared with the host (which steps the bar's sprites).
import { SPRITE_FRAME_MS, SPRITE_FRAMES } from "./generated/hostSpritesProtocol";

export { SPRITE_FRAME_MS, SPRITE_FRAMES };

// The frame every sprite shows at a moment, taken from the wall clock: the page and the host (which
// draws the bar's resting sprites over the page) step to the same frame at the same time, so a
// sprite handed between them keeps its pose.
export function wallClockFrame(now = Date.now()): number {
  return Math.floor(now / SPRITE_FRAME_MS) % SPRITE_FRAMES;
}

const [frame, setFrame] = createSignal(0);
// Whether the window's sprites are awake as a whole: the bar puts them to sleep when it is
// collapsed and nothing is happening. Other windows leave it on.
const [awake, setAwake] = createSignal(true);
let movers = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let watchingVisibility = false;

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

// Shows the wall clock's frame and waits for the next one's start.
function step(): void {
  const now = Date.now();
  setFrame(wallClockFrame(now));
  timer = setTimeout(step, SPRITE_FRAME_MS - (now % SPRITE_FRAME_MS));
}

function sync(): void {
  const run = movers > 0 && pageVisible();
  if (run && timer === null) {
    step();
  } else if (!run && timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  if (!watchingVisibility && typeof document !== "undefined") {
    watchingVisibility = true;
    document.addEventListener("visibilitychange", sync);
  }
}

export function setSpritesAwake(value: boolean): void {
  setAwake(value);
}

export function spritesAwake(): boolean {
  return awake();
}

// How long a window's sprites keep moving after the user last did something in it.
export const SPRITES_REST_AFTER_MS = 5000;
const USER_ACTIVITY = ["pointermove", "pointerdown", "wheel", "keydown", "focus"] as const;

// For a window that only shows sprites as previews (settings): they move while the user is at the
// window and rest on their first frame a few seconds after the last pointer, wheel or key activity
// in it, waking with the next. A window left open then costs nothing to draw. Returns the undo.
export function keepSpritesAwakeWhileUsed(target: Window, restMs = SPRITES_REST_AFTER_MS): () => void {
  let rest: ReturnType<typeof setTimeout> | undefined;
  const wake = () => {
    setAwake(true);
    clearTimeout(rest);
    rest = setTimeout(() => setAwake(false), restMs);
  };
  for (const name of USER_ACTIVITY) target.addEventListener(name, wake, { passive: true });
  wake();
  return () => {
    clearTimeout(rest);
    for (const name of USER_ACTIVITY) target.removeEventListener(name, wake);
    setAwake(true);
  };
}

// Whether the sprites inside are on screen at all. The bar's detail area stays in the page while
// the bar is collapsed, hidden; its cards' sprites rest then, instead of being restyled at every
// step for nobody.
export const SpritesShown = createContext<() => boolean>(() => true);

export function spriteClockRunning(): boolean {
  return timer !== null;
}

export interface SpriteMotion {
  // The frame the page draws: steps while the sprite moves and the page draws it, else the first.
  frame: () => number;
  // Whether the sprite steps (it should move, the window's sprites are awake and it is shown).
  moving: () => boolean;
  // Whether the sprite is on screen at all (not inside a hidden part of the window).
  shown: () => boolean;
}

// A sprite's motion. `drawnElsewhere` says that something other than the page (the host) draws
// it: it still moves, but it does not keep the page's clock running.
export function useSpriteMotion(wanted: () => boolean, drawnElsewhere: () => boolean = () => false): SpriteMotion {
  const shown = useContext(SpritesShown);
  const moving = () => wanted() && awake() && shown();
  const [counted, setCounted] = createSignal(false);
  createEffect(() => {
    const now = moving() && !drawnElsewhere();
    if (now === counted()) return;
    movers += now ? 1 : -1;
    setCounted(now);
    sync();
  });
  onCleanup(() => {
    if (counted()) {
      movers -= 1;
      sync();
    }
  });
  return { frame: () => (counted() ? frame() : 0), moving, shown };
}

// The frame a sprite shows: it steps while `moving()` holds (and the window's sprites are awake),
// and rests on the first frame otherwise.
export function useSpriteFrame(moving: () => boolean): () => number {
  return useSpriteMotion(moving).frame;
}

// How far an attention badge rises at mid-cycle, in px.
export const PULSE_LIFT_PX = 1;

/** The attention pulse's share at a sprite frame: 0 at the ends, 1 at mid-cycle, eased. */
export function pulsePhase(frame: number): number {
  const phase = (1 - Math.cos((2 * Math.PI * frame) / SPRITE_FRAMES)) / 2;
  return phase < 1e-6 ? 0 : phase;
}

/** A badge's pulse at a sprite frame: up by 1px and grown by `grow` at mid-cycle, back at the ends. */
export function pulseTransform(grow: number, frame: number): string {
  const phase = pulsePhase(frame);
  if (phase === 0) return "none";
  const round = (n: number) => Math.round(n * 1000) / 1000;
  return `translateY(${round(-PULSE_LIFT_PX * phase)}px) scale(${round(1 + grow * phase)})`;
}

// The attention pulse of a badge, as a transform the page applies. It is stepped with the sprites'
// frames, not run as a CSS animation: an endless transform animation has the compositor draw the
// window at display rate for as long as a request waits (a quarter of a core without a GPU), while
// the cat beside the badge steps anyway. `drawnElsewhere`: the host draws the poses (pulseSheet.ts),
// so the badge rests in the page and keeps no clock running.
export function usePulse(grow: number, drawnElsewhere: () => boolean = () => false): () => string {
  const motion = useSpriteMotion(() => true, drawnElsewhere);
  return () => (drawnElsewhere() ? "none" : pulseTransform(grow, motion.frame()));
}
