#!/usr/bin/env node
// Draws the mascot's eight sprite sheets (four cats, four companions) from the pixel maps below
// and writes them as 512x64 RGBA PNGs into src/assets/pixel-cat/. Each sheet holds eight 64x64
// frames side by side. Run with `npm run sprites`; the PNGs are committed.
import { deflateSync } from "node:zlib";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const FRAME = 64;
const FRAMES = 8;
const SCALE = 2; // one map pixel is 2x2 sheet pixels
const OUT = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "assets", "pixel-cat");

// ---- PNG writing -------------------------------------------------------------------------

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

export function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0; // filter: none
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---- drawing -----------------------------------------------------------------------------

function rgb(hex) {
  const v = Number.parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255, 255];
}

function mix(a, b, t) {
  const [x, y] = [rgb(a), rgb(b)];
  return x.map((c, i) => (i === 3 ? 255 : Math.round(c + (y[i] - c) * t)));
}

class Sheet {
  constructor() {
    this.data = Buffer.alloc(FRAME * FRAMES * FRAME * 4);
    this.frame = 0;
  }
  /** Paints one map pixel (SCALE x SCALE) of the current frame; off-frame pixels are dropped. */
  dot(x, y, color) {
    if (color == null) return;
    const c = typeof color === "string" ? rgb(color) : color;
    for (let dy = 0; dy < SCALE; dy++)
      for (let dx = 0; dx < SCALE; dx++) {
        const px = x * SCALE + dx;
        const py = y * SCALE + dy;
        if (px < 0 || py < 0 || px >= FRAME || py >= FRAME) continue;
        const i = (py * FRAME * FRAMES + this.frame * FRAME + px) * 4;
        c.forEach((v, k) => (this.data[i + k] = v));
      }
  }
  rect(x, y, w, h, color) {
    for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) this.dot(x + i, y + j, color);
  }
  /** Paints a pixel map: each character looks up its colour in the palette; "." is empty. */
  map(x, y, rows, palette) {
    rows.forEach((row, j) => [...row].forEach((ch, i) => ch !== "." && this.dot(x + i, y + j, palette[ch])));
  }
  png() {
    return encodePng(FRAME * FRAMES, FRAME, this.data);
  }
}

function checkMap(name, rows) {
  const w = rows[0].length;
  rows.forEach((r, i) => {
    if (r.length !== w) throw new Error(`${name}: row ${i} is ${r.length} wide, expected ${w}`);
  });
  return rows;
}

// The cat, 16 x 18 map pixels, facing the viewer: o outline, b body, h highlight, n nose.
const CAT = checkMap("cat", [
  "..o..........o..",
  ".obo........obo.",
  ".obbo......obbo.",
  ".obbboooooobbbo.",
  ".obbbbbbbbbbbbo.",
  "obbhbbbbbbbbhbbo",
  "obbbbbbbbbbbbbbo",
  "obbbbbbbbbbbbbbo",
  "obbbbbbnnbbbbbbo",
  ".obbbbbbbbbbbbo.",
  "..obbbbbbbbbbo..",
  "..obbbbbbbbbbo..",
  ".obbbhhhhhhbbbo.",
  ".obbhhhhhhhhbbo.",
  ".obbbhhhhhhbbbo.",
  ".obbbbbbbbbbbbo.",
  ".obbobbbbbbobbo.",
  "..oo.oooooo.oo..",
]);
const CAT_X = 8; // map position of the cat inside the 32 x 32 frame map
const CAT_Y = 6;

// Eyes, 2 x 2 each, drawn over map rows 6 and 7 of the cat at columns 4 and 10.
const EYE_COLUMNS = [4, 10];

function drawEyes(s, kind, colors) {
  for (const col of EYE_COLUMNS) {
    const x = CAT_X + col;
    const y = CAT_Y + 6;
    if (kind === "open") {
      s.rect(x, y, 2, 2, colors.eye);
      s.dot(x, y, colors.shine);
    } else if (kind === "half") {
      s.rect(x, y + 1, 2, 1, colors.eye);
    } else if (kind === "shut") {
      s.rect(x - 1, y + 1, 4, 1, colors.eye);
    } else if (kind === "sleepy") {
      s.rect(x - 1, y, 4, 1, colors.lid);
      s.rect(x, y + 1, 2, 1, colors.eye);
    } else if (kind === "big") {
      s.rect(x - 1, y - 1, 3, 3, colors.eye);
      s.dot(x, y, colors.pupil);
      s.dot(x - 1, y - 1, colors.shine);
    }
  }
}

/** The tail curls up at the cat's right side; `sway` shifts its tip by map pixels. */
function drawTail(s, sway, body, outline) {
  const base = [CAT_X + 15, CAT_Y + 14];
  const path = [
    [0, 0], [1, 0], [2, -1], [3, -2], [3 + Math.min(sway, 0), -3], [3 + sway, -4], [2 + sway, -5],
  ];
  for (const [dx, dy] of path) {
    s.dot(base[0] + dx, base[1] + dy + 1, outline);
    s.dot(base[0] + dx, base[1] + dy, body);
    s.dot(base[0] + dx, base[1] + dy - 1, outline);
  }
}

