// KWin's windows through its scripting interface on the session bus. A script is the only way
// KWin lets another program see its windows with their process ids, activate one or close one.
// Each call writes a small script, loads it (org.kde.KWin /Scripting loadScript, then start),
// and waits for the script's report: a D-Bus call back to our own connection carrying the call's
// token. The script is unloaded and its file removed before the call returns.

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "dbus_connection.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/native_windows_linux.h"

namespace mewlark::platform {

namespace {

constexpr const char* kReportPath = "/org/mewlark/KWinReport";
constexpr const char* kReportInterface = "org.mewlark.KWinReport";
constexpr auto kReportTimeout = std::chrono::seconds(3);
// KWin may hand the focus over a moment after the request; how long an activation may take.
constexpr auto kFocusSettle = std::chrono::milliseconds(1000);

// The script. `op` is "list", "activate" or "close"; `target` the window's internal id. KWin 6
// names windows `windowList` and `activeWindow`, KWin 5 `clientList` and `activeClient`.
constexpr std::string_view kScript = R"JS(
(function () {
  var all = typeof workspace.windowList === "function" ? workspace.windowList() : workspace.clientList();
  var kwin6 = typeof workspace.windowList === "function";
  function active() { return kwin6 ? workspace.activeWindow : workspace.activeClient; }
  function find(id) {
    for (var i = 0; i < all.length; ++i) if (String(all[i].internalId) === id) return all[i];
    return null;
  }
  var report = { ok: true };
  try {
    if (op === "list") {
      var now = active();
      report.windows = [];
      for (var i = 0; i < all.length; ++i) {
        var w = all[i];
        if (!w.normalWindow && !w.dialog) continue;
        var entry = { id: String(w.internalId), pid: w.pid || 0, title: String(w.caption || ""),
                      app: String(w.resourceClass || ""), focused: w === now };
        if (typeof w.windowId === "number" && w.windowId > 0) entry.x11 = w.windowId;
        report.windows.push(entry);
      }
    } else {
      var w = find(target);
      if (!w) {
        report = { ok: false, error: "the window is gone" };
      } else if (op === "activate") {
        if (w.minimized) w.minimized = false;
        if (kwin6) workspace.activeWindow = w; else workspace.activeClient = w;
        report.focused = active() === w;
      } else if (op === "close") {
        if (!w.closeable) report = { ok: false, error: "KWin says the window cannot be closed" };
        else w.closeWindow();
      }
    }
  } catch (e) {
    report = { ok: false, error: "the window script failed: " + String(e) };
  }
  callDBus(service, path, iface, "Report", token, JSON.stringify(report));
})();
)JS";

// What the report filter shares with the waiting call. The filter runs on GDBus's own thread and
// may still run after it is removed, so the state is shared.
struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  std::string token;
  std::string kwin_owner;
  std::optional<std::string> report;
};

GDBusMessage* take_report(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kReportPath) != 0)
    return message;
  auto& pending = **static_cast<std::shared_ptr<Pending>*>(data);
  GVariant* body = g_dbus_message_get_body(message);
  bool taken = false;
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)")) &&
      g_strcmp0(g_dbus_message_get_member(message), "Report") == 0 &&
      g_strcmp0(g_dbus_message_get_interface(message), kReportInterface) == 0) {
    const gchar* token = nullptr;
    const gchar* report = nullptr;
    g_variant_get(body, "(&s&s)", &token, &report);
    std::lock_guard lock(pending.mutex);
    // Only KWin's report to this call counts: any program on the bus could call us.
    if (g_strcmp0(g_dbus_message_get_sender(message), pending.kwin_owner.c_str()) == 0 && pending.token == token &&
        !pending.report) {
      pending.report = report;
      taken = true;
      pending.changed.notify_all();
    }
  }
  GDBusMessage* reply = taken ? g_dbus_message_new_method_reply(message)
                              : g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.AccessDenied",
                                                                "not a report this program waits for");
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

void free_pending(gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); }

std::string js_string(std::string_view text) { return Json(std::string(text)).dump(-1, ' ', true); }

// A private folder for the script file, removed with it.
class ScriptFile {
 public:
  static std::expected<ScriptFile, std::string> write(std::string_view text) {
    std::string base = env().get("XDG_RUNTIME_DIR").value_or("");
    if (base.empty() || !std::filesystem::is_directory(base)) base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/mewlark-kwin-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::unexpected("cannot create a folder for the KWin script: " + os_error_text(errno));
    ScriptFile file(pattern);
    if (auto written = write_file_atomic(file.path(), text); !written)
      return std::unexpected("cannot write the KWin script: " + written.error());
    return file;
  }
  ScriptFile(ScriptFile&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ScriptFile(const ScriptFile&) = delete;
  ~ScriptFile() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return dir_ + "/window.js"; }

