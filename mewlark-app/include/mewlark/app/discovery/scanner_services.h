#pragma once
// The platform services a discovery pass calls. Each is replaceable, so that a test can run one
// pass against scripted terminals; `default_scanner_services` gives the ones of this machine.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/process_snapshots.h"
#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/app/discovery/process_scans.h"

namespace mewlark::discovery {

struct ScannerServices {
  // Makes the WezTerm switches follow "integrations.wezterm_enabled".
  std::function<void()> sync_wezterm;
  // Ordinals of a Windows Terminal window's tabs whose name matches the title, in tab order.
  std::function<std::vector<uint64_t>(uint32_t wt_pid, std::optional<int64_t> wt_hwnd, std::string_view title)>
      wt_tab_ordinals_by_name;
  // The one tab of the window matching the name; none when no tab or several match.
  std::function<std::optional<std::string>(uint32_t wt_pid, std::optional<int64_t> wt_hwnd, std::string_view name)>
      infer_wt_tab_by_name;
  // The selected terminal tab of a VS Code or Cursor window process.
  std::function<std::optional<terminal::WtTabIdentity>(uint32_t host_pid)> capture_ide_terminal_tab;
  // WezTerm pane inference for the process scans.
  PaneInference panes;
  // Writes a title into the console (terminal) of another process; error: the terminal error text.
  std::function<std::expected<void, std::string>(uint32_t pid, std::string_view title)> stamp_console_title;
  // The snapshot shared by the scanners; without one each pass takes its own.
  std::shared_ptr<ProcessSnapshots> processes;
};

ScannerServices default_scanner_services(std::shared_ptr<Storage> store);

}  // namespace mewlark::discovery
