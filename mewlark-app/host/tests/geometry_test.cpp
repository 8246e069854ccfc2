#include "mewlark/host/geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

namespace mewlark::host {
namespace {

TEST(ParseCssLength, AcceptsNumbersWithUnitsAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"560", 560},        {" 560px ", 560},   {"12.5pt", 12.5},  {"1e3", 1000},
      {"420pxpx", 420},    {"420pt", 420},     {"10ptpx", 10},    {"+5", 5},
      {"-5", -5},          {".5", 0.5},        {"5.", 5},         {"\u00a0560px", 560},
      {"", std::nullopt},  {"px", std::nullopt}, {"abc", std::nullopt}, {"10pxpt", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt},
      {"5 px", 5},         {"++5", std::nullopt}, {"+-5", std::nullopt}, {"5em", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_css_length(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(RoundHalfAway, RoundsHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(round_half_away(2.5), 3);
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_EQ(round_half_away(2.4999), 2);
  EXPECT_EQ(round_half_away(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_half_away(-1e12), std::numeric_limits<int32_t>::min());
}

TEST(BarSizes, CollapsedAndExpandedFollowTheStoredLengthsAndLimits) {
  using S = std::optional<std::string>;
  struct Case {
    const char* name;
    LogicalSize got;
    LogicalSize want;
  };
  const Case cases[] = {
      {"collapsed defaults", collapsed_size_from(std::nullopt, std::nullopt), {224, 42}},
      {"collapsed wide", collapsed_size_from(S("1000"), std::nullopt), {844, 42}},
      {"collapsed low", collapsed_size_from(std::nullopt, S("10")), {224, 36}},
      {"collapsed zero is missing", collapsed_size_from(S("0"), S("-3")), {224, 42}},
      {"collapsed narrow", collapsed_size_from(S("100px"), S("90")), {204, 92}},
      {"expanded 1000px, 100 high", expanded_size_from(S("1000px"), 100.0), {844, 158}},
      {"expanded 300, 900 high", expanded_size_from(S("300"), 900.0), {384, 680}},
      {"expanded default height", expanded_size_from(std::nullopt, std::nullopt), {584, 312}},
      {"expanded 0", expanded_size_from(S("0"), 400.0), {584, 400}},
      {"expanded -5", expanded_size_from(S("-5"), 400.0), {584, 400}},
      {"expanded abc", expanded_size_from(S("abc"), 400.0), {584, 400}},
      {"expanded empty", expanded_size_from(S(""), 400.0), {584, 400}},
      {"expanded 420pt", expanded_size_from(S("420pt"), 400.0), {444, 400}},
      {"expanded 420pxpx", expanded_size_from(S("420pxpx"), 400.0), {444, 400}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(CentredResize, KeepsTheCentreAndTheTopEdge) {
  // 224 × 42 logical at scale 1.5 is 336 wide at x 1000; 584 × 324 logical becomes 876 × 486.
  EXPECT_EQ(centred_resize(1.5, 1000, 20, 336, {584, 324}), (Rect{730, 20, 876, 486}));
  // Collapsing at scale 1 moves the left edge right by half the difference.
  EXPECT_EQ(centred_resize(1.0, 668, 0, 584, {224, 42}), (Rect{848, 0, 224, 42}));
  // Odd differences round half away from zero.
  EXPECT_EQ(centred_resize(1.0, 0, 0, 225, {224, 42}), (Rect{1, 0, 224, 42}));
}

TEST(TopCentrePosition, CentresOnTheMonitorButNeverLeftOfIt) {
  EXPECT_EQ(top_centre_position({1920, -200, 2560, 1440}, 584), (Point{2908, -200}));
  EXPECT_EQ(top_centre_position({0, 0, 1920, 1080}, 224), (Point{848, 0}));
  EXPECT_EQ(top_centre_position({100, 0, 300, 200}, 584), (Point{100, 0}));
  EXPECT_EQ(top_centre_position({0, 0, 1921, 1080}, 224), (Point{848, 0}));
}

// The input region is the bar the page draws: 12 logical pixels in from each side of the window
// and 12 above its bottom (or the lower height the page asked for), with the page's corners.
TEST(BarRegion, TheDrawnBarWithItsCornersWithinTheWindowsMargins) {
  using K = BarRegion::Kind;
  const DrawnBar collapsed{};
  const DrawnBar expanded{.expanded = true, .height = std::nullopt};
  struct Case {
    int32_t w, h;
    double scale;
    DrawnBar drawn;
    BarRegion want;
  };
  const Case cases[] = {
      {224, 42, 1.0, collapsed, {K::Rounded, 12, 200, 30, 11, 11}},
      {584, 312, 1.0, expanded, {K::Rounded, 12, 560, 300, 12, 12}},
      {336, 63, 1.5, collapsed, {K::Rounded, 18, 300, 45, 17, 17}},  // 16.5 rounds away from zero
      // The page asked for a bar 140 high; the window cannot be lower than 158.
      {584, 158, 1.0, {.expanded = true, .height = 140.0}, {K::Rounded, 12, 560, 140, 12, 12}},
      {40, 30, 1.0, expanded, {K::Rounded, 12, 16, 18, 8, 12}},  // radius limited to half the width
      {27, 40, 1.0, collapsed, {K::TooSmall, 12, 3, 28, 0, 0}},
      {40, 15, 1.0, collapsed, {K::TooSmall, 12, 16, 3, 0, 0}},
      // A window fitted to the drawn bar is all bar.
      {200, 30, 1.0, {.fitted = true}, {K::Rounded, 0, 200, 30, 11, 11}},
      {560, 300, 1.0, {.expanded = true, .height = 140.0, .fitted = true}, {K::Rounded, 0, 560, 140, 12, 12}},
      // The pill drawn in a window kept at the open panel's size: centred, as the page centres it.
      {584, 432, 1.0, {.height = 30.0, .width = 200.0}, {K::Rounded, 192, 200, 30, 11, 11}},
      {876, 648, 1.5, {.height = 30.0, .width = 200.0}, {K::Rounded, 288, 300, 45, 17, 17}},
      {584, 432, 1.0, {.expanded = true, .height = 388.0, .width = 560.0}, {K::Rounded, 12, 560, 388, 12, 12}},
      // A bar drawn wider than the window allows is cut to the window less its margins.
      {584, 432, 1.0, {.height = 30.0, .width = 800.0}, {K::Rounded, 12, 560, 30, 11, 11}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bar_region(c.w, c.h, c.scale, c.drawn), c.want) << c.w << "x" << c.h << "@" << c.scale;
  }
}

// Where the compositor ignores the input shape the window is cut to what the page draws: the
// collapsed pill, or the expanded bar as high as the page asked.
TEST(FittedBarSize, DropsTheMarginsAndWhatLiesBelowTheDrawnBar) {
  EXPECT_EQ(fitted_bar_size({224, 42}, {}), (LogicalSize{200, 30}));
  EXPECT_EQ(fitted_bar_size({584, 312}, {.expanded = true, .height = std::nullopt}), (LogicalSize{560, 300}));
  EXPECT_EQ(fitted_bar_size({584, 158}, {.expanded = true, .height = 140.0}), (LogicalSize{560, 140}));
  EXPECT_EQ(fitted_bar_size({10, 5}, {}), (LogicalSize{1, 1}));
}

// The window the bar opens and closes in: as wide as the wider of panel and pill, as tall as the
// tallest panel the page may ask for (its cap or the permission panel), never below what was asked.
TEST(BarWindowSize, FitsEveryBarThePageCanDrawWithoutAResize) {
  const LogicalSize pill{224, 42};
  struct Case {
    std::optional<std::string> max_width, max_height;
    LogicalSize collapsed, asked, want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, pill, pill, {584, 432}},  // cap 420 + the bottom margin
      {std::nullopt, std::string("150"), pill, pill, {584, 312}},  // the permission panel's 300 is taller
      {std::nullopt, std::string("0"), pill, pill, {584, 432}},  // 0 reads as no cap set
      {std::string("300"), std::string("900px"), pill, pill, {384, 680}},  // clamped as the open panel is
      {std::string("360"), std::nullopt, {844, 42}, {844, 42}, {844, 432}},  // a pill wider than the panel
      {std::nullopt, std::nullopt, pill, {584, 600}, {584, 600}},  // a taller request is never cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bar_window_size(c.max_width, c.max_height, c.collapsed, c.asked), c.want)
        << c.max_width.value_or("-") << " " << c.max_height.value_or("-");
  }
}

TEST(BarRegion, RectanglesCoverTheSquareTopAndRoundTheBottomCornersOfTheDrawnBar) {
  BarRegion region = bar_region(584, 312, 1.0, {.expanded = true, .height = std::nullopt});
  auto rects = region_rectangles(region);
  ASSERT_FALSE(rects.empty());
  // The square part reaches at least b - r (the corners' first rows are still full width).
  EXPECT_EQ(rects.front().x, 12);
  EXPECT_EQ(rects.front().width, 560);
  EXPECT_GE(rects.front().height, 288);
  int32_t covered_to = 0;
  for (const auto& r : rects) {
    EXPECT_EQ(r.y, covered_to);  // bands follow each other without gaps
    EXPECT_EQ(r.x * 2 + r.width, 584);  // centred in the window
    covered_to = r.y + r.height;
  }
  EXPECT_EQ(covered_to, 300);
  EXPECT_GT(rects.back().x, 12 + 6);  // the last row is well inside the corner
  EXPECT_TRUE(region_rectangles(bar_region(27, 40, 1.0)).empty());
}

// A window 40 px wide and 20 high as a frame paints it: `bar` from `left` to `right` (exclusive)
// down to `bottom`, its left edge straight down to `straight`; the rest at `rest` alpha.
struct Painted {
  int left, right, bottom, straight;
  uint8_t rest = 0;
};

BarRegion seen(const Painted& p) {
  const auto line = [&](int n, auto painted) {
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = painted(i) ? 0xFF : p.rest;
    return out;
  };
  const auto inside = [&](int x) { return x >= p.left && x < p.right; };
  return bar_in_picture(line(40, inside), line(20, [&](int y) { return inside(20) && y < p.bottom; }), [&](int32_t x) {
    return line(20, [&](int y) { return inside(x) && y < (x == p.left ? p.straight : p.bottom); });
  });
}

TEST(BarInPicture, TheBarIsWhatTheFramePaintsAtTheTopCentre) {
  // The pill, centred, its corners 4 px round.
  BarRegion pill = seen({10, 30, 12, 8});
  EXPECT_EQ(pill.kind, BarRegion::Kind::Rounded);
  EXPECT_EQ((std::tuple{pill.left, pill.width, pill.height, pill.radius}), (std::tuple{10, 20, 12, 4}));
  // The faint shadow around it (below half covered) is no part of it.
  BarRegion shadowed = seen({10, 30, 12, 8, 0x60});
  EXPECT_EQ((std::tuple{shadowed.left, shadowed.width, shadowed.height}), (std::tuple{10, 20, 12}));
  // Half covered is the bar: a rest that is, is taken with it (as wide as the window).
  EXPECT_EQ(seen({10, 30, 12, 8, 0x80}).width, 40);
  // Square corners; a radius no larger than half the bar.
  EXPECT_EQ(seen({10, 30, 12, 12}).radius, 0);
  EXPECT_EQ(seen({16, 24, 12, 0}).radius, 4);
  // Nothing at the top centre (a page reloading), or a sliver: no bar to cut the window to.
  EXPECT_EQ(seen({0, 15, 12, 8}).kind, BarRegion::Kind::TooSmall);
  EXPECT_EQ(seen({10, 30, 2, 2}).kind, BarRegion::Kind::TooSmall);
  EXPECT_EQ(bar_in_picture({}, {}, [](int32_t) { return std::vector<uint8_t>{}; }).kind, BarRegion::Kind::TooSmall);
}

TEST(CursorNearRect, SixPixelsAroundTheWindowCount) {
  const Rect bar{100, 0, 224, 42};
  EXPECT_TRUE(cursor_near_rect(bar, 94, 10));
  EXPECT_FALSE(cursor_near_rect(bar, 93, 10));
  EXPECT_TRUE(cursor_near_rect(bar, 330, 48));
  EXPECT_FALSE(cursor_near_rect(bar, 331, 10));
  EXPECT_FALSE(cursor_near_rect(bar, 200, 49));
  EXPECT_TRUE(cursor_near_rect(bar, 200, -6));
}

TEST(ParseMonitorIndex, OnlyUnsignedDecimalsWithAnOptionalPlus) {
  EXPECT_EQ(parse_monitor_index("+1"), 1u);
  EXPECT_EQ(parse_monitor_index("7"), 7u);
  EXPECT_EQ(parse_monitor_index("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"-1", "1.0", " 1", "", "+", "-", "1 ", "18446744073709551616", "++1", "0x1"}) {
    EXPECT_EQ(parse_monitor_index(bad), std::nullopt) << '"' << bad << '"';
  }
  EXPECT_EQ(fallback_monitor_name(0), "Display 1");
}

}  // namespace
}  // namespace mewlark::host
