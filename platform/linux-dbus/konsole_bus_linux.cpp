// Konsole's tabs and windows over its D-Bus interface, on a private session-bus connection. The
// name from the tab's environment is resolved once to its unique owner, which is checked to be
// the expected Konsole process of our own user; every call then goes to that unique name, which
// the bus never hands to another connection, so no later owner of the name can answer.

#include <gio/gio.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "dbus_connection.h"
#include "mewlark/platform/konsole_bus_linux.h"

namespace mewlark::platform {

namespace {

// Limits a single call, not a whole operation: main_windows() makes one call for the listing and
// up to three per window, so two windows can take up to about 14 seconds.
constexpr int kCallTimeoutMs = 2000;
constexpr const char* kWindowInterface = "org.kde.konsole.Window";
constexpr const char* kSessionInterface = "org.kde.konsole.Session";
// The role of a tab's title that its tab and window show (0 is its profile's name).
constexpr int kDisplayedTitleRole = 1;

// The whole text must be a decimal number that fits an int: "12" gives 12, while "12a", "+12", an
// empty text or an overflowing number gives nullopt.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps the connection together with the unique name checked on it, since that name has a meaning
// on this bus only. Calls go through call() and children(), which add the destination, the timeout
// and the context of an error; the reply helpers then unpack the result. Once that Konsole process
// leaves the bus, the methods report errors instead of reaching a successor.
class LinuxKonsoleInstance final : public KonsoleInstance {
 public:
  LinuxKonsoleInstance(DBusConnection bus, std::string owner) : bus_(std::move(bus)), owner_(std::move(owner)) {}

  std::expected<std::vector<int>, std::string> windows() override {
    auto names = children("/Windows");
    if (!names) return std::unexpected(names.error());
    std::vector<int> out;
    // Child nodes whose names are not numbers are skipped without an error.
    for (const auto& name : *names)
      if (auto id = parse_int(name)) out.push_back(*id);
    return out;
  }

  std::expected<std::vector<int>, std::string> session_list(int window) override {
    // The session ids arrive as strings, unlike the integer of currentSession, and go through
    // parse_int; an entry that is no number is left out.
    auto reply = call(window_path(window), kWindowInterface, "sessionList", nullptr, "(as)");
    if (!reply) return std::unexpected(reply.error());
    GVariantIter* iter = nullptr;
    // This allocates the iterator, which has to be freed below. The items it lends point into the
    // reply, which stays alive until the method returns.
    g_variant_get(reply->get(), "(as)", &iter);
    std::vector<int> out;
    const gchar* item = nullptr;
    while (g_variant_iter_next(iter, "&s", &item))
      if (auto id = parse_int(item)) out.push_back(*id);
    g_variant_iter_free(iter);
    return out;
  }

  std::expected<int, std::string> current_session(int window) override {
    return int_reply(call(window_path(window), kWindowInterface, "currentSession", nullptr, "(i)"));
  }

  std::expected<void, std::string> set_current_session(int window, int session) override {
    // The empty reply type means that success tells only that Konsole answered without an error,
    // not that the session is now the current one.
    return void_reply(call(window_path(window), kWindowInterface, "setCurrentSession", g_variant_new("(i)", session), "()"));
  }

  std::expected<Pid, std::string> process_id(int session) override {
    return pid_reply(call(session_path(session), kSessionInterface, "processId", nullptr, "(i)"));
  }

  std::expected<void, std::string> send_text(int session, std::string_view text) override {
    // GVariant takes a null-terminated string, which a string_view does not promise, hence the
    // copy. Text after an embedded null character would be dropped, and the text must be valid
    // UTF-8. Nothing is appended, so a line break has to be part of the text.
    const std::string copy(text);
    return void_reply(call(session_path(session), kSessionInterface, "sendText", g_variant_new("(s)", copy.c_str()), "()"));
  }

