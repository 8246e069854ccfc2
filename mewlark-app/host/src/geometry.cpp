/*
 * Turns stored CSS lengths, scale factors and alpha samples into the sizes, places and outline of
 * the bar window. Sizes stay logical, in doubles, until they are multiplied by the scale and
 * rounded by round_half_away. A BarRegion comes about in two ways: bar_region computes it from the
 * window size and a DrawnBar, bar_in_picture measures it in pixels already drawn.
 * region_rectangles turns either one into rectangles. Nothing here keeps state between calls.
 */
#include "mewlark/host/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mewlark/base/text.h"

namespace mewlark::host {

namespace {

// The suffix must not be empty: every text ends with an empty one, so the loop would never finish.
std::string_view strip_suffix_repeatedly(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// A length that counts: parsed and above zero.
std::optional<double> positive_length(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto value = parse_css_length(*stored);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// Units come off in a fixed order, every "px" and then every "pt". So "12ptpx" gives 12, while
// "12pxpt" is left as "12px" and fails the check that the whole text was read.
std::optional<double> parse_css_length(std::string_view text) {
  std::string_view rest = trim_ws(text);
  rest = strip_suffix_repeatedly(rest, "px");
  rest = strip_suffix_repeatedly(rest, "pt");
  // Trimmed a second time so that a space between number and unit, as in "12 px", does no harm.
  rest = trim_ws(rest);
  // One leading '+' is allowed, as for any decimal number; from_chars only knows '-'.
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    // Without this check "+-5" would pass as -5, because from_chars accepts the minus that is
    // left.
    if (rest.starts_with('+') || rest.starts_with('-')) return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value,
                                   std::chars_format::general);
  // from_chars stops quietly at the first character it cannot use, so "12em" is caught only by
  // comparing the end. It also reads "inf" and "nan", which the finite check turns away.
  if (ec != std::errc{} || end != rest.data() + rest.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

int32_t round_half_away(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(rounded);
}

// The limits apply before the fixed extra is added: a stored width of 1000 becomes 820 + 24 = 844,
// a height of 10 becomes 24 + 12 = 36. Missing, unreadable or non-positive lengths take the
// defaults, which pass through the same limits.
LogicalSize collapsed_size_from(const std::optional<std::string>& collapsed_width,
                                const std::optional<std::string>& collapsed_height) {
  double w = positive_length(collapsed_width).value_or(kDefaultCollapsedWidth);
  double h = positive_length(collapsed_height).value_or(kDefaultCollapsedHeight);
  return {std::min(820.0, std::max(180.0, w)) + 24, std::min(80.0, std::max(24.0, h)) + 12};
}

// Only the width gets an extra after its limits; the height's 158 to 680 is already the total. The
// height is not filtered like a stored length, so zero or less is raised to 158 and does not
// select the default.
LogicalSize expanded_size_from(const std::optional<std::string>& panel_max_width,
                               std::optional<double> expanded_height) {
  double p = positive_length(panel_max_width).value_or(kDefaultPanelMaxWidth);
  double h = expanded_height.value_or(kDefaultExpandedHeight);
  return {std::min(820.0, std::max(360.0, p)) + 24, std::min(680.0, std::max(158.0, h))};
}

// Keeps the horizontal middle and the top edge where they were. A window at x 100, 200 wide,
// resized to 300 goes to 200 * 0.5 + 100 - 150 = 50.
Rect centred_resize(double scale, int32_t outer_x, int32_t outer_y, int32_t outer_width,
                    LogicalSize logical) {
  int32_t nw = round_half_away(logical.width * scale);
  int32_t nh = round_half_away(logical.height * scale);
  int32_t nx = round_half_away(static_cast<double>(outer_width) * 0.5 + outer_x -
                               static_cast<double>(nw) * 0.5);
  return {nx, outer_y, nw, nh};
}

Point top_centre_position(const Rect& monitor, int32_t bar_width) {
  // Computed in 64 bits: the difference of two widths may not fit.
  int64_t spare = (static_cast<int64_t>(monitor.width) - bar_width) / 2;
  // A bar wider than the monitor starts at the monitor's left edge instead of beyond it. With a
  // monitor at 1920, 1920 wide, and a bar of 444, the spare is 738 and x is 2658.
  int64_t x = static_cast<int64_t>(monitor.x) + std::max<int64_t>(0, spare);
  return {static_cast<int32_t>(std::min<int64_t>(x, std::numeric_limits<int32_t>::max())),
          monitor.y};
}

LogicalSize fitted_bar_size(LogicalSize size, const DrawnBar& drawn) {
  double height = size.height - kBarBottomMargin;
  if (drawn.height) height = std::min(height, *drawn.height);
  return {std::max(1.0, size.width - 2 * kBarSideMargin), std::max(1.0, height)};
}

// Width and height each take their own maximum, so the result can join the width of one state to
// the height of another. A panel cap below 300 counts as 300, and the sum with the margin still
// passes through the limits of expanded_size_from.
LogicalSize bar_window_size(const std::optional<std::string>& panel_max_width,
                            const std::optional<std::string>& panel_max_height, LogicalSize collapsed,
                            LogicalSize asked) {
  constexpr double kPermissionPanelHeight = 300;
  constexpr double kDefaultPanelCap = 420;
  const double cap = positive_length(panel_max_height).value_or(kDefaultPanelCap);
  const LogicalSize open = expanded_size_from(panel_max_width, std::max(cap, kPermissionPanelHeight) + kBarBottomMargin);
  return {std::max({open.width, collapsed.width, asked.width}), std::max({open.height, collapsed.height, asked.height})};
}

BarRegion bar_region(int32_t width, int32_t height, double scale, const DrawnBar& drawn) {
  BarRegion region;
  const int32_t side = drawn.fitted ? 0 : std::max(0, round_half_away(kBarSideMargin * scale));
  region.left = side;
  region.width = width - 2 * side;
  if (drawn.width && !drawn.fitted) {
    // Centred as the page centres it, never wider than the window less its margins.
    region.width = std::min(region.width, round_half_away(*drawn.width * scale));
    // An odd remainder goes to the right: a 301 pixel bar in a 500 pixel window starts at 99 and
    // leaves 100 after it.
    region.left = (width - region.width) / 2;
  }
  region.height = height - (drawn.fitted ? 0 : std::max(0, round_half_away(kBarBottomMargin * scale)));
  if (drawn.height) region.height = std::min(region.height, round_half_away(*drawn.height * scale));
  if (region.width < 4 || region.height < 4) return region;
  const int32_t r = std::max(1, round_half_away((drawn.expanded ? 12 : 11) * scale));
  region.scaled_radius = r;
  // scaled_radius keeps the radius before this limit. A region 40 by 30 with r = 24 gets a radius
  // of 15, so that the corners fit.
  region.radius = std::min({r, region.width / 2, region.height / 2});
  region.kind = BarRegion::Kind::Rounded;
  return region;
}

// Only the bottom corners are rounded; the top rows keep the full width. The rectangles come out
// from top to bottom without overlapping.
std::vector<Rect> region_rectangles(const BarRegion& region) {
  std::vector<Rect> out;
  switch (region.kind) {
    case BarRegion::Kind::TooSmall:
      return out;
    case BarRegion::Kind::Rounded:
      break;
  }
  const int32_t r = region.radius;
  const int32_t square = region.height - r;
  if (square > 0) out.push_back({region.left, 0, region.width, square});
  // Each row of the bottom corners is inset by the circle of radius r centred r pixels in from
  // the side and r pixels above the bottom, measured at the middle of the row.
  for (int32_t y = std::max(0, square); y < region.height; ++y) {
    // With r = 11 the first corner row has dy = 0.5 and an inset of 0, the last has dy = 10.5 and
    // an inset of 11 - 3.28, rounded to 8.
    double dy = (y + 0.5) - square;
    double inside = std::sqrt(std::max(0.0, static_cast<double>(r) * r - dy * dy));
    int32_t inset = std::clamp(round_half_away(r - inside), 0, region.width / 2);
    Rect row{region.left + inset, y, region.width - 2 * inset, 1};
    if (row.width <= 0) continue;
    // Rows with the same inset grow the previous rectangle, so the first corner rows often just
    // lengthen the straight body.
    if (!out.empty() && out.back().x == row.x && out.back().width == row.width &&
        out.back().y + out.back().height == y) {
      ++out.back().height;
    } else {
      out.push_back(row);
    }
  }
  return out;
}

BarRegion bar_in_picture(const std::vector<uint8_t>& top, const std::vector<uint8_t>& centre,
                         const std::function<std::vector<uint8_t>(int32_t)>& side) {
  BarRegion region;
  const auto width = static_cast<int32_t>(top.size());
  const int32_t middle = width / 2;
  // At least half covered: the faint shadow around the bar, and a panel only starting to fade
  // in, are no part of it (where nothing blends them with the desk, they would show black).
  const auto bar = [](uint8_t alpha) { return alpha >= 0x80; };
  if (width == 0 || centre.empty() || !bar(top[static_cast<size_t>(middle)]) || !bar(centre[0])) return region;
  // Gives the last covered index before a gap or the end of the line. The start itself is not
  // tested, so callers check it first. Covered from 10 to 89, the top row gives left 10 and width
  // 80.
  const auto run = [&](const std::vector<uint8_t>& line, int32_t from, int32_t step) {
    int32_t at = from;
    while (at + step >= 0 && at + step < static_cast<int32_t>(line.size()) && bar(line[static_cast<size_t>(at + step)]))
      at += step;
    return at;
  };
  region.left = run(top, middle, -1);
  region.width = run(top, middle, 1) - region.left + 1;
  region.height = run(centre, 0, 1) + 1;
  if (region.width < 4 || region.height < 4) return region;
  const std::vector<uint8_t> edge = side(region.left);
  // The leftmost column is covered only down to where the corner begins, so the rest of the height
  // is the radius: 48 covered pixels of 60 give 12. An uncovered or unreadable column counts as 0,
  // and the radius is then held to half the width or height.
  const int32_t straight = edge.empty() || !bar(edge[0]) ? 0 : run(edge, 0, 1) + 1;
  region.scaled_radius = std::max(0, region.height - std::min(straight, region.height));
  region.radius = std::min({region.scaled_radius, region.width / 2, region.height / 2});
  region.kind = BarRegion::Kind::Rounded;
  return region;
}

// Both ends count: a window at x 100, 50 wide, accepts 94 to 156. The 64-bit sums cannot overflow.
bool cursor_near_rect(const Rect& window, int32_t x, int32_t y) {
  int64_t left = window.x, top = window.y;
  int64_t right = left + window.width, bottom = top + window.height;
  return left - 6 <= x && x <= right + 6 && top - 6 <= y && y <= bottom + 6;
}

// Stricter than parse_css_length: spaces, a minus sign, trailing characters and values beyond 64
// bits all give nothing.
std::optional<uint64_t> parse_monitor_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string fallback_monitor_name(uint64_t index) { return fmt::format("Display {}", index + 1); }

}  // namespace mewlark::host
