import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createComponent, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { PixelIcon } from "../../src/PixelIcon";
import { resetHostSprites, SPRITES_MESSAGE, type SpritesReport } from "../../src/hostSprites";
import { SPRITE_FRAME_MS, setSpritesAwake, spriteClockRunning, SpritesShown } from "../../src/spriteClock";
import type { PixelCatState } from "../../src/types";

// jsdom lays nothing out: boxes come from data-box ("x y w h"), and an element shows unless it or
// an ancestor has display none.
function boxOf(el: Element): DOMRect {
  const own = (el as HTMLElement).dataset?.box;
  const sprite = el.classList.contains("tn-pixel-cat-sprite") || el.classList.contains("tn-pixel-companion-sprite");
  const inBox = el.closest("[data-box]") as HTMLElement | null;
  const [x, y, w, h] = (own ?? (sprite ? inBox?.dataset.box : undefined) ?? "0 0 400 300").split(" ").map(Number);
  return new DOMRect(x, y, w, h);
}

function hidden(el: Element | null): boolean {
  for (let node = el; node; node = node.parentElement) if (getComputedStyle(node).display === "none") return true;
  return false;
}

let calls: SpritesReport[] = [];
let refuse: string[] = [];

function install(hostDrawsSprites: boolean) {
  calls = [];
  refuse = [];
  Object.defineProperty(window, "__MEWLARK_BRIDGE__", {
    configurable: true,
    value: {
      hostDrawsSprites,
      invoke: async (command: string, args: Record<string, unknown>) => {
        if (command !== SPRITES_MESSAGE) throw new Error(`unexpected ${command}`);
        calls.push(JSON.parse(JSON.stringify(args)) as SpritesReport);
        return { refused: refuse };
      },
      listen: () => () => {},
    },
  });
}

async function frames(n = 1) {
  for (let i = 0; i < n; i++) {
    await vi.advanceTimersByTimeAsync(16);
  }
}

