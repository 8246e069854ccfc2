#include "mewlark/host/window_setup.h"

#include <cstdlib>
#include <string_view>

namespace mewlark::host {

WindowSpec spec_from_config(const WindowConfig& config) {
  WindowSpec spec;
  spec.label = config.label;
  spec.page = config.page;
  spec.title = config.title;
  spec.width = static_cast<int>(config.width);
  spec.height = static_cast<int>(config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    spec.min_size = {static_cast<int>(config.min_width), static_cast<int>(config.min_height)};
  }
  if (config.max_width && config.max_height) {
    spec.max_size = {static_cast<int>(*config.max_width), static_cast<int>(*config.max_height)};
  }
  spec.resizable = config.resizable;
  spec.transparent = config.transparent;
  spec.decorations = config.decorations;
  spec.always_on_top = config.always_on_top;
  spec.skip_taskbar = config.skip_taskbar;
  // The bar shows the moving cats all day; the settings window's previews step in its page.
  // Two diagnostics a user can set: MEWLARK_HOST_SPRITES=0 has the bar's page draw them too (should
  // the host's drawing misbehave on a desktop; also the reference it is compared with), and
  // MEWLARK_SPRITE_PROBE=1 shows every sprite of the bar as a plain box.
  const char* host_sprites = std::getenv("MEWLARK_HOST_SPRITES");
  const char* probe = std::getenv("MEWLARK_SPRITE_PROBE");
  spec.host_draws_sprites = config.label == "main" && !(host_sprites && std::string_view(host_sprites) == "0");
  spec.sprite_probe = config.label == "main" && probe && std::string_view(probe) == "1";
  return spec;
}

}  // namespace mewlark::host
