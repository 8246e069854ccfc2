// What one report may cost the UI thread. A step of the sprite layer repaints the whole window
// from the web view's frame and then draws every sprite of the frame on screen; the report the
// bounds accept at their limit is measured against that repaint alone. A report beyond the bounds
// is refused from the sizes of its lists: measured against reading its message's text, which the
// host does for every message anyway.
#include <cairo.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_report.h"
#include "mewlark/base/json.h"
#include "mewlark/host/sprite_layer.h"

namespace {

using mewlark::Json;
using namespace mewlark::host;

// The expanded bar (560 x 420 window pixels) on a screen of 2 device pixels a pixel.
constexpr int kScale = 2;
constexpr int kWindowWidth = 560 * kScale, kWindowHeight = 420 * kScale;

cairo_surface_t* filled(int width, int height, double r, double g, double b, double a) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_paint(cr);
  cairo_destroy(cr);
  return surface;
}

// A window repaint from the frame the web view holds: the whole frame, over the window.
void repaint(cairo_t* window, cairo_surface_t* frame) {
  cairo_save(window);
  cairo_set_source_surface(window, frame, 0, 0);
  cairo_paint(window);
  cairo_restore(window);
}

// `count` sprites whose boxes of `edge` device pixels the bounds count in full, scaled from one of
// our 64 px sheets, each showing the box's corner pixel (the clip the bounds once counted).
SpritesReport report_of(size_t count, int edge, bool one_pixel_clips) {
  SpritesReport report;
  report.frame = 1;
  const double side = static_cast<double>(edge) / kScale;
  for (size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i % 8) * 4, y = static_cast<double>(i / 8) * 2;
    report.sprites.push_back({"cat", {x, y, side, side}, {x, y, one_pixel_clips ? 1.0 : side, one_pixel_clips ? 1.0 : side}, 1, true});
  }
  return report;
}

// The message text of a report naming `sheets` new sheets.
std::string message_text(size_t sheets) {
  Json sprites = Json::array();
  for (int i = 0; i < 4; ++i)
    sprites.push_back(Json{{"sheet", "cat"}, {"rect", {12, 3.5, 23, 23}}, {"clip", {12, 3.5, 23, 23}}, {"alpha", 1}, {"moving", true}});
  Json named = Json::object();
  for (size_t i = 0; i < sheets; ++i)
    named["sheet-" + std::to_string(i)] = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAABCAYAAADjAO9DAAAADUlEQVR4nGNgGAUMDAAAAAEAAVf6nEUAAAAASUVORK5CYII=";
  return Json{{"command", "__mewlark_sprites"}, {"args", {{"frame", 7}, {"sprites", sprites}, {"sheets", named}}}}.dump();
}

}  // namespace

int main() {
  cairo_surface_t* sheet = filled(64 * kSpriteFrames, 64, 0.9, 0.5, 0.2, 1);
  cairo_surface_t* frame = filled(kWindowWidth, kWindowHeight, 0.1, 0.1, 0.12, 0.9);
  cairo_surface_t* window_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWindowWidth, kWindowHeight);
  cairo_t* window = cairo_create(window_surface);
  // cairo_scale as GTK sets it for a window at this scale: the layer draws in window pixels.
  cairo_scale(window, kScale, kScale);

  // The reports at the limit: one box of 1024 device pixels a side, and 128 boxes that add up to
  // the same area (the costliest shapes the bounds accept), with whole and one-pixel clips.
  struct Worst {
    const char* what;
    SpritesReport report;
  };
  const int many_edge = 90;  // 128 x 90 x 90 = 1,036,800 device pixels
  std::vector<Worst> worst{{"one 1024 px box", report_of(1, 1024, false)},
                           {"128 boxes of 90 px", report_of(kMaxSpritesPerReport, many_edge, false)},
                           {"128 boxes of 90 px behind 1 px clips", report_of(kMaxSpritesPerReport, many_edge, true)}};
  for (const auto& w : worst) {
    if (auto bounded = within_drawing_bounds(w.report, kScale); !bounded) {
      std::fprintf(stderr, "%s: refused (%s)\n", w.what, bounded.error().c_str());
      return 1;
    }
  }
  // What got through before the bounds counted whole boxes: now refused.
  if (within_drawing_bounds(report_of(kMaxSpritesPerReport, 1024, true), kScale)) {
    std::fprintf(stderr, "128 boxes of 1024 px behind 1 px clips are still accepted\n");
    return 1;
  }

  const int rounds = bench::rounds(60, 15);
  double worst_step = 0, repaint_ms = 0;
  const char* worst_what = "";
  for (const auto& w : worst) {
    const auto step = [&] {
      repaint(window, frame);
      for (const auto& sprite : w.report.sprites) draw_sprite(window, sprite, sheet, 3, kScale);
      cairo_surface_flush(window_surface);
    };
    const auto [with_sprites, alone] = bench::interleaved_medians_ms(rounds, step, [&] {
      repaint(window, frame);
      cairo_surface_flush(window_surface);
    });
    std::fprintf(stderr, "%s: step %.3f ms, repaint alone %.3f ms\n", w.what, with_sprites, alone);
    if (with_sprites / alone > (repaint_ms > 0 ? worst_step / repaint_ms : 0)) {
      worst_step = with_sprites;
      repaint_ms = alone;
      worst_what = w.what;
    }
  }
  bench::report({.order = 42,
                 .what = bench::text("sprite layer step, costliest report accepted (%s, within the 1,048,576 device px cap)", worst_what),
                 .baseline = bench::text("window repaint from the view's frame (%dx%d device px): %.3f ms", kWindowWidth,
                                         kWindowHeight, repaint_ms),
                 .median = bench::text("%.3f ms", worst_step),
                 .ratio = bench::fmt_ratio(worst_step / repaint_ms),
                 .goal = "<= 3x a repaint",
                 .holds = worst_step / repaint_ms <= 3.0});

  // Refusing 50,000 sheets: reading the message (as the host reads every message) and then the
  // report, against reading the message alone.
  const std::string flood = message_text(50'000);
  bool refused = true;
  const auto [handled, read_only] = bench::interleaved_medians_ms(
      bench::rounds(20, 5),
      [&] {
        auto message = mewlark::parse_json(flood);
        refused = refused && message && !parse_sprites_report((*message)["args"]);
      },
      [&] { (void)mewlark::parse_json(flood); });
  if (!refused) {
    std::fprintf(stderr, "the report of 50,000 sheets was accepted\n");
    return 1;
  }
  bench::report({.order = 43,
                 .what = "refusing a sprites report of 50,000 sheets (message read included)",
                 .baseline = bench::text("reading the message (%zu KiB): %.3f ms", flood.size() / 1024, read_only),
                 .median = bench::text("%.3f ms", handled),
                 .ratio = bench::fmt_ratio(handled / read_only),
                 .goal = "<= 1.2x reading it",
                 .holds = handled / read_only <= 1.2});

  cairo_destroy(window);
  cairo_surface_destroy(window_surface);
  cairo_surface_destroy(frame);
  cairo_surface_destroy(sheet);
  return 0;
}
