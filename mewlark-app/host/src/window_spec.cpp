/*
 * Turns a window's configuration into the spec its host window is built from, cutting sizes to
 * whole numbers and leaving a size limit at the spec's default unless the configuration supplies
 * one.
 */
#include "mewlark/host/window_spec.h"

namespace mewlark::host {

WindowSpec spec_from_config(const WindowConfig& config) {
  WindowSpec spec;
  spec.label = config.label;
  spec.page = config.page;
  spec.title = config.title;
  spec.width = static_cast<int>(config.width);
  spec.height = static_cast<int>(config.height);
  // One positive minimum sets the pair, so 200 and 0 give {200, 0}. A maximum needs both sides;
  // one alone is ignored.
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
  spec.host_draws_sprites = config.label == "main";
  return spec;
}

}  // namespace mewlark::host
