import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createComponent, createRoot, createSignal } from "solid-js";
import {
  keepSpritesAwakeWhileUsed,
  setSpritesAwake,
  SPRITE_FRAME_MS,
  SPRITES_REST_AFTER_MS,
  spriteClockRunning,
  SpritesShown,
  usePulse,
  useSpriteFrame,
} from "../../src/spriteClock";

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("sprite clock", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    // Frames follow the wall clock: start at the beginning of a cycle.
    vi.setSystemTime(0);
    setVisibility("visible");
    setSpritesAwake(true);
  });
  afterEach(() => vi.useRealTimers());

  test("steps only while a sprite moves, the window is awake and the page is visible", () => {
    const sprite = createRoot((dispose) => {
      const [moving, setMoving] = createSignal(true);
      return { frame: useSpriteFrame(moving), setMoving, dispose };
    });
    const { frame, setMoving, dispose } = sprite;
    expect(spriteClockRunning()).toBe(true);
    vi.advanceTimersByTime(SPRITE_FRAME_MS * 3);
    expect(frame()).toBe(3);
    vi.advanceTimersByTime(SPRITE_FRAME_MS * 5);
    expect(frame()).toBe(0); // eight frames wrap round

    // The collapsed, idle bar: everything rests on the first frame and no timer runs.
    vi.advanceTimersByTime(SPRITE_FRAME_MS * 2);
    setSpritesAwake(false);
    expect(spriteClockRunning()).toBe(false);
    expect(frame()).toBe(0);
    setSpritesAwake(true);
    expect(spriteClockRunning()).toBe(true);

    // A hidden page never steps.
    setVisibility("hidden");
    expect(spriteClockRunning()).toBe(false);
    setVisibility("visible");
    expect(spriteClockRunning()).toBe(true);

    setMoving(false);
    expect(spriteClockRunning()).toBe(false);
    setMoving(true);
    expect(spriteClockRunning()).toBe(true);
    // Removed sprites stop the clock.
    dispose();
    expect(spriteClockRunning()).toBe(false);
  });

  test("two sprites share one clock, which runs until the last one goes", () => {
    const disposeFirst = createRoot((dispose) => {
      useSpriteFrame(() => true);
      return dispose;
    });
    const disposeSecond = createRoot((dispose) => {
      useSpriteFrame(() => true);
      return dispose;
    });
    disposeFirst();
    expect(spriteClockRunning()).toBe(true);
    disposeSecond();
    expect(spriteClockRunning()).toBe(false);
  });

  test("a preview window's sprites rest a while after the user's last activity and wake with the next", () => {
    const { frame, dispose } = createRoot((dispose) => ({ frame: useSpriteFrame(() => true), dispose }));
    const stop = keepSpritesAwakeWhileUsed(window);
    expect(spriteClockRunning()).toBe(true);
    vi.advanceTimersByTime(SPRITES_REST_AFTER_MS - SPRITE_FRAME_MS);
    window.dispatchEvent(new Event("pointermove")); // the user is still there
    vi.advanceTimersByTime(SPRITES_REST_AFTER_MS - SPRITE_FRAME_MS);
    expect(spriteClockRunning()).toBe(true);
    vi.advanceTimersByTime(SPRITE_FRAME_MS);
    expect(spriteClockRunning()).toBe(false);
    expect(frame()).toBe(0);
    for (const activity of ["keydown", "wheel", "pointerdown", "focus"]) {
      setSpritesAwake(false);
      window.dispatchEvent(new Event(activity));
      expect(spriteClockRunning()).toBe(true);
    }
    // Undone (the window closes): no timer is left to put another window's sprites to sleep.
    stop();
    vi.advanceTimersByTime(SPRITES_REST_AFTER_MS * 2);
    expect(spriteClockRunning()).toBe(true);
    dispose();
  });

  test("the attention pulse rises and grows to mid-cycle with the sprite frames, and rests with them", () => {
    const { pulse, dispose } = createRoot((dispose) => ({ pulse: usePulse(0.06), dispose }));
    const seen: string[] = [];
    for (let f = 0; f < 9; f++) {
      seen.push(pulse());
      vi.advanceTimersByTime(SPRITE_FRAME_MS);
    }
    // The clock is shared, so the cycle may start anywhere: its rest and its peak are four frames apart.
    const rest = seen.indexOf("none");
    expect(rest).toBeGreaterThanOrEqual(0);
    expect(rest).toBeLessThan(8);
    expect(seen[(rest + 2) % 8]).toBe("translateY(-0.5px) scale(1.03)");
    expect(seen[(rest + 4) % 8]).toBe("translateY(-1px) scale(1.06)");
    expect(seen[(rest + 6) % 8]).toBe(seen[(rest + 2) % 8]);
    expect(seen[8]).toBe(seen[0]); // one cycle: eight frames
    // With the window's sprites asleep, the badge stands still and nothing ticks.
    vi.advanceTimersByTime(SPRITE_FRAME_MS * 2);
    setSpritesAwake(false);
    expect(pulse()).toBe("none");
    expect(spriteClockRunning()).toBe(false);
    dispose();
  });

  test("sprites in an area that is not shown rest, and step again once it shows", () => {
    const [shown, setShown] = createSignal(false);
    const { frame, dispose } = createRoot((dispose) => {
      let frame: () => number = () => -1;
      createComponent(SpritesShown.Provider, {
        value: shown,
        get children() {
          frame = useSpriteFrame(() => true);
          return null;
        },
      });
      return { frame, dispose };
    });
    expect(spriteClockRunning()).toBe(false);
    vi.advanceTimersByTime(SPRITE_FRAME_MS * 3);
    expect(frame()).toBe(0);
    setShown(true);
    expect(spriteClockRunning()).toBe(true);
    // It joins the wall clock's cycle where it is, like every sprite shown at that moment.
    expect(frame()).toBe(3);
    vi.advanceTimersByTime(SPRITE_FRAME_MS * 2);
    expect(frame()).toBe(5);
    setShown(false);
    expect(spriteClockRunning()).toBe(false);
    expect(frame()).toBe(0);
    dispose();
  });
});
