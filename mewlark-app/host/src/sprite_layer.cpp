#include "mewlark/host/sprite_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "mewlark/base/log.h"
#include "mewlark/host/page_addresses.h"

#include "frame_pixels.h"
#include "held_picture.h"

namespace mewlark::host {

namespace {

std::optional<SpriteBox> read_box(const Json* value) {
  if (!value || !value->is_array() || value->size() != 4) return std::nullopt;
  SpriteBox box{};
  for (size_t i = 0; i < 4; ++i) {
    if (!(*value)[i].is_number()) return std::nullopt;
    box[i] = (*value)[i].get<double>();
    if (!std::isfinite(box[i]) || std::fabs(box[i]) > 1e6) return std::nullopt;
  }
  if (box[2] < 0 || box[3] < 0) return std::nullopt;
  return box;
}

// A PNG's picture size, from its signature and header chunk, before anything is decoded.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view bytes) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (bytes.size() < 24 || bytes.substr(0, 16) != signature) return std::nullopt;
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::pair{word(16), word(20)};
}

// A box the page measured may round to nothing; scaling to it would put the context in error.
constexpr double kSmallestEdge = 0.01;
bool shows_something(const SpriteBox& box) {
  return std::isfinite(box[0]) && std::isfinite(box[1]) && std::isfinite(box[2]) && std::isfinite(box[3]) &&
         box[2] >= kSmallestEdge && box[3] >= kSmallestEdge;
}

size_t surface_bytes(cairo_surface_t* surface) {
  return static_cast<size_t>(cairo_image_surface_get_stride(surface)) *
         static_cast<size_t>(cairo_image_surface_get_height(surface));
}

struct PngReader {
  std::string_view bytes;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->bytes.size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->bytes.data(), length);
  reader->bytes.remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

// Error: a report naming more sprites or new sheets than one report may.
std::expected<void, std::string> within_report_counts(size_t sprites, size_t sheets) {
  if (sprites > kMaxSpritesPerReport)
    return std::unexpected(fmt::format("{} sprites in one report, more than {}", sprites, kMaxSpritesPerReport));
  if (sheets > kMaxSheetsPerReport)
    return std::unexpected(fmt::format("{} new sheets in one report, more than {}", sheets, kMaxSheetsPerReport));
  return {};
}

}  // namespace

std::expected<SpritesReport, std::string> parse_sprites_report(const Json& args) {
  const Json* list = json_member(args, report_key::sprites);
  if (!list || !list->is_array()) return std::unexpected(std::string("sprites report without a sprite list"));
  const Json* frame = json_member(args, report_key::frame);
  if (!frame || !frame->is_number_integer() || frame->get<int64_t>() < 1 || frame->get<int64_t>() > kMarkerLimit)
    return std::unexpected(std::string("sprites report without a page frame number"));
  const Json* sheets = json_member(args, report_key::sheets);
  if (sheets && !sheets->is_object()) sheets = nullptr;
  // From the lists' sizes alone: an oversized report costs nothing more.
  if (auto counted = within_report_counts(list->size(), sheets ? sheets->size() : 0); !counted)
    return std::unexpected(counted.error());
  SpritesReport report;
  report.frame = static_cast<uint32_t>(frame->get<int64_t>());
  for (const Json& item : *list) {
    const std::string* sheet = item.is_object() ? json_text(item, sprite_key::sheet) : nullptr;
    auto rect = item.is_object() ? read_box(json_member(item, sprite_key::rect)) : std::nullopt;
    auto clip = item.is_object() ? read_box(json_member(item, sprite_key::clip)) : std::nullopt;
    const Json* alpha = item.is_object() ? json_member(item, sprite_key::alpha) : nullptr;
    const Json* moving = item.is_object() ? json_member(item, sprite_key::moving) : nullptr;
    if (!sheet || sheet->empty() || !rect || !clip || !alpha || !alpha->is_number() || !moving ||
        !moving->is_boolean()) {
      return std::unexpected(fmt::format("invalid sprite in sprites report: {}", to_json_compact(item)));
    }
    report.sprites.push_back({*sheet, *rect, *clip, std::clamp(alpha->get<double>(), 0.0, 1.0), moving->get<bool>()});
  }
  if (sheets) {
    for (const auto& [id, address] : sheets->items()) {
      if (address.is_string()) report.sheets.emplace(id, address.get<std::string>());
    }
  }
  return report;
}