describe("sprites drawn by the host", () => {
  let root: HTMLDivElement;
  let dispose: () => void = () => {};

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 16));
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return boxOf(this);
    });
    vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
      return (hidden(this) ? [] : [boxOf(this)]) as unknown as DOMRectList;
    });
    for (const [name, side] of [["clientWidth", "width"], ["clientHeight", "height"]] as const) {
      vi.spyOn(HTMLElement.prototype, name, "get").mockImplementation(function (this: HTMLElement) {
        return boxOf(this)[side];
      });
    }
    setSpritesAwake(true);
    resetHostSprites();
    root = document.createElement("div");
    document.body.append(root);
  });
  afterEach(() => {
    dispose();
    root.remove();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  function mount(state: () => PixelCatState) {
    dispose = render(() => {
      const shown = document.createElement("div");
      shown.dataset.box = "10 4 23 23";
      shown.append(createComponent(PixelIcon, {
        agent: "claude",
        get state() { return state(); },
        showCompanion: false,
      }) as Node);
      // A card list that is not displayed: its sprite is not reported.
      const none = document.createElement("div");
      none.style.display = "none";
      none.append(createComponent(PixelIcon, { agent: "codex", state: "wait", sessionIcon: true }) as Node);
      // A scrolled list 30 px high: the card's sprite at y 40 shows its top 10 px.
      const list = document.createElement("div");
      list.dataset.box = "0 20 200 30";
      list.style.overflowY = "auto";
      const card = document.createElement("div");
      card.dataset.box = "100 40 28 28";
      card.append(createComponent(PixelIcon, { agent: "gemini", state: "std", sessionIcon: true, showCompanion: false }) as Node);
      list.append(card);
      // Sprites of the collapsed bar's hidden detail are not shown at all.
      const rest = createComponent(SpritesShown.Provider, {
        value: () => false,
        get children() {
          return createComponent(PixelIcon, { agent: "aider", state: "std" });
        },
      }) as Node;
      return [shown, none, list, rest];
    }, root);
  }

  test("reports the shown sprites once per change, never per step, and leaves their boxes empty", async () => {
    install(true);
    const [state, setState] = createSignal<PixelCatState>("edit");
    mount(state);
    await frames(4);
    expect(calls).toHaveLength(1);
    const first = calls[0];
    expect(first.sprites).toEqual([
      { sheet: "cat-edit", rect: [10, 4, 23, 23], clip: [10, 4, 23, 23], alpha: 1, moving: true },
      { sheet: "cat-std", rect: [100, 40, 28, 28], clip: [100, 40, 28, 10], alpha: 1, moving: true },
    ]);
    expect(Object.keys(first.sheets).sort()).toEqual(["cat-edit", "cat-std"]);
    expect(first.sheets["cat-edit"]).toMatch(/cat-edit-sheet/);
    // The page neither steps nor paints the host's sprites.
    const cat = root.querySelector<HTMLElement>('[aria-label="claude pixel mascot"]')!;
    expect(cat.classList.contains("tn-pixel-by-host")).toBe(true);
    expect(cat.style.backgroundPosition).toBe("");
    expect(spriteClockRunning()).toBe(false);

    // Many steps and page changes that move nothing: no further report.
    root.append(document.createElement("span"));
    await vi.advanceTimersByTimeAsync(SPRITE_FRAME_MS * 20);
    expect(calls).toHaveLength(1);

    // A new state: one report, carrying only the sheet the host has not had.
    setState("alert");
    await frames(5);
    expect(calls).toHaveLength(2);
    expect(calls[1].sprites[0].sheet).toBe("cat-alert");
    expect(Object.keys(calls[1].sheets)).toEqual(["cat-alert"]);

    // Resting sprites are still shown, on their first frame.
    setSpritesAwake(false);
    await frames(4);
    expect(calls).toHaveLength(3);
    expect(calls[2].sprites.map((s) => s.moving)).toEqual([false, false]);
  });

  test("a sheet no report has named for half a minute is offered again: the host drops idle sheets", async () => {
    install(true);
    const [state, setState] = createSignal<PixelCatState>("edit");
    mount(state);
    await frames(4);
    setState("alert");
    await frames(5);
    setState("edit");
    await frames(5);
    expect(calls.map((c) => Object.keys(c.sheets).sort())).toEqual([["cat-edit", "cat-std"], ["cat-alert"], []]);
    await vi.advanceTimersByTimeAsync(31_000);
    setState("alert");
    await frames(5);
    expect(Object.keys(calls.at(-1)!.sheets).sort()).toEqual(["cat-alert", "cat-std"]);
  });

  test("a sheet the host cannot draw, or a page without the host's layer, is drawn by the page", async () => {
    install(true);
    refuse = ["cat-edit"];
    mount(() => "edit");
    await frames(5);
    const cat = root.querySelector<HTMLElement>('[aria-label="claude pixel mascot"]')!;
    expect(cat.classList.contains("tn-pixel-by-host")).toBe(false);
    expect(spriteClockRunning()).toBe(true);
    await vi.advanceTimersByTimeAsync(SPRITE_FRAME_MS);
    expect(cat.style.backgroundPosition).not.toBe("0px 0px");
    // The host's answer is final for that sheet: the next list leaves it out.
    expect(calls.at(-1)!.sprites.map((s) => s.sheet)).toEqual(["cat-std"]);
    dispose();

    install(false);
    resetHostSprites();
    mount(() => "edit");
    await frames(5);
    expect(calls).toHaveLength(0);
    expect(root.querySelector(".tn-pixel-by-host")).toBeNull();
  });

  // Each list names its page frame, which that frame paints into the marker pixel; what moves
  // without a frame the host can follow (a running transition or animation over the sprite, a
  // list that scrolls) is drawn by the page until it rests, and the lists leave it out meanwhile.
  test("each list names its frame in the marker, and the page takes the sprites that move", async () => {
    install(true);
    mount(() => "edit");
    await frames(4);
    const marker = document.querySelector<HTMLElement>(".tn-frame-marker")!;
    const colour = (frame: number) => `rgb(${(frame >> 16) & 255}, ${(frame >> 8) & 255}, ${frame & 255})`;
    expect(calls).toHaveLength(1);
    expect(marker.style.backgroundColor).toBe(colour(calls[0].frame));
    const cat = root.querySelector<HTMLElement>('[aria-label="claude pixel mascot"]')!;
    const card = root.querySelector<HTMLElement>('[aria-label="gemini pixel mascot"]')!;

    // A transition runs on the summary's box: its cat goes to the page, the card's stays.
    const running = { playState: "running", effect: { target: cat.parentElement!.parentElement, pseudoElement: null } };
    let animations: unknown[] = [running];
    Object.defineProperty(document, "getAnimations", { configurable: true, value: () => animations });
    document.body.dispatchEvent(new Event("transitionrun"));
    await frames(2);
    const moving = calls.at(-1)!;
    expect(moving.sprites.map((s) => s.sheet)).toEqual(["cat-std"]);
    expect(moving.frame).not.toBe(calls[0].frame);
    expect(marker.style.backgroundColor).toBe(colour(moving.frame));
    expect(cat.classList.contains("tn-pixel-by-host")).toBe(false);
    expect(card.classList.contains("tn-pixel-by-host")).toBe(true);
    expect(spriteClockRunning()).toBe(true);

    // It rests: the host has it again, with a new frame number.
    animations = [];
    document.body.dispatchEvent(new Event("transitionend"));
    await frames(2);
    expect(calls.at(-1)!.sprites.map((s) => s.sheet)).toEqual(["cat-edit", "cat-std"]);
    expect(calls.at(-1)!.frame).not.toBe(moving.frame);
    expect(cat.classList.contains("tn-pixel-by-host")).toBe(true);

    // The card's list overflows, so the wheel may scroll it off the page's thread: the page draws it.
    const list = card.closest("[data-box='0 20 200 30']") as HTMLElement;
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => 90 });
    list.dispatchEvent(new Event("scroll"));
    await frames(2);
    expect(calls.at(-1)!.sprites.map((s) => s.sheet)).toEqual(["cat-edit"]);
    expect(card.classList.contains("tn-pixel-by-host")).toBe(false);
    delete (document as { getAnimations?: unknown }).getAnimations;
  });
});
