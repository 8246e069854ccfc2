#pragma once
// The bar's moving sprites drawn by the host. The page leaves each sprite's box empty and reports
// what shows where (hostSprites.ts); a transparent, input-transparent layer above the web view
// paints them, stepping on its own clock at the page's frame time. A step then repaints the
// window from the frame the web view already holds, without a message to the web process or a
// frame of its compositor.

#include <cairo.h>

#include <array>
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

// Decodes a sheet: kSpriteFrames square frames side by side, in a PNG from a data: address or from a file
// of our own origin (looked up through `asset`). Error: why it cannot be drawn.
using AssetLookup = std::function<std::optional<std::string>(std::string_view path)>;
std::expected<cairo_surface_t*, std::string> load_sprite_sheet(std::string_view address, const AssetLookup& asset);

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
  std::map<std::string, cairo_surface_t*, std::less<>> sheets_;
  std::vector<ShownSprite> shown_;
  unsigned timer_ = 0;
  int frame_ = 0;
};

}  // namespace mewlark::host
