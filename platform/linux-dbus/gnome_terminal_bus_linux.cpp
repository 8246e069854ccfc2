// GNOME Terminal's server over GDBus. Its name from the tab's environment is checked to be owned
// by the expected server process of our own user; its tabs are listed from the session bus, and
// its windows and their tabs from its accessible application on the AT-SPI bus, which is likewise
// checked to be that same process before anything is read or selected. Every call goes to the
// unique names found then, which the buses never hand to another connection.

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "dbus_connection.h"
#include "mewlark/platform/gnome_terminal_bus_linux.h"

namespace mewlark::platform {

namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr const char* kScreens = "/org/gnome/Terminal/screen";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// AT-SPI's state bits (AtspiStateType).
constexpr uint32_t kStateSelected = 23;
// How far below a window its tab list is looked for, and how many objects one listing reads at
// most: the tree of a window is a few levels of panes around one tab list.
constexpr int kTabListDepth = 6;
constexpr int kObjectBudget = 400;

struct Object {
  std::string name;  // the application's unique name on the AT-SPI bus
  std::string path;
};

class LinuxGnomeTerminalServer final : public GnomeTerminalServer {
 public:
  LinuxGnomeTerminalServer(DBusConnection session, std::string owner, DBusConnection a11y, Object application)
      : session_(std::move(session)), owner_(std::move(owner)), a11y_(std::move(a11y)), app_(std::move(application)) {}

  std::expected<bool, std::string> has_screen(std::string_view screen_path) override {
    if (!is_gnome_terminal_screen_path(screen_path)) return false;
    auto names = session_.child_nodes(owner_.c_str(), kScreens, kCallTimeoutMs);
    if (!names) return std::unexpected("GNOME Terminal did not list its tabs: " + names.error());
    const std::string uuid(screen_path.substr(std::string_view(kScreens).size() + 1));
    return std::ranges::find(*names, uuid) != names->end();
  }

  std::expected<std::vector<GnomeTerminalWindow>, std::string> windows() override {
    tab_lists_.clear();
    budget_ = kObjectBudget;
    auto frames = children(app_.path);
    if (!frames) return std::unexpected(frames.error());
    std::vector<GnomeTerminalWindow> out;
    for (const auto& frame : *frames) {
      auto role = role_of(frame);
      if (!role || *role != "frame") continue;
      GnomeTerminalWindow window;
      window.title = name_of(frame).value_or("");
      auto list = find_tab_list(frame, 0);
      if (!list) return std::unexpected(list.error());
      // A window without a tab list (a dialog of the server) holds no tab.
      if (!*list) continue;
      auto tabs = children(**list);
      if (!tabs) return std::unexpected(tabs.error());
      for (const auto& tab : *tabs) {
        if (role_of(tab).value_or("") != "page tab") continue;
        auto states = states_of(tab);
        if (!states) return std::unexpected(states.error());
        window.tabs.push_back({name_of(tab).value_or(""), (*states & (1ull << kStateSelected)) != 0});
      }
      tab_lists_.push_back(**list);
      out.push_back(std::move(window));
    }
    return out;
  }

  std::expected<void, std::string> show_tab(size_t window, size_t tab) override {
    if (window >= tab_lists_.size()) return std::unexpected(std::string("GNOME Terminal's window list changed"));
    auto reply = a11y_.call(app_.name.c_str(), tab_lists_[window].c_str(), "org.a11y.atspi.Selection", "SelectChild",
                            g_variant_new("(i)", static_cast<gint32>(tab)), "(b)", kCallTimeoutMs);
    if (!reply) return std::unexpected("GNOME Terminal did not select the tab: " + reply.error());
    gboolean selected = FALSE;
    g_variant_get(reply->get(), "(b)", &selected);
    if (!selected) return std::unexpected(std::string("GNOME Terminal refused to select the tab"));
    return {};
  }

 private:
  std::expected<std::vector<std::string>, std::string> children(const std::string& path) {
    if (--budget_ < 0) return std::unexpected(std::string("GNOME Terminal's accessibility tree is larger than expected"));
    auto reply = a11y_.call(app_.name.c_str(), path.c_str(), kAccessible, "GetChildren", nullptr, "(a(so))", kCallTimeoutMs);
    if (!reply) return std::unexpected("GNOME Terminal's accessibility tree did not answer: " + reply.error());
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(a(so))", &iter);
    std::vector<std::string> out;
    const gchar* name = nullptr;
    const gchar* child = nullptr;
    // Only objects of the application itself: a child served by another connection is not its.
    while (g_variant_iter_next(iter, "(&s&o)", &name, &child))
      if (app_.name == name) out.emplace_back(child);
    g_variant_iter_free(iter);
    return out;
  }

  std::optional<std::string> role_of(const std::string& path) {
    auto reply = a11y_.call(app_.name.c_str(), path.c_str(), kAccessible, "GetRoleName", nullptr, "(s)", kCallTimeoutMs);
    if (!reply) return std::nullopt;
    const gchar* role = nullptr;
    g_variant_get(reply->get(), "(&s)", &role);
    return std::string(role ? role : "");
  }

