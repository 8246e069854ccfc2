// The parts of the compositor routes that need no compositor: route choice, refusal texts, picking
// the session's window, and sway's IPC protocol.

#include <algorithm>
#include <cstring>

#include "local_socket.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/native_windows_linux.h"

namespace mewlark::platform {

// The switch has no default, so None and a value outside the enumeration both leave it and get
// "none".
std::string_view window_route_key(WindowRoute route) {
  switch (route) {
    case WindowRoute::X11: return "x11";
    case WindowRoute::Sway: return "sway";
    case WindowRoute::KWin: return "kwin";
    case WindowRoute::Gnome: return "gnome";
    case WindowRoute::None: break;
  }
  return "none";
}

// The order decides: swaysock wins even when facts.wayland is false, and without Wayland the kwin
// and gnome facts are not looked at. A Wayland desktop that matches none of them gets None.
WindowRoute native_window_route(const DesktopFacts& facts) {
  if (facts.swaysock) return WindowRoute::Sway;
  if (!facts.wayland) return WindowRoute::X11;
  if (facts.kwin) return WindowRoute::KWin;
  if (facts.gnome) return WindowRoute::Gnome;
  return WindowRoute::None;
}

// Unlike native_window_route, swaysock alone is not enough here: with wayland false and swaysock
// true this gives X11, where that one gives Sway. KWin and GNOME sessions also get X11.
WindowRoute x_window_route(const DesktopFacts& facts) {
  return facts.wayland && facts.swaysock ? WindowRoute::Sway : WindowRoute::X11;
}

// GNOME has a fixed text. Otherwise the trimmed desktop name opens the sentence, and a name that
// is empty or only blanks becomes "This Wayland desktop".
std::string no_route_message(WindowRoute route, const DesktopFacts& facts) {
  if (route == WindowRoute::Gnome) return "GNOME does not let other programs raise or close this window";
  const std::string_view desktop = trim_ws(facts.desktop);
  return (desktop.empty() ? std::string("This Wayland desktop") : std::string(desktop)) +
         " does not let other programs raise or close this window";
}

// Two passes: first a window whose title holds the stamp, then the processes in query order. An
// ambiguous match is an error in either pass, so the caller never gets a guess. A stamp found on
// no window is not an error by itself; the second pass still runs.
std::expected<SessionWindow, std::string> pick_session_window(const std::vector<NativeWindow>& windows,
                                                              const WindowQuery& query) {
  const auto owned_by_session = [&](const NativeWindow& w) {
    // A pid of 0 matches nothing, even if the query lists 0, so a window without a known process
    // cannot be picked.
    return w.pid != 0 && std::find(query.pids.begin(), query.pids.end(), w.pid) != query.pids.end();
  };
  if (!query.title_stamp.empty()) {
    // Both sides are lowered, so the stamp matches in any case and anywhere within the title.
    const std::string needle = to_lower(query.title_stamp);
    const NativeWindow* stamped = nullptr;
    for (const auto& w : windows) {
      // A title is anyone's to set: the stamp counts only on a window of the session's processes.
      if (!owned_by_session(w) || to_lower(w.title).find(needle) == std::string::npos) continue;
      if (stamped) return std::unexpected("more than one window carries the title stamp " + query.title_stamp);
      stamped = &w;
    }
    if (stamped) return SessionWindow{*stamped, WindowMatch::TitleStamp};
  }
  // The nearest process (in the query's order) that has windows, when it has exactly one.
  for (Pid pid : query.pids) {
    const NativeWindow* own = nullptr;
    for (const auto& w : windows) {
      if (pid == 0 || w.pid != pid) continue;
      // A second window of the same process ends the whole search; going on to a later pid could
      // return a window less close to the session.
      if (own)
        return std::unexpected("the session's terminal has several windows and none carries the title stamp " +
                               query.title_stamp);
      own = &w;
    }
    if (own) return SessionWindow{*own, WindowMatch::OnlyWindowOfChain};
  }
  return std::unexpected("no window of the session's processes and none titled " + query.title_stamp);
}

// ---- sway ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kI3Magic = "i3-ipc";
constexpr uint32_t kRunCommand = 0;
constexpr uint32_t kGetTree = 4;
constexpr size_t kMaxReply = 64u << 20;
constexpr auto kSwayTimeout = std::chrono::seconds(2);

// One request and its reply: "i3-ipc", the payload's length and the message type (both in the
// host's byte order), the payload.
std::expected<Json, std::string> sway_request(const std::string& socket_path, uint32_t type, std::string_view payload) {
  auto socket = LocalSocket::connect(socket_path, "sway IPC socket");
  if (!socket) return std::unexpected(socket.error());
  // One deadline covers the write and both reads, so a slow peer cannot take the full two seconds
  // for each step. It starts after the connect.
  const auto deadline = std::chrono::steady_clock::now() + kSwayTimeout;
  std::string message(kI3Magic);
  const auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message.append(payload);
  if (auto sent = socket->write_all(message, deadline); !sent) return std::unexpected(sent.error());
  // The header is 14 bytes: the magic in 0 to 5, the length in 6 to 9, the type in 10 to 13.
  // memcpy is used because those offsets need not be aligned for a uint32_t.
  auto header = socket->read_exact(kI3Magic.size() + 8, deadline);
  if (!header) return std::unexpected(header.error());
  uint32_t reply_length = 0, reply_type = 0;
  std::memcpy(&reply_length, header->data() + kI3Magic.size(), 4);
  std::memcpy(&reply_type, header->data() + kI3Magic.size() + 4, 4);
  // The length must be checked before the body is read, since it decides how much is asked for: at
  // most 67108864 bytes.
  if (!header->starts_with(kI3Magic) || reply_type != type || reply_length > kMaxReply)
    return std::unexpected(std::string("sway IPC socket sent an unexpected reply"));
  auto body = socket->read_exact(reply_length, deadline);
  if (!body) return std::unexpected(body.error());
  auto json = parse_json(*body);
  if (!json) return std::unexpected(std::string("sway IPC socket sent a reply that is not JSON"));
  return std::move(*json);
}

// A command's reply is one result per command: all must have succeeded.
std::expected<void, std::string> sway_command(const std::string& socket_path, const std::string& command) {
  auto reply = sway_request(socket_path, kRunCommand, command);
  if (!reply) return std::unexpected(reply.error());
  // An empty array has no failed entry, so without this test the loop below would report success.
  if (!reply->is_array() || reply->empty()) return std::unexpected("sway gave no result for \"" + command + "\"");
  for (const auto& result : *reply) {
    // A result with no readable "success" counts as a failure. The first failed result gives the
    // error text; later ones are not looked at.
    if (json_bool(result, "success").value_or(false)) continue;
    const std::string* error = json_text(result, "error");
    return std::unexpected("sway refused \"" + command + "\": " + (error ? *error : std::string("no reason given")));
  }
  return {};
}

// Views are the leaves of the tree that have a client process; containers and workspaces have none.
void collect_views(const Json& node, std::vector<NativeWindow>& out) {
  bool has_children = false;
  for (const char* key : {"nodes", "floating_nodes"})
    if (const Json* children = json_array_member(node, key))
      for (const auto& child : *children) {
        // Set for a child of any kind, so a node with children is not listed itself, even when it
        // has a pid.
        has_children = true;
        collect_views(child, out);
      }
  const auto pid = json_i64(node, "pid");
  if (has_children || !pid || *pid <= 0) return;
  const std::string* type = json_text(node, "type");
  // Other leaves, such as an empty workspace, are left out by their type.
  if (!type || (*type != "con" && *type != "floating_con")) return;
  NativeWindow w;
  // The id is kept as text; activate and close put it back into a command.
  w.id = std::to_string(json_i64(node, "id").value_or(0));
  w.pid = static_cast<Pid>(*pid);
  if (const std::string* name = json_text(node, "name")) w.title = *name;
  // Without an app_id text, the class in window_properties names the program; with neither, app_id
  // is left as it was.
  if (const std::string* app = json_text(node, "app_id")) {
    w.app_id = *app;
  } else if (const Json* props = json_object_member(node, "window_properties")) {
    if (const std::string* cls = json_text(*props, "class")) w.app_id = *cls;
  }
  w.focused = json_bool(node, "focused").value_or(false);
  if (auto x11 = json_i64(node, "window"); x11 && *x11 > 0) w.x11_window = *x11;
  out.push_back(std::move(w));
}

// At most 19 digits, with no sign or blank. The id goes between "[con_id=" and "]", where another
// character could change which windows the command addresses.
bool is_decimal(std::string_view text) {
  return !text.empty() && text.size() < 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<std::vector<NativeWindow>, std::string> SwayWindows::list() {
  auto tree = sway_request(socket_path_, kGetTree, {});
  if (!tree) return std::unexpected(tree.error());
  std::vector<NativeWindow> out;
  collect_views(*tree, out);
  return out;
}

std::expected<void, std::string> SwayWindows::activate(const NativeWindow& window) {
  if (!is_decimal(window.id)) return std::unexpected("not a sway window id: " + window.id);
  // A successful reply means only that sway ran the command, so the tree is then read again and
  // searched for the same id.
  if (auto done = sway_command(socket_path_, "[con_id=" + window.id + "] focus"); !done) return done;
  // Only the tree tells whether the focus moved.
  auto now = list();
  if (!now) return std::unexpected(now.error());
  for (const auto& w : *now)
    if (w.id == window.id) {
      if (w.focused) return {};
      return std::unexpected(std::string("sway did not give the window the focus"));
    }
  return std::unexpected(std::string("the window closed while it was being focused"));
}

// Success here is sway's answer to the command. The tree is not read again as in activate, so a
// caller that must know the window is gone has to list again.
std::expected<void, std::string> SwayWindows::close(const NativeWindow& window) {
  if (!is_decimal(window.id)) return std::unexpected("not a sway window id: " + window.id);
  return sway_command(socket_path_, "[con_id=" + window.id + "] kill");
}

}  // namespace mewlark::platform
