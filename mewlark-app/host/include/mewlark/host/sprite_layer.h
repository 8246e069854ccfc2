#pragma once
// The bar's moving sprites drawn by the host. The page leaves each sprite's box empty and reports
// what shows where (hostSprites.ts); a transparent, input-transparent layer above the web view
// paints them, stepping on its own clock at the page's frame time. A step then repaints the
// window from the frame the web view already holds, without a message to the web process or a
// frame of its compositor.
//
// The page's frames reach the screen later than the page measures them, so each report carries the
// number of its page frame, which that frame also paints into the window's top-left device pixel.
// The layer reads that pixel from what the web view has just drawn, draws that frame's sprites,
// and paints the page's own pixel back over it: the sprites follow the page's picture frame by
// frame.

#include <cairo.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/json.h"
// The message, its records (ShownSprite, SpritesReport) and the clock, shared with the page.
#include "mewlark/host/sprite_protocol.h"

typedef struct _GtkWidget GtkWidget;

namespace mewlark::host {

// Reads the page's report. Error: anything but the shape the page sends (a clear text), or a
// report that names more sprites or sheets than one report may (see kMaxSpritesPerReport), refused
// from the sizes of its lists before anything of them is read.
std::expected<SpritesReport, std::string> parse_sprites_report(const Json& args);

// The largest frame edge a sheet may have: our sheets' frames are 64 px, drawn at most a few
// times that on a dense screen. The size is read from the PNG's header before anything is
// decoded, so a small file that claims a huge picture costs nothing on the UI thread.
inline constexpr int kMaxSpriteFrameEdge = 256;
// The largest box, in device pixels a side, the host scales a sheet to.
inline constexpr int kMaxSpriteBoxEdge = kMaxSpriteFrameEdge * 4;

// Decodes a sheet: kSpriteFrames square frames side by side, in a PNG from a data: address or from a file
// of our own origin (looked up through `asset`). A picture that would take more than `max_bytes`
// decoded is refused from its header, before it is decoded. Error: why it cannot be drawn.
using AssetLookup = std::function<std::optional<std::string>(std::string_view path)>;
std::expected<cairo_surface_t*, std::string> load_sprite_sheet(std::string_view address, const AssetLookup& asset,
                                                               size_t max_bytes = SIZE_MAX);

// What one report may ask of the UI thread. The page is our own, but a fault in it must not stall
// the window: a report with more sprites or new sheets than these, or whose sprites make the host
// scale more device pixels together at each step, or with a box larger than kMaxSpriteBoxEdge, is
// not drawn by the host at all (the page draws its sprites, as in a browser). What counts is what
// drawing costs: each sprite's whole box is scaled, however little of it its clip shows. The page offers a sheet's address once, for the
// sprites that show it: a few cat and badge sheets, never dozens.
inline constexpr size_t kMaxSpritesPerReport = 128;
inline constexpr size_t kMaxSheetsPerReport = 64;
inline constexpr int64_t kMaxSpriteAreaPerFrame = int64_t{1024} * 1024;
// Error: why the host does not draw this report's sprites at `scale` device pixels a pixel.
std::expected<void, std::string> within_drawing_bounds(const SpritesReport& report, int scale);

// A box in device pixels: the edges rounded as the web engine snaps what it paints.
struct DeviceBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};
DeviceBox snap_to_device(const SpriteBox& box, int scale);
// The box draw_sprite scales the sheet to, in device pixels, or none when it draws nothing (a box
// or clip too small for a device pixel, a box larger than any sprite, or a clip that shows none of it).
std::optional<DeviceBox> drawn_box(const ShownSprite& sprite, int scale);

// The sheet's frames scaled to `width` x `height` device pixels each, nearest neighbour: target
// pixel i shows source pixel floor((2i + 1) * source / (2 * target)), the pixel under its centre,
// exactly as the page scales its own copy. Drawn 1:1, nothing is resampled. With `only_frame`,
// that frame alone.
cairo_surface_t* scale_sheet(cairo_surface_t* sheet, int width, int height, int only_frame = -1);

// The page frame a marker pixel (premultiplied ARGB) names: none unless it is opaque and not 0.
std::optional<uint32_t> marker_frame(uint32_t argb);

// The frame every sprite shows at a moment of the wall clock (the page uses the same clock).
int wall_clock_frame(int64_t unix_ms);

// Draws one frame of `sheet` into the sprite's box, inside its clip, on the device pixels the
// engine would paint it on (`scale` device pixels to a window pixel). A box with nothing to show
// draws nothing and leaves `cr` usable for what follows. With `probe`, a cyan box is added instead.
void draw_sprite(cairo_t* cr, const ShownSprite& sprite, cairo_surface_t* sheet, int frame, int scale = 1,
                 bool probe = false);

