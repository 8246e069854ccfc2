#include "mewlark/hooks/context.h"

#include <array>
#include <map>
#include <set>

#include "mewlark/base/env.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/consoles.h"

namespace mewlark::hooks {
namespace {

constexpr size_t kMaxAncestors = 32;
constexpr int kMaxHostSteps = 64;

enum class HostVerdict { WindowsTerminal, OtherHost, Continue };

HostVerdict judge_host(std::string_view exe) {
  static const std::set<std::string, std::less<>> other_hosts = {
      "code.exe",       "code-insiders.exe", "code - insiders.exe", "cursor.exe",
      "wezterm.exe",    "wezterm-gui.exe",   "conemu.exe",          "conemu64.exe",
      "idea64.exe",     "aqua64.exe",        "clion64.exe",         "rider64.exe",
      "goland64.exe",   "studio64.exe",      "pycharm64.exe",       "phpstorm64.exe",
      "webstorm64.exe", "datagrip64.exe",    "rustrover64.exe",     "dataspell64.exe"};
  if (exe == "windowsterminal.exe") return HostVerdict::WindowsTerminal;
  if (other_hosts.contains(exe)) return HostVerdict::OtherHost;
  return HostVerdict::Continue;
}

std::optional<TerminalHost> foreground_windows_terminal() {
  auto& ws = platform::windows();
  auto window = ws.foreground_window();
  if (!window) return std::nullopt;
  auto pid = ws.window_process_id(*window);
  if (!pid || *pid == 0) return std::nullopt;
  for (const auto& e : platform::process_table().snapshot()) {
    if (e.pid != *pid) continue;
    if (host_exe_name(e.name) == "windowsterminal.exe") return TerminalHost{*pid, window};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Pid> pid_chain() {
  auto& table = platform::process_table();
  const Pid own = table.own_pid();
  std::vector<Pid> chain{own};
  std::map<Pid, Pid> parents;
  for (const auto& e : table.snapshot()) parents[e.pid] = e.parent_pid;
  std::set<Pid> seen{own};
  Pid current = own;
  while (chain.size() <= kMaxAncestors) {
    auto it = parents.find(current);
    if (it == parents.end()) break;
    Pid parent = it->second;
    if (parent == 0 || !seen.insert(parent).second) break;
    chain.push_back(parent);
    current = parent;
  }
  return chain;
}

std::string host_exe_name(std::string_view process_name) {
  std::string name = to_lower(process_name);
  if (name.ends_with(".exe")) return name;
  // JetBrains IDEs start from per-product launchers named after the product.
  static const std::set<std::string, std::less<>> jetbrains = {
      "idea", "aqua", "clion", "rider", "goland", "studio", "pycharm", "phpstorm",
      "webstorm", "datagrip", "rustrover", "dataspell"};
  if (jetbrains.contains(name)) return name + "64.exe";
  return name + ".exe";
}

std::optional<TerminalHost> find_windows_terminal(bool foreground_fallback) {
  auto& table = platform::process_table();
  struct Row {
    Pid parent;
    std::string exe;
  };
  std::map<Pid, Row> rows;
  for (const auto& e : table.snapshot()) rows[e.pid] = Row{e.parent_pid, host_exe_name(e.name)};

  Pid current = table.own_pid();
  for (int step = 0; step < kMaxHostSteps; ++step) {
    auto cur = rows.find(current);
    if (cur == rows.end()) break;
    Pid parent = cur->second.parent;
    auto par = rows.find(parent);
    if (par == rows.end()) break;
    HostVerdict verdict = judge_host(par->second.exe);
    if (verdict == HostVerdict::WindowsTerminal) {
      TerminalHost host{parent, std::nullopt};
      auto& ws = platform::windows();
      if (auto fg = ws.foreground_window(); fg && ws.window_process_id(*fg) == parent)
        host.window = fg;
      return host;
    }
    if (verdict == HostVerdict::OtherHost) break;
    if (parent == 0 || parent == current) break;
    current = parent;
  }
  if (foreground_fallback) return foreground_windows_terminal();
  return std::nullopt;
}

std::optional<std::string> read_console_title() {
  auto title = platform::consoles().console_title();
  if (!title) return std::nullopt;
  std::string trimmed(trim_ws(to_valid_utf8(*title)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string session_title_stamp(std::string_view session_id) {
  std::string stamp = "[mk-";
  stamp.append(first_chars(session_id, 8)).push_back(']');
  return stamp;
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_var(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace mewlark::hooks
