#pragma once
// Each frame of the bar judged as a user sees it: the whole bar in its place, or what is wrong.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mewlark::host::testing {

// The bar as a frame must show it over a desk of one colour: hung from the top edge, centred on
// `centre`, between `min_width` and `max_width` wide, its column at the centre whole from the top
// to its bottom edge, and nothing but the desk around it (`margin` pixels of glow aside). Empty
// when the frame shows that; else what is wrong. A pill drawn aside, a sliver of it, a bar gone, a
// hole across the panel's top, white where the window grew or a second picture of the bar at
// another place all fail it.
struct BarFrameRule {
  int centre = 0;
  int min_width = 0, max_width = 0;
  uint32_t desk = 0xFF00FF;
  int margin = 10;
  // The colour a window shows where it draws nothing, when it is not the desk: black on X11
  // without a compositor. Such pixels are no part of the bar, and a fault wherever the bar is not.
  std::optional<uint32_t> window_rest{};
  // The bar is opaque at rest: no desk shows through it inside its edges.
  bool solid = false;
};

inline std::string bar_frame_fault(const std::vector<uint32_t>& px, int width, int height, const BarFrameRule& rule) {
  const auto colour = [&](int x, int y) { return px[static_cast<size_t>(y) * width + x] & 0xFFFFFFu; };
  const auto rest = [&](int x, int y) { return rule.window_rest && colour(x, y) == *rule.window_rest; };
  // Not the bar: the desk, or the window's empty rest.
  const auto desk = [&](int x, int y) { return colour(x, y) == rule.desk || rest(x, y); };
  const int c = rule.centre, row = 2;
  if (desk(c, 0) || desk(c, row)) return "no bar at the top centre";
  int left = c, right = c;
  while (left > 0 && !desk(left - 1, row)) --left;
  while (right < width - 1 && !desk(right + 1, row)) ++right;
  const int span = right - left + 1;
  if (std::abs(left + right - 2 * c) > 4) return fmt::format("the bar's top runs from {} to {}, not centred on {}", left, right, c);
  if (span < rule.min_width - 3 || span > rule.max_width + 3)
    return fmt::format("the bar is {} px wide, not {}..{}", span, rule.min_width, rule.max_width);
  int white = 0;
  for (int x = left; x <= right; ++x) white += colour(x, row) == 0xFFFFFFu;
  if (white > span / 4) return fmt::format("{} px of the bar's top row are white", white);
  // The bar's bottom: its last pixel down the centre column before the desk (the page may draw
  // black inside the bar too; only black below it is the window's empty rest).
  int bottom = 0;
  for (int y = 0; y < height && colour(c, y) != rule.desk; ++y)
    if (!rest(c, y)) bottom = y + 1;
  if (rule.solid) {
    // Inside the glow around the bar and above its rounded bottom corners, at scale 1, with room.
    constexpr int kEdge = 16;
    for (int y = 0; y + kEdge < bottom; ++y)
      for (int x = left + kEdge; x <= right - kEdge; ++x)
        if (colour(x, y) == rule.desk) return fmt::format("the desk shows through the bar at {},{}", x, y);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (rest(x, y) && (x < left || x > right || y >= bottom))
        return fmt::format("the window's empty rest shows beside the bar at {},{}", x, y);
      const bool near_bar = x >= left - rule.margin && x <= right + rule.margin && y < bottom + rule.margin;
      if (!near_bar && colour(x, y) != rule.desk) {
        return x >= left && x <= right ? fmt::format("the bar's centre column ends at {} but it shows again at {},{}", bottom, x, y)
                                       : fmt::format("something is drawn beside the bar at {},{}", x, y);
      }
    }
  }
  return {};
}

// How close the bar's content comes to its left and right edges in a frame over the desk of
// `rule`: the leftmost and rightmost pixels of its top row (the pill's cat and count, the panel's
// header and its buttons) that differ from the bar's own colour (taken just above its bottom
// edge); -1 where the row shows none (the page fades it out while the bar closes). The page lays
// that row out from the bar's edges, so these stay about as they are at rest while the bar changes
// size; a window whose shape runs ahead of its picture shows a flat band of the bar's colour there,
// the content cut at the old edge, and a picture that runs ahead of its shape an old outline beside
// it: either makes a margin wider than at rest. (Lower down, the page itself leaves room while it
// animates, as when a card goes and the panel's height follows.) `strength` is the content's
// strongest difference from the bar's colour: the page fades the row in and out, and a faint row
// shows its strongest parts first.
struct ContentMargins {
  int left = -1, right = -1;
  int strength = 0;
};

inline std::optional<ContentMargins> content_margins(const std::vector<uint32_t>& px, int width, int height,
                                                     const BarFrameRule& rule) {
  const auto colour = [&](int x, int y) { return px[static_cast<size_t>(y) * width + x] & 0xFFFFFFu; };
  const auto desk = [&](int x, int y) {
    return colour(x, y) == rule.desk || (rule.window_rest && colour(x, y) == *rule.window_rest);
  };
  const int c = rule.centre, row = 2;
  if (desk(c, row)) return std::nullopt;
  int left = c, right = c, bottom = 0;
  while (left > 0 && !desk(left - 1, row)) --left;
  while (right < width - 1 && !desk(right + 1, row)) ++right;
  while (bottom < height && !desk(c, bottom)) ++bottom;
  if (bottom < 8 || right - left < 40) return std::nullopt;
  const uint32_t flat = colour(c, bottom - 3);
  const auto part = [](uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); };
  const auto difference = [&](int x, int y) {
    const uint32_t p = colour(x, y);
    return std::abs(part(p, 16) - part(flat, 16)) + std::abs(part(p, 8) - part(flat, 8)) +
           std::abs(part(p, 0) - part(flat, 0));
  };
  ContentMargins m;
  // Below the bar's top edge and above the pill's bottom, inside the glow and the border around
  // the bar.
  for (int y = 4; y < std::min(bottom - 4, 27); ++y) {
    for (int x = left + 5; x <= right - 5; ++x) {
      const int d = difference(x, y);
      if (d <= 40) continue;
      m.strength = std::max(m.strength, d);
      m.left = m.left < 0 ? x - left : std::min(m.left, x - left);
      m.right = m.right < 0 ? right - x : std::min(m.right, right - x);
    }
  }
  return m;
}

// What is wrong with `m` against the margins the bar has at rest before and after a change (each
// may be `slack` pixels wider than the wider of the two); empty when nothing is, or when the row is
// fainter than at rest (the page fading it).
inline std::string margin_fault(const ContentMargins& m, const ContentMargins& before, const ContentMargins& after,
                                int slack = 16) {
  if (m.strength * 5 < std::min(before.strength, after.strength) * 4) return {};
  const auto check = [&](const char* side, int now, int a, int b) -> std::string {
    const int limit = std::max(a, b);
    if (now < 0 || limit < 0 || now <= limit + slack) return {};
    return fmt::format("a flat band of the bar's colour {} px wide inside its {} edge (at rest {} px)", now, side, limit);
  };
  if (auto fault = check("left", m.left, before.left, after.left); !fault.empty()) return fault;
  return check("right", m.right, before.right, after.right);
}

}  // namespace mewlark::host::testing
