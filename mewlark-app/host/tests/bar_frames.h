#pragma once
// Each frame of the bar judged as a user sees it: the whole bar in its place, or what is wrong.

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

}  // namespace mewlark::host::testing
