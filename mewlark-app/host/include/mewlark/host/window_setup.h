#pragma once
// What a window of the host looks like, made from the application's window configuration: the
// toolkit window's own properties and what its page is told about the window (by its bridge).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mewlark/host/app_context.h"

namespace mewlark::host {

// What a new window looks like; the web view loads `page` from our origin.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";
  std::string title;
  int width = 800, height = 600;  // logical
  std::optional<std::pair<int, int>> min_size, max_size;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<std::array<uint8_t, 4>> background_rgba;  // window and web view
  // The window is shown as soon as it is made. An opaque one then paints without compositing
  // where there is no GPU; a view that never composites runs its page only once shown.
  bool shown_when_made = false;
  // The host draws the page's moving sprites over the web view (the bar: a sprite's step then
  // costs no work of the web engine). The page learns it from its bridge.
  bool host_draws_sprites = false;
  // Sprites shown as plain boxes, the host's over the page's: the MEWLARK_SPRITE_PROBE diagnostic
  // of who draws where.
  bool sprite_probe = false;
};
WindowSpec spec_from_config(const WindowConfig& config);

}  // namespace mewlark::host
