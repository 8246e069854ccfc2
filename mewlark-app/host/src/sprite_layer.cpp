#include "mewlark/host/sprite_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "mewlark/host/webview_host.h"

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

}  // namespace

std::expected<SpritesReport, std::string> parse_sprites_report(const Json& args) {
  const Json* list = json_member(args, report_key::sprites);
  if (!list || !list->is_array()) return std::unexpected(std::string("sprites report without a sprite list"));
  SpritesReport report;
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
  if (const Json* sheets = json_member(args, report_key::sheets); sheets && sheets->is_object()) {
    for (const auto& [id, address] : sheets->items()) {
      if (address.is_string()) report.sheets.emplace(id, address.get<std::string>());
    }
  }
  return report;
}

std::expected<cairo_surface_t*, std::string> load_sprite_sheet(std::string_view address, const AssetLookup& asset) {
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

void draw_sprite(cairo_t* cr, const ShownSprite& sprite, cairo_surface_t* sheet, int frame) {
  if (!shows_something(sprite.rect) || !shows_something(sprite.clip)) return;
  const double edge = cairo_image_surface_get_height(sheet);
  cairo_save(cr);
  cairo_rectangle(cr, sprite.clip[0], sprite.clip[1], sprite.clip[2], sprite.clip[3]);
  cairo_clip(cr);
  cairo_translate(cr, sprite.rect[0], sprite.rect[1]);
  cairo_scale(cr, sprite.rect[2] / edge, sprite.rect[3] / edge);
  cairo_rectangle(cr, 0, 0, edge, edge);
  cairo_clip(cr);
  cairo_set_source_surface(cr, sheet, -frame * edge, 0);
  // Pixel art: each source pixel a sharp block, as the page draws it (pixelated).
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint_with_alpha(cr, sprite.alpha);
  cairo_restore(cr);
}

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
  for (const auto& [id, address] : report.sheets) {
    if (sheets_.contains(id)) continue;
    // A sheet that cannot be loaded, or would hold too much, stays out: the page draws its sprites.
    auto loaded = load_sprite_sheet(address, asset);
    if (!loaded) continue;
    const size_t bytes = surface_bytes(*loaded);
    if (held_bytes_ + bytes > kMaxBytes) {
      cairo_surface_destroy(*loaded);
      continue;
    }
    held_bytes_ += bytes;
    sheets_.emplace(id, Held{*loaded, now});
  }
}

cairo_surface_t* SpriteSheets::find(std::string_view id) const {
  auto found = sheets_.find(id);
  return found == sheets_.end() ? nullptr : found->second.surface;
}

SpriteLayer::SpriteLayer(GtkWidget* web, AssetLookup asset) : asset_(std::move(asset)) {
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
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
  g_object_unref(overlay_);
}

std::vector<std::string> SpriteLayer::show(SpritesReport report) {
  std::vector<std::string> refused;
  sheets_.take(report, asset_, SpriteSheets::Clock::now());
  shown_.clear();
  for (auto& sprite : report.sprites) {
    if (!sheets_.find(sprite.sheet)) {
      if (std::find(refused.begin(), refused.end(), sprite.sheet) == refused.end()) refused.push_back(sprite.sheet);
      continue;
    }
    shown_.push_back(std::move(sprite));
  }
  redraw();
  sync_clock();
  return refused;
}

void SpriteLayer::clear() {
  shown_.clear();
  redraw();
  sync_clock();
}

void SpriteLayer::redraw() const {
  // The whole window, not the sprites' rectangles: asked to repaint a part of itself from its last
  // frame, the web view leaves holes where that frame did not change (the bar's background showed
  // through as a square behind the cat), while a whole repaint from the same frame is complete.
  // Either way the web process does no work for it: GTK draws the frame the view already holds.
  gtk_widget_queue_draw(area_);
}

void SpriteLayer::sync_clock() {
  const bool run = gtk_widget_get_mapped(area_) &&
                   std::any_of(shown_.begin(), shown_.end(), [](const ShownSprite& s) { return s.moving; });
  if (run && !timer_) {
    timer_ = g_timeout_add(kSpriteFrameMs, &SpriteLayer::on_tick, this);
  } else if (!run && timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
}

int SpriteLayer::on_tick(void* data) {
  auto* self = static_cast<SpriteLayer*>(data);
  self->frame_ = (self->frame_ + 1) % kSpriteFrames;
  self->redraw();
  return G_SOURCE_CONTINUE;
}

void SpriteLayer::on_map_changed(GtkWidget*, void* data) { static_cast<SpriteLayer*>(data)->sync_clock(); }

int SpriteLayer::on_draw(GtkWidget*, cairo_t* cr, void* data) {
  static_cast<const SpriteLayer*>(data)->draw(cr);
  return FALSE;
}

void SpriteLayer::draw(cairo_t* cr) const {
  for (const auto& sprite : shown_) {
    if (cairo_surface_t* sheet = sheets_.find(sprite.sheet)) draw_sprite(cr, sprite, sheet, sprite.moving ? frame_ : 0);
  }
}

}  // namespace mewlark::host