  std::expected<std::string, std::string> title(int session) override {
    auto reply = call(session_path(session), kSessionInterface, "title", g_variant_new("(i)", kDisplayedTitleRole), "(s)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* text = nullptr;
    g_variant_get(reply->get(), "(&s)", &text);
    return std::string(text ? text : "");
  }

  std::expected<void, std::string> set_title(int session, std::string_view title) override {
    const std::string copy(title);
    return void_reply(call(session_path(session), kSessionInterface, "setTitle",
                           g_variant_new("(is)", kDisplayedTitleRole, copy.c_str()), "()"));
  }

  // Lists the children of /konsole and asks each main window for its properties, one call at a
  // time, so the result is not a snapshot of a single moment. Only the title is required: if the
  // active flag or the window id cannot be read, the window is still listed with that field at its
  // initial value.
  std::expected<std::vector<KonsoleMainWindow>, std::string> main_windows() override {
    auto names = children("/konsole");
    if (!names) return std::unexpected(names.error());
    std::vector<KonsoleMainWindow> out;
    for (const auto& name : *names) {
      if (!name.starts_with("MainWindow_")) continue;
      // Child names are relative to their parent, so "MainWindow_1" becomes
      // "/konsole/MainWindow_1".
      const std::string path = "/konsole/" + name;
      KonsoleMainWindow window;
      window.object = name;
      auto title = widget_property(path, "windowTitle", G_VARIANT_TYPE_STRING);
      // A window that closed between the listing and now is no window.
      if (!title) continue;
      window.title = g_variant_get_string(title->get(), nullptr);
      if (auto active = widget_property(path, "isActiveWindow", G_VARIANT_TYPE_BOOLEAN))
        window.active = g_variant_get_boolean(active->get());
      if (auto id = call(path.c_str(), "org.kde.KMainWindow", "winId", nullptr, "(x)")) {
        gint64 value = 0;
        g_variant_get(id->get(), "(x)", &value);
        // Zero or a negative number is not taken as an X11 window id.
        if (value > 0) window.x11_window = value;
      }
      out.push_back(std::move(window));
    }
    return out;
  }

 private:
  static std::string window_path(int window) { return fmt::format("/Windows/{}", window); }
  static std::string session_path(int session) { return fmt::format("/Sessions/{}", session); }

  // Adds the method and the path to the error text, so the public methods can pass it on
  // unchanged.
  std::expected<Variant, std::string> call(const std::string& path, const char* interface, const char* method,
                                           GVariant* params, const char* reply_type) {
    auto reply = bus_.call(owner_.c_str(), path.c_str(), interface, method, params, reply_type, kCallTimeoutMs);
    if (!reply) return std::unexpected(fmt::format("Konsole did not answer {} on {}: {}", method, path, reply.error()));
    return reply;
  }

  // Takes the reply by value, so the Variant is released on return. The call must have asked for
  // the type "(i)", because unpacking relies on that check having been made.
  static std::expected<int, std::string> int_reply(std::expected<Variant, std::string> reply) {
    if (!reply) return std::unexpected(reply.error());
    gint32 value = 0;
    g_variant_get(reply->get(), "(i)", &value);
    return value;
  }
  static std::expected<Pid, std::string> pid_reply(std::expected<Variant, std::string> reply) {
    auto value = int_reply(std::move(reply));
    if (!value) return std::unexpected(value.error());
    // A zero or negative id becomes Pid 0, a successful result that callers have to tell apart
    // from a real process; a failed call stays an error.
    return *value > 0 ? static_cast<Pid>(*value) : Pid{0};
  }
  static std::expected<void, std::string> void_reply(std::expected<Variant, std::string> reply) {
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  // A property of a top-level window's Qt widget, unwrapped from its variant.
  std::optional<Variant> widget_property(const std::string& path, const char* name, const GVariantType* type) {
    // The reply type "(v)" covers only the outer wrapper, so the type of the value inside is
    // checked separately below. Without that check, reading a string or boolean from another type
    // would be invalid.
    auto reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.qtproject.Qt.QWidget", name), "(v)");
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    // Unpacking "v" hands over a new reference. Wrapping it before the type check releases it on
    // the early return too.
    Variant value(inner);
    if (!inner || !g_variant_is_of_type(inner, type)) return std::nullopt;
    return value;
  }

  // The names of the object's child nodes.
  std::expected<std::vector<std::string>, std::string> children(const char* path) {
    auto names = bus_.child_nodes(owner_.c_str(), path, kCallTimeoutMs);
    if (!names) return std::unexpected(fmt::format("Konsole did not describe {}: {}", path, names.error()));
    return names;
  }

  DBusConnection bus_;
  std::string owner_;
};

}  // namespace

// Checks the name's syntax before touching the bus, then opens a connection and verifies the owner
// on it. That same connection is moved into the instance, because the verified unique name belongs
// to it. If a step fails, the connection closes as bus goes out of scope.
std::expected<std::unique_ptr<KonsoleInstance>, KonsoleBusError> LinuxKonsoleBus::connect(const std::string& service,
                                                                                         Pid konsole_pid) {
  auto refused = [](std::string text) { return std::unexpected(KonsoleBusError{std::move(text)}); };
  auto unreachable = [](std::string text) { return std::unexpected(KonsoleBusError{std::move(text), true}); };
  if (service.empty() || !g_dbus_is_name(service.c_str())) return refused(fmt::format("\"{}\" is not a D-Bus name", service));
  auto address = DBusConnection::session_address();
  if (!address) return unreachable("no session bus to reach Konsole on");
  auto bus = DBusConnection::open(*address);
  if (!bus) return unreachable(bus.error());
  auto owner = bus->owner_process(service, konsole_pid, "Konsole");
  // Carries the unreachable flag over, so callers can still tell a missing bus or owner from a
  // name held by the wrong process.
  if (!owner) return std::unexpected(KonsoleBusError{owner.error().text, owner.error().unreachable});
  return std::make_unique<LinuxKonsoleInstance>(std::move(*bus), std::move(*owner));
}

}  // namespace mewlark::platform

namespace mewlark {
platform::KonsoleBus& DefaultBackend<platform::KonsoleBus>::instance() {
  // Constructed on first use and shared by all callers; each successful connect() still gets a
  // connection of its own.
  static platform::LinuxKonsoleBus bus;
  return bus;
}
}  // namespace mewlark