// The decoded sheets the layer holds. A sheet no report has named for `kIdle` is dropped (the
// page offers its address again after a shorter pause, so a sheet it names again is never
// missing), and the decoded bytes held stay under `kMaxBytes`, in at most `kMaxSheets` sheets (tiny
// sheets cost little in pixels but each has its surface). One report decodes at most
// `kMaxBytesPerReport`. A sheet refused once (it cannot be drawn, or would not fit) is remembered
// with its address and not decoded again while it is offered.
class SpriteSheets final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::seconds(60);
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  static constexpr size_t kMaxBytesPerReport = size_t{8} << 20;
  static constexpr size_t kMaxSheets = 256;
  static constexpr size_t kMaxRefusals = 1024;

  SpriteSheets() = default;
  ~SpriteSheets();
  SpriteSheets(const SpriteSheets&) = delete;
  SpriteSheets& operator=(const SpriteSheets&) = delete;

  // Takes a report's sheets and names: drops the idle sheets, then loads the new ones that fit.
  void take(const SpritesReport& report, const AssetLookup& asset, Clock::time_point now);
  // The surface of the sheet held as `id`; null when none is.
  cairo_surface_t* surface_of(std::string_view id) const;

 private:
  friend struct SpriteSheetsProbe;  // a test's reading of the bytes held and the sheets decoded
  struct Held {
    cairo_surface_t* surface = nullptr;
    Clock::time_point named;
  };
  struct Refused {
    size_t address_hash = 0;
    Clock::time_point named;
  };
  void refuse(const std::string& id, std::string_view address, Clock::time_point now);
  std::map<std::string, Held, std::less<>> sheets_;
  std::map<std::string, Refused, std::less<>> refused_;
  size_t held_bytes_ = 0;
  uint64_t decoded_ = 0;  // since the layer started (a refusal remembered costs none)
};

// The sprite layer of a window (see SpriteLayer::attach_to), or null.
class SpriteLayer;
class HeldPicture;
SpriteLayer* sprite_layer_of(GtkWidget* toplevel);

class SpriteLayer final {
 public:
  // Wraps `web` (the web view) with the drawing layer above it; add widget() to the window. With
  // `probe`, each sprite is a cyan box added over the page's, to show where it lands (the
  // MEWLARK_SPRITE_PROBE diagnostic).
  SpriteLayer(GtkWidget* web, AssetLookup asset, bool probe = false);
  ~SpriteLayer();
  SpriteLayer(const SpriteLayer&) = delete;
  SpriteLayer& operator=(const SpriteLayer&) = delete;

  GtkWidget* widget() const { return overlay_; }
  // Keeps the page's list for its frame; returns the ids of the sheets it cannot draw (the page
  // draws those): every sheet of a report beyond the drawing bounds. Such a report decodes
  // nothing and changes no sheet the layer holds.
  std::vector<std::string> show(SpritesReport report);
  // Notes a report the host does not draw: logged once while the same reason repeats (the page
  // reports at every change of the bar, and would repeat a faulty report as often).
  void note_refused_report(const std::string& why);

  int frame() const { return frame_; }

  // Keeps the window's picture as it is now, called just before the window changes size. The web
  // view's first draws at a new size can come before its page has drawn at that size, and then
  // show a part of the window empty (on X11 the top rows, as many as the window shrank by) and no
  // page frame we can name: for a short while those draws show the kept picture and its sprites.
  // `moved_by` is how far the window's left edge moves with the change (application pixels; a
  // centred resize moves it by half the change of width): the picture is shown where the bar was
  // on screen, and until the page has drawn a frame of its own at the new size, the view's draws
  // of the old frame (at the window's new origin) count as not drawn yet. `width_after` is the
  // window's width after the change (application pixels; 0 if unknown): a draw while the window
  // still has an earlier width shows the picture where it was at that width, since a window system
  // can take its time to apply a change while the window goes on drawing at its old size.
  void hold_picture(int moved_by = 0, int width_after = 0);
  // How long after the window changed size a draw without a page frame drawn since still shows
  // the kept picture. The web view draws at the new size within a few of the engine's frames:
  // up to 400 ms under XWayland with software rendering, well over a second on a loaded machine.
  // A frame the page draws at a new size always has a number of its own, so the kept picture
  // never hides it; this bound is for a page that stops drawing altogether.
  static constexpr std::chrono::milliseconds kHeldPictureFor{5000};
  // Lets hold_picture() be found from the window the layer is in.
  void attach_to(GtkWidget* toplevel);

 private:
  static int on_draw(GtkWidget*, cairo_t* cr, void* self);
  static int on_tick(void* self);
  static void on_map_changed(GtkWidget*, void* self);
  void draw(cairo_t* cr);
  // The page frame the window shows (from the marker) and the pixel beside the marker.
  struct Corner {
    std::optional<uint32_t> frame;
    std::optional<uint32_t> neighbour;
  };
  Corner page_frame_shown(cairo_t* cr, int scale) const;
  void redraw() const;
  void sync_clock();
  void arm_clock();

  GtkWidget* overlay_ = nullptr;
  GtkWidget* web_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* toplevel_ = nullptr;  // weak
  AssetLookup asset_;
  bool probe_ = false;
  SpriteSheets sheets_;
  // The recent lists by page frame, and the order they came in (the oldest go first).
  std::map<uint32_t, std::vector<ShownSprite>> reports_;
  std::vector<uint32_t> arrival_;
  std::optional<uint32_t> drawn_;  // the page frame the window showed last
  std::unique_ptr<HeldPicture> held_;  // the picture kept across a change of size, if any
  void drop_held_picture();
  unsigned timer_ = 0;
  int frame_ = 0;
  std::string last_refusal_;  // why the last report was not drawn; empty after one was
};

}  // namespace mewlark::host
