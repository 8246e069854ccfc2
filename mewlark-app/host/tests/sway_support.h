#pragma once
// Talking to a headless sway from a test: swaymsg with the desktop's environment, the window tree,
// the focused window, and the seat's pointer (moved and pressed through sway's own cursor
// commands, on the pointer device mewlark-virtual-pointer adds).

#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_support.h"

namespace mewlark::host::testing {

// Starts headless sway (pixman, no input devices) with `config` on `desktop` and puts its sockets
// into the desktop's environment. Its process id; 0 when it did not start.
inline pid_t start_headless_sway(terminal::testing::HeadlessDesktop& desktop, const std::string& config) {
  using namespace std::chrono_literals;
  auto& env = desktop.env();
  env["WLR_BACKENDS"] = "headless";
  env["WLR_LIBINPUT_NO_DEVICES"] = "1";
  env["WLR_RENDERER"] = "pixman";
  const pid_t sway = desktop.start("sway", {"sway", "-c", config});
  auto socket = desktop.wait_for_file("sway-ipc.", 15s);
  auto display = desktop.wait_for_file("wayland-", 15s);
  if (!sway || !socket || !display) return 0;
  env["SWAYSOCK"] = desktop.dir() + "/" + *socket;
  env["WAYLAND_DISPLAY"] = *display;
  env["XDG_CURRENT_DESKTOP"] = "sway";
  return sway;
}

// swaymsg with `args` on `desktop`; its standard output and error.
inline std::string swaymsg(terminal::testing::HeadlessDesktop& desktop, std::vector<std::string> args) {
  args.insert(args.begin(), "swaymsg");
  const std::string out = desktop.dir() + "/swaymsg.out";
  std::filesystem::remove(out);
  std::vector<std::string> argv = {"sh", "-c", "\"$@\" > '" + out + "' 2>&1", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = desktop.start("swaymsg-run", argv);
  ::waitpid(pid, nullptr, 0);
  return desktop.read("swaymsg.out");
}

// The first node of sway's window tree (tiled and floating) for which `pick` is true.
inline std::optional<nlohmann::json> sway_node(terminal::testing::HeadlessDesktop& desktop,
                                               const std::function<bool(const nlohmann::json&)>& pick) {
  const auto tree = nlohmann::json::parse(swaymsg(desktop, {"-t", "get_tree", "-r"}), nullptr, false);
  std::optional<nlohmann::json> found;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (found || !node.is_object()) return;
    if (pick(node)) {
      found = node;
      return;
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child);
  };
  if (!tree.is_discarded()) walk(tree);
  return found;
}

// The process of the window that has the focus; none when no window has it.
inline std::optional<int> sway_focused_pid(terminal::testing::HeadlessDesktop& desktop) {
  auto node = sway_node(desktop, [](const nlohmann::json& n) { return n.value("focused", false) && n.contains("pid"); });
  if (!node) return std::nullopt;
  return node->value("pid", 0);
}

inline void sway_point_at(terminal::testing::HeadlessDesktop& desktop, int x, int y) {
  swaymsg(desktop, {"seat", "-", "cursor", "set", std::to_string(x), std::to_string(y)});
}
inline void sway_click_at(terminal::testing::HeadlessDesktop& desktop, int x, int y) {
  sway_point_at(desktop, x, y);
  swaymsg(desktop, {"seat", "-", "cursor", "press", "button1"});
  swaymsg(desktop, {"seat", "-", "cursor", "release", "button1"});
}

}  // namespace mewlark::host::testing
