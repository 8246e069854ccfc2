// Bringing the bar's attention panel up, without taking the keyboard focus, when a request needs
// the user.

#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/base/log.h"

namespace mewlark {

namespace {
constexpr std::string_view kLogTarget = "mewlark_app_lib::window";
}

void surface_attention_panel(AppHandle& app, std::string_view reason) {
  app.attention.show_main_without_activation([reason = std::string(reason)](auto shown) {
    if (shown) return;
    if (shown.error().main_missing) {
      MK_WARN(kLogTarget, "cannot surface attention panel: main window missing", log::text("reason", reason));
      return;
    }
    MK_WARN(kLogTarget, "failed to show attention panel", log::display("error", shown.error().error),
            log::text("reason", reason), log::boolean("focus", false));
  });
}

}  // namespace mewlark
