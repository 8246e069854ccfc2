#pragma once
// The bar's moving sprites drawn by the host. The page leaves each sprite's box empty and reports
// what shows where (hostSprites.ts); a transparent, input-transparent layer above the web view
// paints them, stepping on its own clock at the page's frame time. A step then repaints the
// window from the frame the web view already holds, without a message to the web process or a
// frame of its compositor.

#include <cairo.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/json.h"
// The message, its records (ShownSprite, SpritesReport) and the clock, shared with the page.
#include "mewlark/host/sprite_protocol.h"

typedef struct _GtkWidget GtkWidget;

namespace mewlark::host {

// Reads the page's report. Error: anything but the shape the page sends (a clear text).
std::expected<SpritesReport, std::string> parse_sprites_report(const Json& args);

// The largest frame edge a sheet may have: our sheets' frames are 64 px, drawn at most a few
// times that on a dense screen. The size is read from the PNG's header before anything is
// decoded, so a small file that claims a huge picture costs nothing on the UI thread.
inline constexpr int kMaxSpriteFrameEdge = 256;

// Decodes a sheet: kSpriteFrames square frames side by side, in a PNG from a data: address or from a file
// of our own origin (looked up through `asset`). Error: why it cannot be drawn.
using AssetLookup = std::function<std::optional<std::string>(std::string_view path)>;
std::expected<cairo_surface_t*, std::string> load_sprite_sheet(std::string_view address, const AssetLookup& asset);

// Draws one frame of `sheet` into the sprite's box, inside its clip. A box with nothing to show
// (empty, or too small to scale to) draws nothing and leaves `cr` usable for what follows.
void draw_sprite(cairo_t* cr, const ShownSprite& sprite, cairo_surface_t* sheet, int frame);

// The decoded sheets the layer holds. A sheet no report has named for `kIdle` is dropped (the
// page offers its address again after a shorter pause, so a sheet it names again is never
// missing), and the decoded bytes held stay under `kMaxBytes`.
class SpriteSheets final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::seconds(60);
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  SpriteSheets() = default;
  ~SpriteSheets();
  SpriteSheets(const SpriteSheets&) = delete;
  SpriteSheets& operator=(const SpriteSheets&) = delete;

  // Takes a report's sheets and names: drops the idle sheets, then loads the new ones that fit.
  void take(const SpritesReport& report, const AssetLookup& asset, Clock::time_point now);
  cairo_surface_t* find(std::string_view id) const;
  size_t held_bytes() const { return held_bytes_; }

 private:
  struct Held {
    cairo_surface_t* surface = nullptr;
    Clock::time_point named;
  };
  std::map<std::string, Held, std::less<>> sheets_;
  size_t held_bytes_ = 0;
};

class SpriteLayer final {
 public:
  // Wraps `web` (the web view) with the drawing layer above it; add widget() to the window.
  SpriteLayer(GtkWidget* web, AssetLookup asset);
  ~SpriteLayer();
  SpriteLayer(const SpriteLayer&) = delete;
  SpriteLayer& operator=(const SpriteLayer&) = delete;

  GtkWidget* widget() const { return overlay_; }
  // Shows the page's list; returns the ids of the sheets it cannot draw (the page draws those).
  std::vector<std::string> show(SpritesReport report);
  // The page went away (reload): nothing to draw until it reports again.
  void clear();

  int frame() const { return frame_; }

 private:
  static int on_draw(GtkWidget*, cairo_t* cr, void* self);
  static int on_tick(void* self);
  static void on_map_changed(GtkWidget*, void* self);
  void draw(cairo_t* cr) const;
  void redraw() const;
  void sync_clock();

  GtkWidget* overlay_ = nullptr;
  GtkWidget* area_ = nullptr;
  AssetLookup asset_;
  SpriteSheets sheets_;
  std::vector<ShownSprite> shown_;
  unsigned timer_ = 0;
  int frame_ = 0;
};

}  // namespace mewlark::host
