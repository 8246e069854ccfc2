#include "mewlark/host/display_backend.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <gtk-layer-shell.h>
#include <wayland-client.h>

#include "mewlark/base/log.h"

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib::host";

DisplayRoute g_route = DisplayRoute::X11;

// GDK takes the backends to try from GDK_BACKEND when it is set, and tries only those of them it
// is allowed: with "wayland" there, no X11 display is ever opened. While GTK opens its display, the
// process's environment is a copy without that one variable. The pointer is swapped, never the
// variables changed: a thread reading the environment meanwhile sees one whole list or the other,
// and once GTK is up the process has its own list back, untouched.
class EnvironmentWithout final {
 public:
  explicit EnvironmentWithout(std::string_view name) : original_(environ) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') continue;
      copy_.push_back(*entry);
    }
    copy_.push_back(nullptr);
    environ = copy_.data();
  }
  ~EnvironmentWithout() {
    // Something that set a variable meanwhile made a list of its own: that one stays.
    if (environ == copy_.data()) environ = original_;
  }
  EnvironmentWithout(const EnvironmentWithout&) = delete;
  EnvironmentWithout& operator=(const EnvironmentWithout&) = delete;

 private:
  char** original_;
  std::vector<char*> copy_;
};

bool init_on(const char* backend) {
  gdk_set_allowed_backends(backend);
  if (std::getenv("GDK_BACKEND")) {
    EnvironmentWithout without("GDK_BACKEND");
    return gtk_init_check(nullptr, nullptr);
  }
  return gtk_init_check(nullptr, nullptr);
}

struct Globals {
  bool layer_shell = false;
  bool kwin = false;
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  const std::string_view name(interface);
  if (name == "zwlr_layer_shell_v1") globals->layer_shell = true;
  // KWin's own protocols (sway announces a few org_kde_kwin_* ones too, never these).
  if (name.starts_with("org_kde_plasma_") || name == "kde_output_device_v2") globals->kwin = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {&on_global, &on_global_remove};

bool xwayland_asked() {
  const char* asked = std::getenv("MEWLARK_BAR_XWAYLAND");
  return asked && std::string_view(asked) == "1";
}

}  // namespace

bool compositor_offers_layer_shell(const char* wayland_display) {
  if (!wayland_display) {
    wayland_display = std::getenv("WAYLAND_DISPLAY");
    if (!wayland_display || !*wayland_display) return false;
  }
  wl_display* display = wl_display_connect(wayland_display);
  if (!display) return false;
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  // One round trip: the compositor announces its globals in answer to the registry request.
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // KWin offers layer-shell too, but there the bar through XWayland is placed, kept above and
  // reached by KWin's scripting as it is (its route is tried and measured): it stays on that route.
  return answered && globals.layer_shell && !globals.kwin;
}

bool init_gtk_display() {
  const bool layer = !xwayland_asked() && compositor_offers_layer_shell();
  if (layer) {
    if (init_on("wayland") && gtk_layer_is_supported()) {
      g_route = DisplayRoute::LayerShell;
      MK_INFO(kTarget, "bar drawn as a layer-shell overlay on the Wayland compositor");
      return true;
    }
    // GTK, once started, cannot start again on another backend.
    if (gdk_display_get_default()) {
      MK_ERROR(kTarget, "the Wayland compositor announced layer-shell but GTK cannot use it; "
                        "MEWLARK_BAR_XWAYLAND=1 runs the bar through XWayland");
      return false;
    }
  }
  g_route = DisplayRoute::X11;
  return init_on("x11");
}

DisplayRoute display_route() { return g_route; }

}  // namespace mewlark::host
