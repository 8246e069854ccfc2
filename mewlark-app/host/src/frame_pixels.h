#pragma once
// What a frame being drawn shows so far, read back from the surface it is drawn into.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cairo.h>

namespace mewlark::host {

// The device pixels of `cr`'s target in the rectangle at `x`, `y` (device pixels from the origin
// of `cr`'s user space), `width` by `height`, row by row as ARGB words. Empty when the rectangle
// starts before the surface's origin or cannot be read (past its edge, another pixel format).
inline std::vector<uint32_t> frame_pixels(cairo_t* cr, int scale, int x, int y, int width, int height) {
  cairo_surface_t* target = cairo_get_target(cr);
  double ux = 0, uy = 0;
  cairo_user_to_device(cr, &ux, &uy);
  double offset_x = 0, offset_y = 0;
  cairo_surface_get_device_offset(target, &offset_x, &offset_y);
  const cairo_rectangle_int_t area{static_cast<int>(std::lround(ux * scale + offset_x)) + x,
                                   static_cast<int>(std::lround(uy * scale + offset_y)) + y, width, height};
  std::vector<uint32_t> out;
  if (area.x < 0 || area.y < 0) return out;
  cairo_surface_flush(target);
  cairo_surface_t* image = cairo_surface_map_to_image(target, &area);
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32 &&
      cairo_image_surface_get_width(image) == width && cairo_image_surface_get_height(image) == height) {
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) {
      const auto* line = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride);
      out.insert(out.end(), line, line + width);
    }
  }
  cairo_surface_unmap_image(target, image);
  return out;
}

// The alpha of the same pixels (frame_pixels), one byte each.
inline std::vector<uint8_t> frame_alpha(cairo_t* cr, int scale, int x, int y, int width, int height) {
  const std::vector<uint32_t> pixels = frame_pixels(cr, scale, x, y, width, height);
  std::vector<uint8_t> out;
  out.reserve(pixels.size());
  for (uint32_t pixel : pixels) out.push_back(static_cast<uint8_t>(pixel >> 24));
  return out;
}

}  // namespace mewlark::host
