// The scanners' services bound to this machine: UI Automation tabs, WezTerm pane inference,
// terminal titles.

#include "mewlark/app/discovery/scanner_services.h"

#include <filesystem>

#include <fmt/format.h>

#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/consoles.h"
#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/tab_elements.h"
#include "mewlark/terminal/wezterm.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::discovery {

namespace {

// The tab items of a window, in tab order, through the platform's UI Automation source.
std::vector<std::string> tab_item_names(uint32_t wt_pid, std::optional<int64_t> wt_hwnd) {
  std::optional<platform::WindowHandle> window = wt_hwnd;
  if (!window) window = terminal::find_window_of_pid(wt_pid);
  if (!window) return {};
  auto elements = terminal::platform_tab_elements()(*window);
  if (!elements) return {};
  std::vector<std::string> names;
  for (const auto& element : *elements) {
    if (element.control_type != terminal::kTabItemControlType) continue;
    names.push_back(element.name.value_or(""));
  }
  return names;
}

// The process scans' pane inference: a WezTerm-hosted candidate's pane as its record keeps it. Only
// a pane the agent's own processes name: the record's pane is what a dismiss later kills, and a
// guess never goes there.
PaneInference scan_pane_inference() {
  return [](std::span<const Pid> pid_chain, Pid host_pid) -> std::optional<WezTermPaneMatch> {
    if (!experimental_flag_enabled(ExperimentalSwitch::WezTermCli)) return std::nullopt;
    auto guess = terminal::infer_wezterm_pane(pid_chain, host_pid);
    if (!guess || !guess->confirmed) return std::nullopt;
    return WezTermPaneMatch{std::move(guess->pane_id), guess->socket.value_or(terminal::wezterm_socket_for_pid(host_pid))};
  };
}

std::string needle_of(std::string_view title) { return std::string(trim_ws(to_lower(trim_ws(title)))); }

// Writes an OSC 0 title sequence to the terminal device a process has open on its standard
// streams. The device must be a terminal: a process whose output goes to a file is not touched.
std::expected<void, std::string> stamp_process_terminal(uint32_t pid, std::string_view title) {
  // An application started from a terminal of its own (not the desktop program) would have to
  // leave that terminal to reach another one; refuse as the Windows build does.
  if (platform::consoles().console_window() && !terminal::is_app_executable())
    return std::unexpected(std::string("only the desktop application writes terminal titles"));
  const std::string attach_error = fmt::format("no visible window found for any ancestor of pid {}", pid);
  for (int fd : {1, 2, 0}) {
    const std::string link = fmt::format("/proc/{}/fd/{}", pid, fd);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec) continue;
    const std::string device = target.string();
    if (!device.starts_with("/dev/pts/") && !device.starts_with("/dev/tty")) continue;
    // Control characters in the title would end the sequence early or act on the terminal.
    const std::string sequence = "\x1b]0;" + terminal_title_text(title) + "\x07";
    // Never waits: a terminal stopped with Ctrl+S, or one nobody reads, gets no title this time.
    switch (platform::write_terminal_device(device, sequence)) {
      case platform::TerminalDeviceWrite::Written:
        return {};
      case platform::TerminalDeviceWrite::NotTerminal:
        continue;
      case platform::TerminalDeviceWrite::Busy:
        MK_DEBUG(kLogTarget, "terminal takes no output now; Aider title not written", log::number("aider_pid", pid),
                 log::text("device", device));
        return std::unexpected(std::string("terminal takes no output now (stopped or not read)"));
      case platform::TerminalDeviceWrite::Failed:
        return std::unexpected(fmt::format("could not write the title to {}", device));
    }
  }
  return std::unexpected(attach_error);
}

}  // namespace

ScannerServices default_scanner_services(std::shared_ptr<Storage> store) {
  ScannerServices services;
  services.processes = std::make_shared<ProcessSnapshots>();
  services.sync_wezterm = [store] { sync_wezterm_integration_state(store); };
  services.wt_tab_ordinals_by_name = [](uint32_t wt_pid, std::optional<int64_t> wt_hwnd, std::string_view title) {
    std::vector<uint64_t> ordinals;
    const std::string needle = needle_of(title);
    if (needle.empty()) return ordinals;
    const auto names = tab_item_names(wt_pid, wt_hwnd);
    for (size_t i = 0; i < names.size(); ++i)
      if (terminal::wt_tab_name_matches(names[i], needle)) ordinals.push_back(i);
    return ordinals;
  };
  services.infer_wt_tab_by_name = [](uint32_t wt_pid, std::optional<int64_t> wt_hwnd,
                                     std::string_view name) -> std::optional<std::string> {
    const std::string needle = needle_of(name);
    if (needle.empty()) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& tab : tab_item_names(wt_pid, wt_hwnd)) {
      if (!terminal::wt_tab_name_matches(tab, needle)) continue;
      if (found) {
        MK_DEBUG(kLogTarget, "WT tab name inference ambiguous", log::number("wt_pid", wt_pid),
                 log::text("tab_name", name));
        return std::nullopt;
      }
      found = tab;
    }
    return found;
  };
  // Through the platform's UI Automation backend (on Linux it reports itself unavailable, which
  // reads as "no tab").
  services.capture_ide_terminal_tab = [](uint32_t host_pid) { return terminal::capture_ide_terminal_tab(host_pid); };
  services.panes = scan_pane_inference();
  services.stamp_console_title = stamp_process_terminal;
  return services;
}

}  // namespace mewlark::discovery
