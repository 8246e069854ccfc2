// Sprite sheets at the size they are shown, in device pixels. Pixel art drawn through a scaling
// step looks different from one engine to another (the host draws the bar's resting cats, the page
// the rest); scaled here once per sheet and size, nearest neighbour with the one rule both use
// (target pixel i shows source pixel floor((2i + 1) * source / (2 * target)), the pixel under its
// centre), and then drawn 1:1, a cat looks the same whoever draws it.
import { createEffect, createSignal, onCleanup, type Accessor } from "solid-js";
import { SPRITE_FRAMES } from "./spriteClock";

const made = new Map<string, Promise<string>>();

async function scaleSheet(address: string, size: number): Promise<string> {
  const image = new Image();
  image.src = address;
  await image.decode();
  const edge = image.naturalHeight;
  const width = image.naturalWidth;
  if (edge <= 0 || width !== edge * SPRITE_FRAMES) return address;
  if (size === edge) return address;
  const source = document.createElement("canvas");
  source.width = width;
  source.height = edge;
  const reading = source.getContext("2d", { willReadFrequently: true });
  if (!reading) return address;
  reading.drawImage(image, 0, 0);
  const from = reading.getImageData(0, 0, width, edge).data;
  const target = document.createElement("canvas");
  target.width = size * SPRITE_FRAMES;
  target.height = size;
  const writing = target.getContext("2d");
  if (!writing) return address;
  const out = writing.createImageData(size * SPRITE_FRAMES, size);
  for (let y = 0; y < size; y++) {
    const sy = Math.floor(((2 * y + 1) * edge) / (2 * size));
    for (let f = 0; f < SPRITE_FRAMES; f++) {
      for (let x = 0; x < size; x++) {
        const sx = f * edge + Math.floor(((2 * x + 1) * edge) / (2 * size));
        const s = (sy * width + sx) * 4;
        const t = (y * size * SPRITE_FRAMES + f * size + x) * 4;
        out.data[t] = from[s];
        out.data[t + 1] = from[s + 1];
        out.data[t + 2] = from[s + 2];
        out.data[t + 3] = from[s + 3];
      }
    }
  }
  writing.putImageData(out, 0, 0);
  return target.toDataURL("image/png");
}

/** The sheet's address at `size` css px on this screen; the original until the copy is made. */
export function useSheetAtSize(address: () => string, size: () => number): Accessor<string> {
  const [scaled, setScaled] = createSignal(address());
  const [ratio, setRatio] = createSignal(typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1);
  if (typeof window !== "undefined") {
    const again = () => setRatio(window.devicePixelRatio || 1);
    window.addEventListener("resize", again, { passive: true });
    onCleanup(() => window.removeEventListener("resize", again));
  }
  createEffect(() => {
    const from = address();
    const device = Math.round(size() * ratio());
    setScaled(from);
    // Without a canvas (tests' documents) the engine scales the sheet itself.
    if (typeof document === "undefined" || typeof HTMLCanvasElement === "undefined" ||
        !document.createElement("canvas").getContext?.("2d")) return;
    const key = `${device}|${from}`;
    let made_ = made.get(key);
    if (!made_) {
      made_ = scaleSheet(from, device).catch(() => from);
      made.set(key, made_);
    }
    let current = true;
    onCleanup(() => (current = false));
    void made_.then((url) => current && setScaled(url));
  });
  return scaled;
}
