// The desktop the application runs in, and the route that serves its native windows.

#include "dbus_connection.h"
#include "mewlark/base/env.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/native_windows_linux.h"

namespace mewlark::platform {

namespace {

bool names_gnome(std::string_view desktops) {
  // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME", "GNOME-Classic:GNOME").
  size_t start = 0;
  while (start <= desktops.size()) {
    const size_t end = std::min(desktops.find(':', start), desktops.size());
    const std::string name = ascii_lower(desktops.substr(start, end - start));
    if (name == "gnome" || name.starts_with("gnome-")) return true;
    start = end + 1;
  }
  return false;
}

// The route chosen afresh for each call: the desktop may have changed since the last one (KWin
// restarted, a compositor replaced).
class DesktopNativeWindows final : public NativeWindows {
 public:
  WindowRoute route() const override { return native_window_route(read_desktop_facts()); }
  std::expected<std::vector<NativeWindow>, std::string> list() override {
    return native_windows_for(read_desktop_facts())->list();
  }
  std::expected<void, std::string> activate(const NativeWindow& window) override {
    return native_windows_for(read_desktop_facts())->activate(window);
  }
  std::expected<void, std::string> close(const NativeWindow& window) override {
    return native_windows_for(read_desktop_facts())->close(window);
  }
};

}  // namespace

DesktopFacts read_desktop_facts() {
  DesktopFacts facts;
  const auto wayland_display = env().get("WAYLAND_DISPLAY");
  const auto session_type = env().get("XDG_SESSION_TYPE");
  facts.wayland = (wayland_display && !wayland_display->empty()) || (session_type && *session_type == "wayland");
  if (auto sock = env().get("SWAYSOCK"); sock && !sock->empty()) facts.swaysock = *sock;
  facts.desktop = env().get("XDG_CURRENT_DESKTOP").value_or("");
  facts.gnome = names_gnome(facts.desktop);
  // The bus tells the compositor apart where the environment may not (a program started outside
  // the desktop's session): asked only where it could change the route, a Wayland session
  // without sway.
  if (facts.wayland && !facts.swaysock)
    if (auto address = DBusConnection::session_address())
      if (auto bus = DBusConnection::open(*address)) {
        facts.kwin = bus->name_owner("org.kde.KWin").has_value();
        // GNOME Shell is mutter: its display configuration service is on the bus.
        if (!facts.kwin && !facts.gnome) facts.gnome = bus->name_owner("org.gnome.Mutter.DisplayConfig").has_value();
      }
  return facts;
}

std::unique_ptr<NativeWindows> native_windows_for(const DesktopFacts& facts) {
  const WindowRoute route = native_window_route(facts);
  switch (route) {
    case WindowRoute::Sway: return std::make_unique<SwayWindows>(*facts.swaysock);
    case WindowRoute::KWin:
      if (auto address = DBusConnection::session_address()) return std::make_unique<KWinWindows>(*address);
      return std::make_unique<NoNativeWindows>(route, "KWin's session bus is not reachable");
    case WindowRoute::X11:
      return std::make_unique<NoNativeWindows>(route, "every window of this desktop is an X window");
    case WindowRoute::Gnome:
    case WindowRoute::None: break;
  }
  return std::make_unique<NoNativeWindows>(route, no_route_message(route, facts));
}

}  // namespace mewlark::platform

namespace mewlark {
platform::NativeWindows& DefaultBackend<platform::NativeWindows>::instance() {
  static platform::DesktopNativeWindows desktop;
  return desktop;
}
}  // namespace mewlark
