// Sheets for the sprite layer's tests: a PNG as a file's bytes, and as a data: address.
#pragma once

#include <cairo.h>
#include <glib.h>

#include <string>

namespace mewlark::host::sheet_testing {

// A PNG of `width` x `height` pixels, as the bytes of a file.
inline std::string png(int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

inline std::string data_address(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  return out;
}

}  // namespace mewlark::host::sheet_testing
