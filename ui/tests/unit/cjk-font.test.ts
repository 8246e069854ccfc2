import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

// The page carries its own cut-down CJK face so that its texts do not pull the system's whole CJK
// collections into the web process. A text added with a character the cut lacks would quietly
// bring them back, so every CJK character in the page's sources must be in both weights.

const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const STYLES = join(UI, "src", "styles.css");

interface Face {
  src: string;
  weight: string;
  ranges: Array<[number, number]>;
}

function declaredFaces(css: string): Face[] {
  return [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((block) => {
    const body = block[1];
    const src = /url\("([^"]+)"\)/.exec(body)?.[1] ?? "";
    const weight = /font-weight:\s*([^;]+);/.exec(body)?.[1].trim() ?? "";
    const ranges = (/unicode-range:\s*([^;]+);/.exec(body)?.[1] ?? "").split(",").map((part) => {
      const [low, high] = part.trim().replace(/^U\+/i, "").split("-");
      return [parseInt(low, 16), parseInt(high ?? low, 16)] as [number, number];
    });
    return { src, weight, ranges };
  });
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx|css)$/.test(name) ? [path] : [];
  });
}

function pageCharacters(ranges: Array<[number, number]>): Set<number> {
  const chars = new Set<number>();
  for (const file of [join(UI, "index.html"), ...sourceFiles(join(UI, "src"))]) {
    for (const ch of readFileSync(file, "utf8")) {
      const code = ch.codePointAt(0)!;
      if (ranges.some(([low, high]) => code >= low && code <= high)) chars.add(code);
    }
  }
  return chars;
}

/** The code points an OpenType font maps to a real glyph, from its Unicode cmap subtable. */
function mappedCodePoints(font: Buffer): Set<number> {
  const tables = font.readUInt16BE(4);
  let cmap = -1;
  for (let i = 0; i < tables; i++) {
    const record = 12 + i * 16;
    if (font.toString("latin1", record, record + 4) === "cmap") cmap = font.readUInt32BE(record + 8);
  }
  if (cmap < 0) throw new Error("font has no cmap table");
  const subtables = new Map<string, number>();
  for (let i = 0; i < font.readUInt16BE(cmap + 2); i++) {
    const record = cmap + 4 + i * 8;
    subtables.set(`${font.readUInt16BE(record)}/${font.readUInt16BE(record + 2)}`, cmap + font.readUInt32BE(record + 4));
  }
  const mapped = new Set<number>();
  const full = subtables.get("3/10");
  if (full !== undefined && font.readUInt16BE(full) === 12) {
    for (let g = 0; g < font.readUInt32BE(full + 12); g++) {
      const group = full + 16 + g * 12;
      const first = font.readUInt32BE(group);
      const glyph = font.readUInt32BE(group + 8);
      for (let c = first; c <= font.readUInt32BE(group + 4); c++) if (glyph + (c - first) !== 0) mapped.add(c);
    }
    return mapped;
  }
  const bmp = subtables.get("3/1");
  if (bmp === undefined || font.readUInt16BE(bmp) !== 4) throw new Error("font has no Unicode cmap subtable");
  const segments = font.readUInt16BE(bmp + 6) / 2;
  const ends = bmp + 14;
  const starts = ends + segments * 2 + 2;
  const deltas = starts + segments * 2;
  const rangeOffsets = deltas + segments * 2;
  for (let s = 0; s < segments; s++) {
    const start = font.readUInt16BE(starts + s * 2);
    const delta = font.readInt16BE(deltas + s * 2);
    const rangeOffset = font.readUInt16BE(rangeOffsets + s * 2);
    for (let c = start; c <= font.readUInt16BE(ends + s * 2) && c !== 0xffff; c++) {
      let glyph = 0;
      if (rangeOffset === 0) glyph = (c + delta) & 0xffff;
      else {
        const raw = font.readUInt16BE(rangeOffsets + s * 2 + rangeOffset + (c - start) * 2);
        glyph = raw === 0 ? 0 : (raw + delta) & 0xffff;
      }
      if (glyph !== 0) mapped.add(c);
    }
  }
  return mapped;
}

describe("the page's own CJK face", () => {
  const faces = declaredFaces(readFileSync(STYLES, "utf8"));

  test("comes in a regular and a bold weight, each limited to CJK code points", () => {
    expect(faces.map((face) => face.weight)).toEqual(["400", "700"]);
    for (const face of faces) {
      expect(face.ranges.length).toBeGreaterThan(0);
      for (const [low, high] of face.ranges) expect(low >= 0x2e80 && high >= low).toBe(true);
    }
  });

  test.each(["400", "700"])("weight %s holds every CJK character of the page's texts", (weight) => {
    const face = faces.find((candidate) => candidate.weight === weight)!;
    const needed = pageCharacters(face.ranges);
    // The default language is Traditional Chinese: the sources hold hundreds of such characters.
    expect(needed.size).toBeGreaterThan(500);
    const mapped = mappedCodePoints(readFileSync(join(dirname(STYLES), face.src)));
    const missing = [...needed].filter((code) => !mapped.has(code)).map((code) => String.fromCodePoint(code));
    expect(missing, "run `npm run cjk-font` to cut the face again").toEqual([]);
  });
});