  std::optional<std::string> name_of(const std::string& path) {
    auto reply = a11y_.call(app_.name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kAccessible, "Name"), "(v)", kCallTimeoutMs);
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    Variant value(inner);
    if (!inner || !g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(inner, nullptr));
  }

  std::expected<uint64_t, std::string> states_of(const std::string& path) {
    auto reply = a11y_.call(app_.name.c_str(), path.c_str(), kAccessible, "GetState", nullptr, "(au)", kCallTimeoutMs);
    if (!reply) return std::unexpected("GNOME Terminal did not say which tab is shown: " + reply.error());
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(au)", &iter);
    uint64_t bits = 0;
    guint32 word = 0;
    for (int i = 0; i < 2 && g_variant_iter_next(iter, "u", &word); ++i) bits |= static_cast<uint64_t>(word) << (32 * i);
    g_variant_iter_free(iter);
    return bits;
  }

  // The window's tab list: the first "page tab list" below it, passing over menus and the
  // terminals themselves.
  std::expected<std::optional<std::string>, std::string> find_tab_list(const std::string& path, int depth) {
    if (depth >= kTabListDepth) return std::optional<std::string>();
    auto kids = children(path);
    if (!kids) return std::unexpected(kids.error());
    for (const auto& kid : *kids) {
      const std::string role = role_of(kid).value_or("");
      if (role == "page tab list") return std::optional<std::string>(kid);
      if (role == "menu bar" || role == "menu" || role == "terminal" || role == "scroll bar") continue;
      auto found = find_tab_list(kid, depth + 1);
      if (!found || *found) return found;
    }
    return std::optional<std::string>();
  }

  DBusConnection session_;
  std::string owner_;
  DBusConnection a11y_;
  Object app_;
  std::vector<std::string> tab_lists_;
  int budget_ = kObjectBudget;
};

// The accessibility bus the session bus names; none when it runs none.
std::expected<DBusConnection, std::string> open_accessibility_bus(DBusConnection& session) {
  auto reply = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)", kCallTimeoutMs);
  if (!reply) return std::unexpected("no accessibility bus: " + reply.error());
  const gchar* address = nullptr;
  g_variant_get(reply->get(), "(&s)", &address);
  if (!address || !*address) return std::unexpected(std::string("no accessibility bus"));
  return DBusConnection::open(address);
}

// The accessible application of the process on the AT-SPI bus, checked by the bus's own word.
std::expected<Object, std::string> accessible_application(DBusConnection& a11y, Pid pid) {
  auto reply = a11y.call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", kAccessible, "GetChildren",
                         nullptr, "(a(so))", kCallTimeoutMs);
  if (!reply) return std::unexpected("the accessibility registry did not answer: " + reply.error());
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(a(so))", &iter);
  std::vector<Object> apps;
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) apps.push_back({name, path});
  g_variant_iter_free(iter);
  for (const auto& app : apps) {
    if (!g_dbus_is_unique_name(app.name.c_str())) continue;
    auto owner = a11y.owner_credential("GetConnectionUnixProcessID", app.name);
    if (!owner || *owner != pid) continue;
    auto uid = a11y.owner_credential("GetConnectionUnixUser", app.name);
    if (!uid || *uid != ::getuid()) continue;
    return app;
  }
  return std::unexpected(std::string("GNOME Terminal offers no accessibility tree (assistive technologies may be switched off)"));
}

}  // namespace

std::expected<std::unique_ptr<GnomeTerminalServer>, GnomeTerminalBusError> LinuxGnomeTerminalBus::connect(
    const std::string& service, Pid server_pid) {
  auto refused = [](std::string text) { return std::unexpected(GnomeTerminalBusError{std::move(text)}); };
  auto unreachable = [](std::string text) { return std::unexpected(GnomeTerminalBusError{std::move(text), true}); };
  if (service.empty() || !g_dbus_is_name(service.c_str())) return refused(fmt::format("\"{}\" is not a D-Bus name", service));
  auto address = DBusConnection::session_address();
  if (!address) return unreachable("no session bus to reach GNOME Terminal on");
  auto bus = DBusConnection::open(*address);
  if (!bus) return unreachable(bus.error());
  auto owner = bus->owner_process(service, server_pid, "GNOME Terminal");
  if (!owner) return std::unexpected(GnomeTerminalBusError{owner.error().text, owner.error().unreachable});
  auto a11y = open_accessibility_bus(*bus);
  if (!a11y) return unreachable(a11y.error());
  auto app = accessible_application(*a11y, server_pid);
  if (!app) return unreachable(app.error());
  return std::make_unique<LinuxGnomeTerminalServer>(std::move(*bus), std::move(*owner), std::move(*a11y), std::move(*app));
}

}  // namespace mewlark::platform

namespace mewlark {
platform::GnomeTerminalBus& DefaultBackend<platform::GnomeTerminalBus>::instance() {
  static platform::LinuxGnomeTerminalBus bus;
  return bus;
}
}  // namespace mewlark