std::expected<cairo_surface_t*, std::string> load_sprite_sheet(std::string_view address, const AssetLookup& asset,
                                                               size_t max_bytes) {
  constexpr std::string_view data_png = "data:image/png;base64,";
  // The largest sheet's pixels with room for a PNG that hardly compresses, base64 included.
  constexpr size_t max_encoded = size_t{kMaxSpriteFrameEdge} * kSpriteFrames * kMaxSpriteFrameEdge * 4 * 2;
  if (address.size() > max_encoded) {
    return std::unexpected(fmt::format("sprite sheet {} is too large to draw", address.substr(0, 64)));
  }
  std::string bytes;
  if (address.starts_with(data_png)) {
    const std::string encoded(address.substr(data_png.size()));
    gsize length = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &length);
    bytes.assign(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
  } else if (const std::string path = uri_path(address); !path.empty()) {
    auto found = asset ? asset(path) : std::nullopt;
    if (!found) return std::unexpected(fmt::format("sprite sheet {} not found", path));
    bytes = std::move(*found);
  } else {
    return std::unexpected(fmt::format("sprite sheet address not drawable: {}", address.substr(0, 64)));
  }
  const auto size = png_size(bytes);
  if (!size) return std::unexpected(fmt::format("sprite sheet {} is not a PNG", address.substr(0, 64)));
  if (size->second == 0 || size->first != size->second * kSpriteFrames) {
    return std::unexpected(
        fmt::format("sprite sheet {} is {}x{}, not 8 square frames", address.substr(0, 64), size->first, size->second));
  }
  if (size->second > static_cast<uint32_t>(kMaxSpriteFrameEdge)) {
    return std::unexpected(fmt::format("sprite sheet {} has {} px frames, more than {} px", address.substr(0, 64),
                                       size->second, kMaxSpriteFrameEdge));
  }
  if (size_t{size->first} * size->second * 4 > max_bytes) {
    return std::unexpected(fmt::format("sprite sheet {} would hold more than {} bytes decoded", address.substr(0, 64),
                                       max_bytes));
  }
  PngReader reader{bytes};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(&read_png, &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected(fmt::format("sprite sheet {} is not a PNG", address.substr(0, 64)));
  }
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  if (height <= 0 || width != height * kSpriteFrames) {
    cairo_surface_destroy(surface);
    return std::unexpected(fmt::format("sprite sheet {} is {}x{}, not {} square frames", address.substr(0, 64), width,
                                       height, kSpriteFrames));
  }
  return surface;
}

std::expected<void, std::string> within_drawing_bounds(const SpritesReport& report, int scale) {
  if (auto counted = within_report_counts(report.sprites.size(), report.sheets.size()); !counted) return counted;
  int64_t area = 0;
  for (const auto& sprite : report.sprites) {
    // A box the host never scales a sheet to is one the page draws.
    if (const DeviceBox whole = snap_to_device(sprite.rect, scale);
        whole.width() > kMaxSpriteBoxEdge || whole.height() > kMaxSpriteBoxEdge) {
      return std::unexpected(fmt::format("a sprite box of {}x{} device pixels, larger than {}", whole.width(),
                                         whole.height(), kMaxSpriteBoxEdge));
    }
    // What a step costs: the whole box is scaled, however little of it the clip shows.
    const auto box = drawn_box(sprite, scale);
    if (!box) continue;
    area += int64_t{box->width()} * box->height();
    if (area > kMaxSpriteAreaPerFrame) {
      return std::unexpected(
          fmt::format("sprites scaling more than {} device pixels in one frame", kMaxSpriteAreaPerFrame));
    }
  }
  return {};
}

DeviceBox snap_to_device(const SpriteBox& box, int scale) {
  // The engine rounds each edge to the nearest device pixel (halves away from zero).
  const auto edge = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
  return {edge(box[0]), edge(box[1]), edge(box[0] + box[2]), edge(box[1] + box[3])};
}