function drawMound(s, fill, stripe) {
  // A rounded hill under the cat, map rows 24..30.
  const rows = [[10, 12], [7, 18], [5, 22], [4, 24], [4, 24], [5, 22]];
  rows.forEach(([x, w], j) => {
    s.rect(x - 1, 24 + j, 1, 1, "#0a0c10");
    s.rect(x + w, 24 + j, 1, 1, "#0a0c10");
    for (let i = 0; i < w; i++) s.dot(x + i, 24 + j, typeof fill === "function" ? fill(i, j) : fill);
  });
  s.rect(6, 30, 20, 1, "#0a0c10");
  if (stripe) s.rect(8, 26, 16, 1, stripe);
}

function drawCat(s, palette) {
  s.map(CAT_X, CAT_Y, CAT, palette);
}

const CAT_SHEETS = {
  std(s, f) {
    const level = [0, 1 / 3, 2 / 3, 1, 1, 2 / 3, 1 / 3, 0][f];
    drawMound(s, mix("#0e1f18", "#b6ffe4", level));
    drawTail(s, [0, 1, 1, 0, -1, -1, 0, 0][f], "#39ff7a", "#0a0c10");
    drawCat(s, { o: "#0a0c10", b: "#39ff7a", h: "#b6ffe4", n: "#0a0c10" });
    drawEyes(s, ["open", "open", "half", "shut", "half", "open", "open", "open"][f], {
      eye: "#0a0c10",
      shine: "#b6ffe4",
    });
  },
  wait(s, f) {
    drawMound(s, (i, j) => ((i + j) % 4 < 2 ? "#1c1830" : "#2a2444"));
    drawTail(s, 0, "#b8a8d4", "#0a0c10");
    drawCat(s, { o: "#0a0c10", b: "#b8a8d4", h: "#d8ccf0", n: "#7b7bd1" });
    drawEyes(s, "sleepy", { eye: "#0a0c10", lid: "#7b7bd1" });
    // Two small "z" marks rising above the head and starting again.
    for (const [phase, x] of [[0, 22], [4, 25]]) {
      const rise = (f + phase) % 8;
      const y = 6 - Math.floor(rise / 2);
      s.map(x, y, ["zzzz", "..z.", ".z..", "zzzz"], { z: "#7b7bd1" });
    }
  },
  alert(s, f) {
    const rainbow = ["#ff4770", "#ffb845", "#ffee5e", "#4bdc84", "#34b4ff", "#8960ff"];
    drawMound(s, (i, j) => rainbow[j % rainbow.length]);
    drawTail(s, f % 2, "#e8c878", "#0a0c10");
    drawCat(s, { o: "#0a0c10", b: "#e8c878", h: "#fff0c0", n: "#0a0c10" });
    drawEyes(s, "big", { eye: "#7ec4ff", pupil: "#0a0c10", shine: "#ffffff" });
    const mouthOpen = f % 2 === 1;
    s.rect(CAT_X + 7, CAT_Y + 9, 2, mouthOpen ? 2 : 1, mouthOpen ? "#7a2a1a" : "#0a0c10");
    // Orange sparks on both sides, flickering between two positions.
    const up = f % 2 === 0 ? 0 : 2;
    for (const x of [3, 27]) {
      s.dot(x, 10 + up, "#ff9a2a");
      s.dot(x - 1, 11 + up, "#ffb347");
      s.dot(x + 1, 11 + up, "#ffb347");
      s.dot(x, 12 + up, "#ff9a2a");
    }
  },
  edit(s, f) {
    drawMound(s, "#141c28", "#ffffff");
    const g = [0, 1, 2, 3, 4, 1, 2, 3][f]; // frames 2 to 4 come back as frames 6 to 8
    drawTail(s, [0, 1, 0, -1, 0, 1, 0, -1][g], "#a8c4e0", "#0a0c10");
    drawCat(s, { o: "#0a0c10", b: "#a8c4e0", h: "#dce8f4", n: "#0a0c10" });
    drawEyes(s, "open", { eye: "#4da8ff", shine: "#9ed1ff" });
    const floaters = [[3, 8], [27, 6], [5, 18], [26, 16], [24, 3]];
    floaters.forEach(([x, y], k) => s.dot(x, y - ((g + k) % 4), k % 2 ? "#9ed1ff" : "#4da8ff"));
  },
};

