// The attention badge's pulse (1px up and grown at mid-cycle, in step with the cats). Where the
// host draws the bar's sprites, the badge's eight poses are painted once into a sprite sheet of
// their own and handed to the host like a cat's: a request can wait for an hour without the web
// view painting a single step. The page keeps the badge's box, label and glow; the host draws its
// body. Everywhere else (and while a layout moves it) the page pulses the badge itself.
import { createEffect, createSignal, onCleanup, useContext, type Accessor } from "solid-js";
import { hostDrawsSheet, hostDrawsSprites, useHostSprite } from "./hostSprites";
import { PULSE_LIFT_PX, pulsePhase, SPRITE_FRAMES, spritesAwake, SpritesShown, usePulse } from "./spriteClock";

// The largest frame the host takes (its bound on a sheet's frame edge), in device pixels.
const MAX_FRAME_DEVICE_PX = 256;

/** The square frame (CSS px) that holds every pose of a w x h badge: grown, risen, with a pixel to spare. */
export function pulseFrameEdge(width: number, height: number, grow: number): number {
  const edge = Math.ceil(Math.max(width, height) * (1 + grow) + 2 * PULSE_LIFT_PX) + 2;
  return edge % 2 === 0 ? edge : edge + 1;
}

const px = (value: string) => Number.parseFloat(value) || 0;

function visible(colour: string): boolean {
  return colour !== "" && colour !== "transparent" && !/rgba\([^)]*,\s*0\)$/.test(colour);
}

function roundedBox(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, style: CSSStyleDeclaration) {
  const limit = Math.min(w, h) / 2;
  const radius = (value: string) => Math.min(limit, value.endsWith("%") ? (px(value) / 100) * Math.min(w, h) : px(value));
  const [tl, tr, br, bl] = [
    style.borderTopLeftRadius,
    style.borderTopRightRadius,
    style.borderBottomRightRadius,
    style.borderBottomLeftRadius,
  ].map(radius);
  ctx.beginPath();
  ctx.moveTo(x + tl, y);
  ctx.arcTo(x + w, y, x + w, y + h, tr);
  ctx.arcTo(x + w, y + h, x, y + h, br);
  ctx.arcTo(x, y + h, x, y, bl);
  ctx.arcTo(x, y, x + w, y, tl);
  ctx.closePath();
}

// Where the badge is on the page: its top-left corner and how much a transform of an ancestor
// (the collapsed row fading in) scales what is measured.
interface Origin {
  left: number;
  top: number;
  ratio: number;
}

// Paints `element` as it shows at rest (its fill, its text, its children, a tail drawn as a
// bordered ::after), with the badge's top-left corner at 0,0. Its glow stays the page's.
function paintElement(ctx: CanvasRenderingContext2D, element: HTMLElement, origin: Origin) {
  const style = getComputedStyle(element);
  const measured = element.getBoundingClientRect();
  const x = (measured.left - origin.left) / origin.ratio;
  const y = (measured.top - origin.top) / origin.ratio;
  const box = { width: measured.width / origin.ratio, height: measured.height / origin.ratio };
  if (visible(style.backgroundColor)) {
    roundedBox(ctx, x, y, box.width, box.height, style);
    ctx.fillStyle = style.backgroundColor;
    ctx.fill();
  }
  for (const node of element.childNodes) {
    if (node instanceof HTMLElement) {
      if (!node.classList.contains("tn-pulse-sprite")) paintElement(ctx, node, origin);
    } else if (node.nodeType === Node.TEXT_NODE && node.textContent && node.textContent.trim() !== "") {
      const range = document.createRange();
      range.selectNodeContents(node);
      const text = range.getBoundingClientRect();
      ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      ctx.fillStyle = style.color;
      ctx.textBaseline = "alphabetic";
      const metrics = ctx.measureText(node.textContent);
      const ascent = metrics.fontBoundingBoxAscent ?? metrics.actualBoundingBoxAscent;
      const descent = metrics.fontBoundingBoxDescent ?? metrics.actualBoundingBoxDescent;
      const top = (text.top - origin.top) / origin.ratio;
      const baseline = top + (text.height / origin.ratio - (ascent + descent)) / 2 + ascent;
      ctx.fillText(node.textContent, (text.left - origin.left) / origin.ratio, baseline);
    }
  }
  // A speech-bubble tail: a zero-sized box with a coloured top border and a transparent right one.
  const after = getComputedStyle(element, "::after");
  const top = px(after.borderTopWidth);
  const right = px(after.borderRightWidth);
  if (after.content && after.content !== "none" && top > 0 && visible(after.borderTopColor)) {
    const left = x + px(after.left);
    const upper = y + box.height - px(after.bottom) - top;
    ctx.beginPath();
    ctx.moveTo(left, upper);
    ctx.lineTo(left + right, upper);
    ctx.lineTo(left, upper + top);
    ctx.closePath();
    ctx.fillStyle = after.borderTopColor;
    ctx.fill();
  }
}

export interface PulseSheet {
  id: string;
  address: string;
  // The frame's edge in CSS px.
  edge: number;
}

