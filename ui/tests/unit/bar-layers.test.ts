import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

// The bar's top row and its detail area span the bar and are laid out from its edges while it
// grows and shrinks. The engine runs an animation of opacity, transform or filter apart from the
// page, on a layer of the element's own, and on a busy machine it showed that layer laid out for
// the width the bar had a frame before: the buttons and cards short of the bar's right edge. So
// nothing animates those properties on these rows; they fade through numbers of the page's own.

const STYLES = join(resolve(dirname(fileURLToPath(import.meta.url)), "..", ".."), "src", "styles.css");
const SPANNING = /\.tn-(topbar|detail)(?![\w-])/;
const OWN_LAYER = /(^|[\s,])(opacity|transform|filter|all)(?=[\s,;]|$)/;

interface Rule {
  selector: string;
  body: string;
}

function rules(css: string): Rule[] {
  const plain = css.replace(/\/\*[\s\S]*?\*\//g, "");
  return [...plain.matchAll(/([^{}@]+){([^{}]*)}/g)].map((m) => ({ selector: m[1].trim(), body: m[2] }));
}

function keyframes(css: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const m of css.matchAll(/@keyframes\s+([\w-]+)\s*{((?:[^{}]*{[^{}]*})*[^{}]*)}/g)) found.set(m[1], m[2]);
  return found;
}

function declaration(body: string, name: string): string | undefined {
  return new RegExp(`(?:^|;|\\s)${name}\\s*:\\s*([^;]+)`).exec(body)?.[1];
}

describe("the rows that span the bar", () => {
  const css = readFileSync(STYLES, "utf8");
  const spanning = rules(css).filter((r) => SPANNING.test(r.selector));

  test("are styled here", () => {
    expect(spanning.some((r) => declaration(r.body, "animation"))).toBe(true);
    expect(spanning.some((r) => declaration(r.body, "transition"))).toBe(true);
  });

  test("animate no property the engine moves to a layer of its own", () => {
    const frames = keyframes(css);
    const faults: string[] = [];
    for (const { selector, body } of spanning) {
      const transition = declaration(body, "transition");
      if (transition && OWN_LAYER.test(transition)) faults.push(`${selector}: transition ${transition}`);
      const animation = declaration(body, "animation");
      for (const name of animation?.split(/[\s,]+/) ?? []) {
        const steps = frames.get(name);
        if (steps && /(^|[\s;{])(opacity|transform|filter)\s*:/.test(steps)) faults.push(`${selector}: @keyframes ${name}`);
      }
    }
    expect(faults).toEqual([]);
  });
});