const COMPANION_SHEETS = {
  std(s) {
    // One mint square, 14 x 14 sheet pixels (7 x 7 map pixels), with a white highlight.
    s.rect(12, 12, 7, 7, "#9affb8");
    s.rect(13, 13, 2, 1, "#ffffff");
    s.dot(13, 14, "#ffffff");
  },
  wait(s, f) {
    const lit = [0, 0, 1, 1, 2, 2, 0, 0][f];
    [8, 15, 22].forEach((x, k) => {
      s.rect(x, 15, 3, 3, "#7b7bd1");
      if (k === lit) s.rect(x, 15, 2, 2, "#c8c8ff");
    });
  },
  alert(s, f) {
    const shades = ["#ffb347", "#e08a1e"];
    [[6, 11], [10, 11], [6, 15], [10, 15]].forEach(([x, y], k) => {
      s.rect(x, y, 3, 3, shades[(k + f) % 2 === 0 ? 0 : 1]);
      if ((k + f) % 4 === 0) s.dot(x, y, "#ffe0b0");
    });
    s.map(17, 9, ["ooo.", "...o", "..o.", ".o..", "....", ".o.."], { o: "#ffb347" });
  },
  edit(s, f) {
    s.rect(15, 8, 2, 16, "#4da8ff");
    s.rect(13, 8, 6, 1, "#9ed1ff");
    s.rect(13, 23, 6, 1, "#9ed1ff");
    s.rect(15, 9 + ((f * 2) % 14), 2, 1, "#ffffff");
    s.rect(f % 2 === 0 ? 10 : 20, 15, 2, 2, "#9ed1ff");
  },
};

function render(drawFrame) {
  const s = new Sheet();
  for (let f = 0; f < FRAMES; f++) {
    s.frame = f;
    drawFrame(s, f);
  }
  return s.png();
}

// ---- glow --------------------------------------------------------------------------------

// The soft glow of the state's colour behind each cat, drawn once as an image instead of a
// drop-shadow filter on the stepping sprite (a filter is worked out again on every frame step).
// One glow serves all eight frames: the union of their silhouettes, blurred, tinted, on a canvas
// twice the frame's size, centred on the frame, since the glow reaches past the frame's edges.
// Blur radii are those a drop-shadow filter gives the collapsed bar's 23 px cat (a CSS blur radius
// is two standard deviations); a larger cat gets a proportionally larger glow.
const GLOWS = {
  std: { color: "#4dd9a8", opacity: 0x47 / 255, blurPx: 4 },
  wait: { color: "#7b7bd1", opacity: 0x5c / 255, blurPx: 5 },
  alert: { color: "#f59e0b", opacity: 0x94 / 255, blurPx: 6 },
  edit: { color: "#4da8ff", opacity: 0x85 / 255, blurPx: 6 },
};
const GLOW_REFERENCE_FRAME_PX = 23;
const GLOW_SIZE = FRAME * 2;

function blurLine(src, dst, kernel, count, stride, offset) {
  const r = (kernel.length - 1) / 2;
  for (let i = 0; i < count; i++) {
    let sum = 0;
    for (let k = -r; k <= r; k++) {
      const j = i + k;
      if (j >= 0 && j < count) sum += src[offset + j * stride] * kernel[k + r];
    }
    dst[offset + i * stride] = sum;
  }
}

function glow(sheet, { color, opacity, blurPx }) {
  const n = GLOW_SIZE;
  const pad = (n - FRAME) / 2;
  let alpha = new Float64Array(n * n);
  for (let f = 0; f < FRAMES; f++)
    for (let y = 0; y < FRAME; y++)
      for (let x = 0; x < FRAME; x++) {
        const a = sheet.data[(y * FRAME * FRAMES + f * FRAME + x) * 4 + 3] / 255;
        const i = (y + pad) * n + x + pad;
        alpha[i] = Math.max(alpha[i], a);
      }
  const sigma = (blurPx / 2) * (FRAME / GLOW_REFERENCE_FRAME_PX);
  const r = Math.ceil(sigma * 3);
  const kernel = Array.from({ length: 2 * r + 1 }, (_, k) => Math.exp(-((k - r) ** 2) / (2 * sigma * sigma)));
  const total = kernel.reduce((a, b) => a + b, 0);
  const weights = kernel.map((w) => w / total);
  const rows = new Float64Array(n * n);
  for (let y = 0; y < n; y++) blurLine(alpha, rows, weights, n, 1, y * n);
  alpha = new Float64Array(n * n);
  for (let x = 0; x < n; x++) blurLine(rows, alpha, weights, n, n, x);
  const [cr, cg, cb] = rgb(color);
  const out = Buffer.alloc(n * n * 4);
  for (let i = 0; i < n * n; i++) {
    out[i * 4] = cr;
    out[i * 4 + 1] = cg;
    out[i * 4 + 2] = cb;
    out[i * 4 + 3] = Math.round(Math.min(1, alpha[i]) * opacity * 255);
  }
  return encodePng(n, n, out);
}

mkdirSync(OUT, { recursive: true });
for (const [state, draw] of Object.entries(CAT_SHEETS)) {
  const sheet = new Sheet();
  for (let f = 0; f < FRAMES; f++) {
    sheet.frame = f;
    draw(sheet, f);
  }
  writeFileSync(join(OUT, `cat-${state}-sheet.png`), sheet.png());
  writeFileSync(join(OUT, `cat-${state}-glow.png`), glow(sheet, GLOWS[state]));
}
for (const [state, draw] of Object.entries(COMPANION_SHEETS)) {
  writeFileSync(join(OUT, `companion-${state}-sheet.png`), render(draw));
}
console.log(`sprite sheets written to ${OUT}`);