cairo_surface_t* scale_sheet(cairo_surface_t* sheet, int width, int height, int only_frame) {
  cairo_surface_flush(sheet);
  const int edge = cairo_image_surface_get_height(sheet);
  const int source_stride = cairo_image_surface_get_stride(sheet);
  const unsigned char* source = cairo_image_surface_get_data(sheet);
  const int first = only_frame < 0 ? 0 : only_frame;
  const int count = only_frame < 0 ? kSpriteFrames : 1;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * count, height);
  const int stride = cairo_image_surface_get_stride(out);
  unsigned char* target = cairo_image_surface_get_data(out);
  // The source column of each target column, worked out once rather than for every row.
  std::vector<int> columns(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) columns[static_cast<size_t>(x)] = static_cast<int>((2LL * x + 1) * edge / (2LL * width));
  for (int y = 0; y < height; ++y) {
    const int sy = static_cast<int>((2LL * y + 1) * edge / (2LL * height));
    const auto* row = reinterpret_cast<const uint32_t*>(source + static_cast<ptrdiff_t>(sy) * source_stride);
    auto* into = reinterpret_cast<uint32_t*>(target + static_cast<ptrdiff_t>(y) * stride);
    for (int f = 0; f < count; ++f) {
      const uint32_t* frame_row = row + (first + f) * edge;
      for (int x = 0; x < width; ++x) into[f * width + x] = frame_row[columns[static_cast<size_t>(x)]];
    }
  }
  cairo_surface_mark_dirty(out);
  return out;
}

std::optional<uint32_t> marker_frame(uint32_t argb) {
  if ((argb >> 24) != 0xFF) return std::nullopt;
  const uint32_t frame = argb & 0xFFFFFF;
  if (frame == 0) return std::nullopt;
  return frame;
}

int wall_clock_frame(int64_t unix_ms) { return static_cast<int>((unix_ms / kSpriteFrameMs) % kSpriteFrames); }

std::optional<DeviceBox> drawn_box(const ShownSprite& sprite, int scale) {
  if (!shows_something(sprite.rect) || !shows_something(sprite.clip)) return std::nullopt;
  const DeviceBox box = snap_to_device(sprite.rect, scale);
  const DeviceBox clip = snap_to_device(sprite.clip, scale);
  // Too small to cover a device pixel: the engine paints nothing there either.
  if (box.width() <= 0 || box.height() <= 0 || clip.width() <= 0 || clip.height() <= 0) return std::nullopt;
  if (box.width() > kMaxSpriteBoxEdge || box.height() > kMaxSpriteBoxEdge) return std::nullopt;
  // Clipped away whole: nothing would show, so nothing is scaled.
  if (std::min(box.x1, clip.x1) <= std::max(box.x0, clip.x0) || std::min(box.y1, clip.y1) <= std::max(box.y0, clip.y0))
    return std::nullopt;
  return box;
}

