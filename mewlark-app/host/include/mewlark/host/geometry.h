#pragma once
// The bar's geometry as plain numbers: sizes from the stored settings, the centre-keeping resize,
// placement at the top centre of a monitor, the rounded clipping region and the hover test.
// Everything here is free of GTK so that it can be checked case by case.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mewlark::host {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A length as the settings store it ("560", " 560px ", "12.5pt", "1e3"): white space trimmed,
// every trailing "px" then every trailing "pt" removed, trimmed again, parsed as a decimal
// floating-point number. Only a finite number counts.
std::optional<double> parse_css_length(std::string_view text);

// Nearest integer, halves away from zero, saturating at the limits of a 32-bit signed integer.
int32_t round_half_away(double value);

inline constexpr double kDefaultCollapsedWidth = 200;
inline constexpr double kDefaultCollapsedHeight = 30;
inline constexpr double kDefaultPanelMaxWidth = 560;
inline constexpr double kDefaultExpandedHeight = 312;

// The collapsed window from the stored `bar.collapsed_width` / `bar.collapsed_height` values
// (absent, unreadable or not above 0: the defaults), clamped and with the frame margins added.
LogicalSize collapsed_size_from(const std::optional<std::string>& collapsed_width,
                                const std::optional<std::string>& collapsed_height);
// The expanded window from the stored `panel.max_width` and the page's `expandedHeight`
// (absent: 312).
LogicalSize expanded_size_from(const std::optional<std::string>& panel_max_width,
                               std::optional<double> expanded_height);

// The physical rectangle of a resize that keeps the horizontal centre and the top edge.
Rect centred_resize(double scale, int32_t outer_x, int32_t outer_y, int32_t outer_width,
                    LogicalSize logical);

// Top-left corner of a bar `bar_width` wide hung from the top centre of `monitor`, never left of
// the monitor's left edge.
struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};
Point top_centre_position(const Rect& monitor, int32_t bar_width);

// How the page draws the bar in its window: collapsed (bottom corners of 11 logical px) or
// expanded (12), and the height it asked for when it asked for an expanded bar lower than the
// window can be made (logical px).
struct DrawnBar {
  bool expanded = false;
  std::optional<double> height;
  // The window is the drawn bar itself, without the margins around it (`fitted_bar_size`).
  bool fitted = false;
  // The drawn bar's width (logical px), centred in a window that may be wider; absent, the bar
  // is the window less its side margins.
  std::optional<double> width;
  bool operator==(const DrawnBar&) const = default;
};
// The window is this much wider than the drawn bar on each side, and this much taller below it
// (logical px): room for the attention glow, never part of the bar.
inline constexpr double kBarSideMargin = 12;
inline constexpr double kBarBottomMargin = 12;

// A window of `size` (logical px) cut down to the bar drawn in it: the margins dropped, and no
// lower than the drawn bar. For compositors that give a window every click over it whatever its
// input shape says (sway, for X windows): there the margins, invisible, would take the clicks
// meant for the windows beside and below the bar.
LogicalSize fitted_bar_size(LogicalSize size, const DrawnBar& drawn);

// The window the bar is drawn in while it opens, closes, grows and shrinks: never resized for
// any of it, so that no frame shows a picture the window system holds from before a resize, at
// a place the window has left. It is as wide as the wider of the open panel and the pill, and
// as tall as the tallest panel the page can ask for (the panel's height cap from
// `panel.max_height`, 420 when absent or not above 0, or the permission panel's 300, whichever
// is taller, with the bottom margin, within 158..680), and never smaller than `asked`.
LogicalSize bar_window_size(const std::optional<std::string>& panel_max_width,
                            const std::optional<std::string>& panel_max_height, LogicalSize collapsed,
                            LogicalSize asked);

// The bar's input region for an outer size w × h at a scale: exactly the bar the page draws, hung
// from the top, centred, with square top corners and rounded bottom corners. The margins around
// it are not part of it: a click there reaches the window below.
struct BarRegion {
  enum class Kind { TooSmall, Rounded };
  Kind kind = Kind::TooSmall;
  int32_t left = 0;           // the drawn bar's left edge in the window
  int32_t width = 0;          // its width
  int32_t height = 0;         // its height
  int32_t radius = 0;         // corner radius after the limits (Rounded only)
  int32_t scaled_radius = 0;  // round(radius × s) before the limits, for the log
  bool operator==(const BarRegion&) const = default;
};
BarRegion bar_region(int32_t width, int32_t height, double scale, const DrawnBar& drawn = {});
// The region as horizontal bands of rectangles (the form an X11 shape takes): the square part,
// then one band per row of the rounded corners.
std::vector<Rect> region_rectangles(const BarRegion& region);

// The bar a picture of its window shows, from the alpha of three lines of it: `top`, the window's
// top row; `centre`, the column through the middle of that row; `side(x)`, the column at x (asked
// once, for the bar's left edge). The bar hangs from the top edge: the run of pixels at least half
// covered through the middle of the top row, down the middle column, with bottom corners as round as
// the left edge is short of the bottom. TooSmall when no bar shows there.
BarRegion bar_in_picture(const std::vector<uint8_t>& top, const std::vector<uint8_t>& centre,
                         const std::function<std::vector<uint8_t>(int32_t)>& side);

// True when (x, y) lies in the window rectangle grown by 6 pixels on each side.
bool cursor_near_rect(const Rect& window, int32_t x, int32_t y);

// A stored monitor index: an unsigned decimal number with an optional leading '+'. Anything else
// (empty, a lone sign, '-', other characters, overflow of 64 bits) is not a number.
std::optional<uint64_t> parse_monitor_index(std::string_view text);

// The name of a monitor the system gives none for: "Display {index + 1}".
std::string fallback_monitor_name(uint64_t index);

}  // namespace mewlark::host
