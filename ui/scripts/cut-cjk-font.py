#!/usr/bin/python3
"""Cuts the page's CJK face out of the system's Noto Sans CJK collection.

The page's own texts (the default language is Traditional Chinese, and the bar's status tags and
the language names are CJK in every language) need a CJK face. Left to the system's fallback,
WebKit loads the 20 MB Noto Sans CJK collections, Regular and Bold, and HarfBuzz reads their
layout tables whole: about 11 MiB in the web process. These two files hold only the characters
the page's sources use, from the Traditional Chinese face, so they stand in for the Traditional
Chinese font of the style sheet's font stack (Microsoft JhengHei) at about 0.3 MB each. Text
the page did not write (a session's title, a prompt) still falls back to the system for any
character missing here.

Run with `npm run cjk-font` after adding CJK text to the page; the fonts are committed. Needs
Debian's fonts-noto-cjk and python3-fonttools (neither is needed to build or to run the app).
"""
import pathlib
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

UI = pathlib.Path(__file__).resolve().parent.parent
SOURCES = [UI / "index.html", *sorted((UI / "src").rglob("*.ts")), *sorted((UI / "src").rglob("*.tsx")),
           *sorted((UI / "src").rglob("*.css"))]
COLLECTIONS = "/usr/share/fonts/opentype/noto/NotoSansCJK-{weight}.ttc"
TRADITIONAL_CHINESE = 3  # face index of "Noto Sans CJK TC" in each collection
OUT = UI / "src" / "assets" / "fonts"


def unicode_ranges():
    """The ranges the style sheet gives the face, so the cut and the style sheet cannot drift."""
    css = (UI / "src" / "styles.css").read_text(encoding="utf-8")
    match = re.search(r"unicode-range:\s*([^;]+);", css)
    if not match:
        sys.exit("styles.css declares no unicode-range for the CJK face")
    ranges = []
    for part in match.group(1).split(","):
        low, _, high = part.strip().removeprefix("U+").partition("-")
        ranges.append((int(low, 16), int(high or low, 16)))
    return ranges


def page_characters(ranges):
    chars = set()
    for source in SOURCES:
        for ch in source.read_text(encoding="utf-8"):
            if any(low <= ord(ch) <= high for low, high in ranges):
                chars.add(ord(ch))
    return chars


def cut(weight, chars):
    collection = TTCollection(COLLECTIONS.format(weight=weight))
    font = collection.fonts[TRADITIONAL_CHINESE]
    options = subset.Options()
    options.hinting = False
    options.name_IDs = ["*"]  # the copyright, trademark and licence records travel with the face
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=chars)
    subsetter.subset(font)
    # A cut-down face must not pass for the full font it came from.
    family = "Mewlark CJK TC"
    names = font["name"]
    for name_id in (1, 3, 4, 6, 16, 17):
        names.removeNames(nameID=name_id)
    names.setName(family, 1, 3, 1, 0x409)
    names.setName(weight, 2, 3, 1, 0x409)
    names.setName(f"{family} {weight}", 3, 3, 1, 0x409)
    names.setName(f"{family} {weight}", 4, 3, 1, 0x409)
    names.setName(f"MewlarkCJKTC-{weight}", 6, 3, 1, 0x409)
    font["CFF "].cff.fontNames = [f"MewlarkCJKTC-{weight}"]
    path = OUT / f"cjk-tc-{weight.lower()}.otf"
    font.recalcTimestamp = False  # the same cut gives the same bytes, so an unchanged face shows no diff
    font.save(path)
    print(f"{path.relative_to(UI)}: {len(chars)} characters, {path.stat().st_size} bytes")


def main():
    chars = page_characters(unicode_ranges())
    OUT.mkdir(parents=True, exist_ok=True)
    for weight in ("Regular", "Bold"):
        cut(weight, chars)


if __name__ == "__main__":
    main()