void draw_sprite(cairo_t* cr, const ShownSprite& sprite, cairo_surface_t* sheet, int frame, int scale, bool probe) {
  const auto drawn = drawn_box(sprite, scale);
  if (!drawn) return;
  const DeviceBox box = *drawn;
  const DeviceBox clip = snap_to_device(sprite.clip, scale);
  cairo_save(cr);
  // Device pixels from here on: the sprite lands 1:1 on the pixels the engine would paint.
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  cairo_rectangle(cr, clip.x0, clip.y0, clip.width(), clip.height());
  cairo_clip(cr);
  cairo_rectangle(cr, box.x0, box.y0, box.width(), box.height());
  if (probe) {
    cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
    cairo_set_source_rgba(cr, 0, sprite.alpha, sprite.alpha, sprite.alpha);
    cairo_fill(cr);
  } else {
    cairo_clip(cr);
    cairo_surface_t* shown = scale_sheet(sheet, box.width(), box.height(), frame);
    cairo_set_source_surface(cr, shown, box.x0, box.y0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint_with_alpha(cr, sprite.alpha);
    cairo_surface_destroy(shown);
  }
  cairo_restore(cr);
}

namespace {
// The recent page frames whose lists are kept: the web view shows a frame a few frames after the
// page measured it, never dozens.
constexpr size_t kKeptReports = 64;
constexpr const char* kLayerKey = "mewlark-sprite-layer";
int64_t now_ms() { return g_get_real_time() / 1000; }
}  // namespace

SpriteSheets::~SpriteSheets() {
  for (auto& [id, held] : sheets_) cairo_surface_destroy(held.surface);
}

void SpriteSheets::take(const SpritesReport& report, const AssetLookup& asset, Clock::time_point now) {
  for (const auto& sprite : report.sprites) {
    if (auto found = sheets_.find(sprite.sheet); found != sheets_.end()) found->second.named = now;
  }
  std::erase_if(sheets_, [&](auto& entry) {
    if (now - entry.second.named < kIdle) return false;
    held_bytes_ -= surface_bytes(entry.second.surface);
    cairo_surface_destroy(entry.second.surface);
    return true;
  });
  std::erase_if(refused_, [&](const auto& entry) { return now - entry.second.named >= kIdle; });
  for (const auto& sprite : report.sprites) {
    if (auto found = refused_.find(sprite.sheet); found != refused_.end()) found->second.named = now;
  }
  size_t decoded_here = 0;
  for (const auto& [id, address] : report.sheets) {
    if (sheets_.contains(id)) continue;
    if (auto found = refused_.find(id); found != refused_.end()) {
      if (found->second.address_hash == std::hash<std::string_view>{}(address)) {
        found->second.named = now;
        continue;
      }
      refused_.erase(found);  // a new address for the id: worth a look
    }
    // A sheet that cannot be loaded, or would hold too much, stays out: the page draws its sprites.
    const size_t room = std::min(kMaxBytes - held_bytes_, kMaxBytesPerReport - decoded_here);
    auto loaded = sheets_.size() < kMaxSheets
                      ? load_sprite_sheet(address, asset, room)
                      : std::unexpected(fmt::format("{} sheets held already", kMaxSheets));
    if (!loaded) {
      MK_DEBUG("mewlark_app_lib::host", "sprite sheet refused", log::display("sheet", id),
               log::display("error", loaded.error()));
      refuse(id, address, now);
      continue;
    }
    ++decoded_;
    const size_t bytes = surface_bytes(*loaded);
    held_bytes_ += bytes;
    decoded_here += bytes;
    sheets_.emplace(id, Held{*loaded, now});
  }
}

void SpriteSheets::refuse(const std::string& id, std::string_view address, Clock::time_point now) {
  if (refused_.size() >= kMaxRefusals) {
    refused_.erase(std::min_element(refused_.begin(), refused_.end(), [](const auto& a, const auto& b) {
      return a.second.named < b.second.named;
    }));
  }
  refused_.insert_or_assign(id, Refused{std::hash<std::string_view>{}(address), now});
}

cairo_surface_t* SpriteSheets::surface_of(std::string_view id) const {
  auto found = sheets_.find(id);
  return found == sheets_.end() ? nullptr : found->second.surface;
}

SpriteLayer::SpriteLayer(GtkWidget* web, AssetLookup asset, bool probe) : asset_(std::move(asset)), probe_(probe) {
  web_ = web;
  overlay_ = gtk_overlay_new();
  g_object_ref_sink(overlay_);
  gtk_container_add(GTK_CONTAINER(overlay_), web);
  area_ = gtk_drawing_area_new();
  g_object_ref(area_);
  // No window of its own: it draws into the overlay's pass-through window, which the pointer
  // goes through (a window of its own would take the pointer from the web view below).
  gtk_widget_set_has_window(area_, FALSE);
  gtk_widget_set_can_focus(area_, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  // Every pointer event goes through to the web view: the page's hover, clicks and drag regions
  // work as if the layer were not there.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(&SpriteLayer::on_draw), this);
  g_signal_connect(area_, "map", G_CALLBACK(&SpriteLayer::on_map_changed), this);
  g_signal_connect(area_, "unmap", G_CALLBACK(&SpriteLayer::on_map_changed), this);
  gtk_widget_show(area_);
  gtk_widget_show(overlay_);
}

SpriteLayer::~SpriteLayer() {
  if (timer_) g_source_remove(timer_);
  drop_held_picture();
  if (toplevel_) {
    if (g_object_get_data(G_OBJECT(toplevel_), kLayerKey) == this) g_object_set_data(G_OBJECT(toplevel_), kLayerKey, nullptr);
    g_object_remove_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
  }
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
  g_object_unref(overlay_);
}

std::vector<std::string> SpriteLayer::show(SpritesReport report) {
  std::vector<std::string> refused;
  std::vector<ShownSprite> shown;
  if (auto bounded = within_drawing_bounds(report, std::max(1, gtk_widget_get_scale_factor(area_))); !bounded) {
    // Nothing of it is decoded or drawn here, and the sheets held stay as they are: the page
    // draws every sprite it names.
    note_refused_report(bounded.error());
    for (const auto& sprite : report.sprites) {
      if (std::find(refused.begin(), refused.end(), sprite.sheet) == refused.end()) refused.push_back(sprite.sheet);
    }
    report.sprites.clear();
  } else {
    last_refusal_.clear();
    sheets_.take(report, asset_, SpriteSheets::Clock::now());
  }
  for (auto& sprite : report.sprites) {
    if (!sheets_.surface_of(sprite.sheet)) {
      if (std::find(refused.begin(), refused.end(), sprite.sheet) == refused.end()) refused.push_back(sprite.sheet);
      continue;
    }
    shown.push_back(std::move(sprite));
  }
  if (!reports_.contains(report.frame)) arrival_.push_back(report.frame);
  reports_[report.frame] = std::move(shown);
  while (arrival_.size() > kKeptReports) {
    if (arrival_.front() != drawn_) reports_.erase(arrival_.front());
    arrival_.erase(arrival_.begin());
  }
  redraw();
  sync_clock();
  return refused;
}

void SpriteLayer::note_refused_report(const std::string& why) {
  if (why == last_refusal_) return;
  last_refusal_ = why;
  MK_WARN("mewlark_app_lib::host", "sprites report beyond the host's drawing bounds; the page draws it",
          log::display("error", why));
}

void SpriteLayer::attach_to(GtkWidget* toplevel) {
  toplevel_ = toplevel;
  g_object_add_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
  g_object_set_data(G_OBJECT(toplevel_), kLayerKey, this);
}

SpriteLayer* sprite_layer_of(GtkWidget* toplevel) {
  return toplevel ? static_cast<SpriteLayer*>(g_object_get_data(G_OBJECT(toplevel), kLayerKey)) : nullptr;
}

void SpriteLayer::drop_held_picture() { held_.reset(); }

void SpriteLayer::hold_picture(int moved_by, int width_after) {
  const auto now = std::chrono::steady_clock::now();
  if (held_ && held_->fresh(now)) {
    // A change of size before the page drew at the last one: the window still shows the picture
    // held then (the web view's frame is the same old one, drawn at the window's origin, which a
    // new capture would take for the bar), so that picture follows the bar again.
    held_->follow(moved_by, width_after, now);
    return;
  }
  drop_held_picture();
  // A window that has shown no page frame of ours yet has nothing to keep (and its view may not
  // have been laid out to draw).
  if (!drawn_ || !gtk_widget_get_realized(web_)) return;
  const int scale = std::max(1, gtk_widget_get_scale_factor(area_));
  const auto has_sprites = [this](uint32_t frame) { return reports_.contains(frame); };
  if (auto taken = HeldPicture::take(web_, scale, has_sprites, moved_by, width_after, now))
    held_ = std::make_unique<HeldPicture>(std::move(*taken));
}

void SpriteLayer::redraw() const {
  // The whole window, not the sprites' rectangles: asked to repaint a part of itself from its last
  // frame, the web view leaves holes where that frame did not change (the bar's background showed
  // through as a square behind the cat), while a whole repaint from the same frame is complete.
  // Either way the web process does no work for it: GTK draws the frame the view already holds.
  gtk_widget_queue_draw(area_);
}

void SpriteLayer::sync_clock() {
  // The clock runs while the frame on screen, or the latest the page measured, has a sprite that
  // steps.
  const auto steps = [this](std::optional<uint32_t> frame) {
    if (!frame) return false;
    auto found = reports_.find(*frame);
    return found != reports_.end() &&
           std::any_of(found->second.begin(), found->second.end(), [](const ShownSprite& s) { return s.moving; });
  };
  const bool run = gtk_widget_get_mapped(area_) && (steps(drawn_) || (!arrival_.empty() && steps(arrival_.back())));
  if (run && !timer_) {
    frame_ = wall_clock_frame(now_ms());
    arm_clock();
  } else if (!run && timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
}

void SpriteLayer::arm_clock() {
  // To the start of the wall clock's next frame, where the page's own clock steps too.
  const int64_t now = now_ms();
  timer_ = g_timeout_add(static_cast<unsigned>(kSpriteFrameMs - now % kSpriteFrameMs), &SpriteLayer::on_tick, this);
}

int SpriteLayer::on_tick(void* data) {
  auto* self = static_cast<SpriteLayer*>(data);
  self->frame_ = wall_clock_frame(now_ms());
  self->redraw();
  self->arm_clock();
  return G_SOURCE_REMOVE;
}

void SpriteLayer::on_map_changed(GtkWidget*, void* data) { static_cast<SpriteLayer*>(data)->sync_clock(); }

int SpriteLayer::on_draw(GtkWidget*, cairo_t* cr, void* data) {
  static_cast<SpriteLayer*>(data)->draw(cr);
  return FALSE;
}

SpriteLayer::Corner SpriteLayer::page_frame_shown(cairo_t* cr, int scale) const {
  // The window's picture as the web view has just drawn it (it draws below us, into the same
  // surface): its top-left device pixels, read back from that surface alone (two pixels from the
  // X server where it is a pixmap). Nothing reaches the view between its draw and ours.
  const std::vector<uint32_t> corner = frame_pixels(cr, scale, 0, 0, 2, 1);
  // A repaint of part of the window that leaves the corner out (an expose, a region the window
  // manager uncovered), or the corner past the surface's edge: the web view repaints it from the
  // frame it holds, the one drawn last.
  if (corner.size() != 2) return Corner{drawn_, std::nullopt};
  return Corner{marker_frame(corner[0]), corner[1]};
}

namespace {
void paint_over_marker(cairo_t* cr, int scale, std::optional<uint32_t> neighbour) {
  // The marker is the page's note to us; the window shows the page's own pixel there instead. The
  // page paints the marker over whatever is in the corner: nothing where the window is larger than
  // the bar (X11), but the bar itself where the window is fitted to it (sway). Its neighbour in the
  // top row is what the page paints there: the bar's top edge is one colour along its straight top
  // (its corners there are square), and the margin beside it is empty.
  cairo_surface_t* pixel = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  *reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(pixel)) = neighbour.value_or(0);
  cairo_surface_mark_dirty(pixel);
  cairo_save(cr);
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  cairo_rectangle(cr, 0, 0, 1, 1);
  cairo_set_source_surface(cr, pixel, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(pixel);
}
}  // namespace

void SpriteLayer::draw(cairo_t* cr) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(area_));
  auto [shown, neighbour] = page_frame_shown(cr, scale);
  // Where the picture goes at the width the window has now: until the window system applies a
  // change, the window draws at its old width, where the bar still is where it was.
  const int width = gtk_widget_get_allocated_width(area_);
  const int held_x = held_ ? held_->x_for(width) : 0;
  // The window also moved: the view's old frame, drawn at the window's new origin, is the bar
  // drawn aside; only a frame the page drew since counts.
  const bool stale = held_ && (!shown || (held_x != 0 && *shown == held_->frame()));
  int shift = 0;
  if (stale && held_->fresh(std::chrono::steady_clock::now())) {
    // The web view has not drawn at the window's new size yet: the picture from before the
    // change where the bar was on screen, over nothing else, rather than a window part empty,
    // the bar drawn aside and its cats gone.
    held_->paint(cr, held_x, scale);
    shown = held_->frame();
    shift = held_x;
  } else {
    // A draw at a width the window had before its latest change shows the page's own frame where
    // it is; the picture is still needed once the window takes that change.
    const bool still_needed = held_ && shown && *shown == held_->frame() && !held_->at_latest(width) &&
                              held_->fresh(std::chrono::steady_clock::now());
    if (!still_needed) drop_held_picture();
    paint_over_marker(cr, scale, neighbour);
  }
  if (!shown) {
    drawn_.reset();
    return;
  }
  auto found = reports_.find(*shown);
  if (found == reports_.end()) {
    // The page's frame is on screen before its list came: nothing of ours over it, rather than a
    // cat where that frame may show something else. Its list redraws the window when it comes.
    MK_DEBUG("mewlark_app_lib::host", "page frame shown before its sprites list", log::number("frame", *shown));
    return;
  }
  if (drawn_ != shown) {
    drawn_ = shown;
    // A part of the window repainted with a new page frame: the rest must follow.
    GdkRectangle clip;
    if (gdk_cairo_get_clip_rectangle(cr, &clip) &&
        (clip.x > 0 || clip.y > 0 || clip.width < gtk_widget_get_allocated_width(area_) ||
         clip.height < gtk_widget_get_allocated_height(area_))) {
      redraw();
    }
    sync_clock();
  }
  cairo_save(cr);
  cairo_translate(cr, shift, 0);
  for (const auto& sprite : found->second) {
    if (cairo_surface_t* sheet = sheets_.surface_of(sprite.sheet))
      draw_sprite(cr, sprite, sheet, sprite.moving ? frame_ : 0, scale, probe_);
  }
  cairo_restore(cr);
}

}  // namespace mewlark::host
