#include "held_picture.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "mewlark/host/sprite_layer.h"

namespace mewlark::host {

std::optional<HeldPicture> HeldPicture::take(GtkWidget* web, int scale,
                                             const std::function<bool(uint32_t)>& has_sprites, int moved_by,
                                             int width_after, Clock::time_point now) {
  const int width = gtk_widget_get_allocated_width(web), height = gtk_widget_get_allocated_height(web);
  if (width <= 0 || height <= 0) return std::nullopt;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  // The web view draws the frame it holds: no work for the web process.
  gtk_widget_draw(web, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Kept only if it shows a page frame whose sprites we have: the one the window showed last, or
  // one the page drew since that the window has not shown yet (a loaded machine) but is about to,
  // still at the old size.
  const auto* corner = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface));
  const std::optional<uint32_t> frame =
      cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS ? marker_frame(corner[0]) : std::nullopt;
  if (!frame || !has_sprites(*frame)) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // Shown by us, the marker is the page's own pixel beside it, as paint_over_marker would make it.
  auto* first = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
  if (cairo_image_surface_get_width(surface) > 1) first[0] = first[1];
  cairo_surface_mark_dirty(surface);
  HeldPicture held(surface, *frame, now);
  if (width_after > 0) held.x_at_width_.emplace_back(width, 0);
  held.x_at_width_.emplace_back(std::max(0, width_after), -moved_by);
  return held;
}

HeldPicture::HeldPicture(HeldPicture&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)),
      frame_(other.frame_),
      x_at_width_(std::move(other.x_at_width_)),
      taken_(other.taken_) {}

HeldPicture& HeldPicture::operator=(HeldPicture&& other) noexcept {
  if (this != &other) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = std::exchange(other.surface_, nullptr);
    frame_ = other.frame_;
    x_at_width_ = std::move(other.x_at_width_);
    taken_ = other.taken_;
  }
  return *this;
}

HeldPicture::~HeldPicture() {
  if (surface_) cairo_surface_destroy(surface_);
}

void HeldPicture::follow(int moved_by, int width_after, Clock::time_point now) {
  x_at_width_.emplace_back(std::max(0, width_after), x_at_width_.back().second - moved_by);
  taken_ = now;
}

int HeldPicture::x_for(int width) const {
  for (auto it = x_at_width_.rbegin(); it != x_at_width_.rend(); ++it) {
    if (it->first == width) return it->second;
  }
  return x_at_width_.back().second;
}

bool HeldPicture::fresh(Clock::time_point now) const { return now - taken_ <= SpriteLayer::kHeldPictureFor; }

void HeldPicture::paint(cairo_t* cr, int x, int scale) const {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, surface_, x, 0);
  cairo_rectangle(cr, x, 0, cairo_image_surface_get_width(surface_) / static_cast<double>(scale),
                  cairo_image_surface_get_height(surface_) / static_cast<double>(scale));
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace mewlark::host