 private:
  explicit ScriptFile(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Runs the script for one operation and gives its report.
std::expected<Json, std::string> run_script(const std::string& bus_address, std::string_view op, std::string_view target) {
  auto bus = DBusConnection::open(bus_address);
  if (!bus) return std::unexpected(bus.error());
  auto owner = bus->name_owner("org.kde.KWin");
  if (!owner) return std::unexpected(std::string("KWin is not running on the session bus"));

  auto pending = std::make_shared<Pending>();
  pending->token = new_request_id();
  pending->kwin_owner = *owner;
  const guint filter = g_dbus_connection_add_filter(bus->get(), take_report, new std::shared_ptr<Pending>(pending), free_pending);
  struct FilterGuard {
    GDBusConnection* c;
    guint id;
    ~FilterGuard() { g_dbus_connection_remove_filter(c, id); }
  } filter_guard{bus->get(), filter};

  std::string text = "var op = " + js_string(op) + ", target = " + js_string(target) +
                     ", service = " + js_string(bus->unique_name()) + ", path = " + js_string(kReportPath) +
                     ", iface = " + js_string(kReportInterface) + ", token = " + js_string(pending->token) + ";\n";
  text += kScript;
  auto file = ScriptFile::write(text);
  if (!file) return std::unexpected(file.error());

  const std::string plugin = "mewlark-" + pending->token;
  auto loaded = bus->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                          g_variant_new("(ss)", file->path().c_str(), plugin.c_str()), "(i)");
  if (!loaded) return std::unexpected("KWin did not load the window script: " + loaded.error());
  gint32 id = -1;
  g_variant_get(loaded->get(), "(i)", &id);
  if (id < 0) return std::unexpected(std::string("KWin refused the window script"));
  auto started = bus->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start", nullptr, "()");

  std::optional<std::string> report;
  if (started) {
    std::unique_lock lock(pending->mutex);
    pending->changed.wait_for(lock, kReportTimeout, [&] { return pending->report.has_value(); });
    report = pending->report;
  }
  bus->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", g_variant_new("(s)", plugin.c_str()),
            "(b)");
  if (!started) return std::unexpected("KWin did not start the window script: " + started.error());
  if (!report) return std::unexpected(std::string("KWin's window script did not report back"));
  auto json = parse_json(*report);
  if (!json || !json->is_object()) return std::unexpected(std::string("KWin's window script reported nonsense"));
  if (!json_bool(*json, "ok").value_or(false)) {
    const std::string* error = json_text(*json, "error");
    return std::unexpected(error ? *error : std::string("KWin's window script failed"));
  }
  return std::move(*json);
}

}  // namespace

std::expected<std::vector<NativeWindow>, std::string> KWinWindows::list() {
  auto report = run_script(bus_address_, "list", "");
  if (!report) return std::unexpected(report.error());
  std::vector<NativeWindow> out;
  if (const Json* windows = json_array_member(*report, "windows"))
    for (const auto& entry : *windows) {
      NativeWindow w;
      if (const std::string* id = json_text(entry, "id")) w.id = *id;
      if (w.id.empty()) continue;
      if (auto pid = json_i64(entry, "pid"); pid && *pid > 0 && *pid <= INT32_MAX) w.pid = static_cast<Pid>(*pid);
      if (const std::string* title = json_text(entry, "title")) w.title = *title;
      if (const std::string* app = json_text(entry, "app")) w.app_id = *app;
      w.focused = json_bool(entry, "focused").value_or(false);
      if (auto x11 = json_i64(entry, "x11"); x11 && *x11 > 0) w.x11_window = *x11;
      out.push_back(std::move(w));
    }
  return out;
}

std::expected<void, std::string> KWinWindows::activate(const NativeWindow& window) {
  auto report = run_script(bus_address_, "activate", window.id);
  if (!report) return std::unexpected(report.error());
  if (json_bool(*report, "focused").value_or(false)) return {};
  // The request may be carried out a moment later; look again before calling it refused.
  const auto deadline = std::chrono::steady_clock::now() + kFocusSettle;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = list();
    if (!now) return std::unexpected(now.error());
    for (const auto& w : *now)
      if (w.id == window.id && w.focused) return {};
  }
  return std::unexpected(std::string("KWin did not give the window the focus"));
}

std::expected<void, std::string> KWinWindows::close(const NativeWindow& window) {
  auto report = run_script(bus_address_, "close", window.id);
  if (!report) return std::unexpected(report.error());
  return {};
}

}  // namespace mewlark::platform