// A short, stable name for a sheet's look (the host keys sheets by name).
function nameOf(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return `pulse-${(hash >>> 0).toString(36)}-${text.length.toString(36)}`;
}

/**
 * The eight poses of `badge` (which must be at rest: no transform of its own) in one sheet of
 * square frames at the window's device pixels, or null where no canvas can make one or the frame
 * would be larger than the host draws. The element's "by host" look is lifted while it is read.
 */
export function renderPulseSheet(badge: HTMLElement, grow: number, scale = window.devicePixelRatio || 1): PulseSheet | null {
  // The layout's own size (border-box sizing), unrounded and untouched by any transform.
  const own = getComputedStyle(badge);
  const width = px(own.width) || badge.offsetWidth;
  const height = px(own.height) || badge.offsetHeight;
  if (width <= 0 || height <= 0) return null;
  const edge = pulseFrameEdge(width, height, grow);
  const device = Math.round(edge * scale);
  if (device > MAX_FRAME_DEVICE_PX || Math.abs(device - edge * scale) > 1e-6) return null;
  const canvas = document.createElement("canvas");
  canvas.width = device * SPRITE_FRAMES;
  canvas.height = device;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  // Read at rest and in its own colours: no pulse, no "by host" transparency.
  const hidden = badge.classList.contains("tn-pulse-by-host");
  const transform = badge.style.transform;
  badge.classList.remove("tn-pulse-by-host");
  badge.style.transform = "none";
  try {
    const rect = badge.getBoundingClientRect();
    const origin: Origin = { left: rect.left, top: rect.top, ratio: rect.width / width || 1 };
    for (let frame = 0; frame < SPRITE_FRAMES; frame++) {
      const phase = pulsePhase(frame);
      const grown = 1 + grow * phase;
      ctx.save();
      ctx.translate(frame * device, 0);
      ctx.beginPath();
      ctx.rect(0, 0, device, device);
      ctx.clip();
      ctx.scale(scale, scale);
      // The transform's origin is the badge's centre, which sits at the frame's centre.
      ctx.translate(edge / 2, edge / 2 - PULSE_LIFT_PX * phase);
      ctx.scale(grown, grown);
      ctx.translate(-width / 2, -height / 2);
      paintElement(ctx, badge, origin);
      ctx.restore();
    }
  } finally {
    badge.style.transform = transform;
    if (hidden) badge.classList.add("tn-pulse-by-host");
  }
  let address: string;
  try {
    address = canvas.toDataURL("image/png");
  } catch {
    return null;
  }
  if (!address.startsWith("data:image/png")) return null;
  return { id: nameOf(address), address, edge };
}

export interface AttentionPulse {
  // The badge's element and the sprite box inside it (centred on the badge, one frame square).
  setBadge: (element: HTMLElement) => void;
  setSprite: (element: HTMLElement) => void;
  // The badge's transform while the page pulses it ("none" while the host does).
  transform: Accessor<string>;
  // Whether the host draws the badge's body now (the page then leaves it transparent).
  byHost: Accessor<boolean>;
  // The sprite box's edge in px (0 without a sheet).
  frameEdge: Accessor<number>;
}

/**
 * The pulse of a badge that grows by `grow` at mid-cycle. `look` changes whenever what the badge
 * shows changes (its kind, its count): its poses are painted again then.
 */
export function useAttentionPulse(grow: number, look: () => unknown): AttentionPulse {
  const [badge, setBadge] = createSignal<HTMLElement>();
  const [sprite, setSprite] = createSignal<HTMLElement>();
  const [sheet, setSheet] = createSignal<PulseSheet | null>(null);
  const [resized, setResized] = createSignal(0);
  const shown = useContext(SpritesShown);
  // A new font size or a wider count changes the badge's size: its poses are painted again.
  createEffect(() => {
    const element = badge();
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setResized((n) => n + 1));
    observer.observe(element);
    onCleanup(() => observer.disconnect());
  });
  createEffect(() => {
    const element = badge();
    look();
    resized();
    if (!element || !hostDrawsSprites() || !shown()) return;
    // After the frame's layout, with the page's fonts: the badge as it shows.
    let cancelled = false;
    const paint = () => {
      if (cancelled || !element.isConnected) return;
      const made = renderPulseSheet(element, grow);
      const current = sheet();
      if (!made || !current || made.id !== current.id) setSheet(made);
    };
    const fonts = typeof document !== "undefined" ? document.fonts?.ready : undefined;
    const frame = requestAnimationFrame(() => (fonts ? void fonts.then(paint, paint) : paint()));
    onCleanup(() => {
      cancelled = true;
      cancelAnimationFrame(frame);
    });
  });
  const moving = () => spritesAwake() && shown();
  const held = useHostSprite(
    () => (sheet() && shown() ? sprite() : undefined),
    () => sheet()?.id ?? "",
    () => sheet()?.address ?? "",
    moving,
  );
  const byHost = () => {
    const current = sheet();
    return !!current && hostDrawsSheet(current.id) && held();
  };
  return {
    setBadge,
    setSprite,
    transform: usePulse(grow, byHost),
    byHost,
    frameEdge: () => sheet()?.edge ?? 0,
  };
}
