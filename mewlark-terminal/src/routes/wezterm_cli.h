#pragma once
// WezTerm through its command-line program, the primitives of WezTerm's route: every question
// or action starts `wezterm` as a short-lived child with four arguments (`cli list --format
// json`, `cli kill-pane --pane-id <id>`, `cli activate-tab --tab-id <id>`, `cli activate-pane
// --pane-id <id>`), the GUI's socket in the child's environment and a 1.2-second limit. On top of it: pane
// listing (with the terminal each pane drives, which tells whether a pane still runs a session),
// pane close, pane inference for sessions without a recorded pane, the availability probe and the
// integration status for the settings page (the calls the application makes are declared in
// mewlark/terminal/wezterm.h). Whether WezTerm is switched on is the caller's to check: these run
// the program whenever they are called.
//
// Every call blocks its thread while a child runs: call them from workers, never the UI thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/platform/child_process.h"
#include "mewlark/terminal/wezterm.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

inline constexpr std::chrono::milliseconds kWezTermTimeLimit{1200};
inline constexpr std::chrono::milliseconds kWezTermPoll{25};

using WezTermArgs = std::array<std::string_view, 4>;

// A failed run: the child could not be started, its wait failed, or it hit the time limit
// (kind TimedOut, text "wezterm cli timed out").
using WezTermFailure = platform::ChildError;

// One row of `cli list --format json`; ids already read with `wezterm_value_text`.
struct WezTermPaneRow {
  std::optional<std::string> pane_id;  // absent: the row's pane_id gives no text
  std::optional<std::string> tab_id;
  std::optional<std::string> title;
  std::optional<std::string> tab_title;
  std::optional<std::string> tty_name;  // the terminal device the pane drives ("/dev/pts/3")
};

// ProgramFiles (default "C:\Program Files")/WezTerm/wezterm.exe when it exists, else "wezterm".
std::string locate_wezterm_exe();
// Absent or blank: absent. A path (absolute, or holding '/' or '\'): unchanged. A bare name: in
// WezTerm's socket folder, $XDG_RUNTIME_DIR/wezterm, or the profile folder's .local/share/wezterm
// without a runtime folder; a socket that exists in the other folder instead is taken from there.
std::optional<std::string> wezterm_socket_path(const std::optional<std::string>& socket);

platform::ChildSpec wezterm_command(const WezTermArgs& args, const std::optional<std::string>& socket,
                                    bool capture_stdout);
std::expected<uint32_t, WezTermFailure> run_wezterm_cli(const WezTermArgs& args,
                                                        const std::optional<std::string>& socket);
std::expected<platform::ChildResult, WezTermFailure> run_wezterm_cli_capture(const WezTermArgs& args,
                                                                          const std::optional<std::string>& socket);

// A number's decimal text, a string's trimmed text (absent when empty); absent otherwise.
std::optional<std::string> wezterm_value_text(const nlohmann::json& value);
// The rows of a `cli list --format json` output, or "json: ..." / "utf8: ...".
std::expected<std::vector<WezTermPaneRow>, std::string> parse_wezterm_pane_rows(std::string_view output);
// Fails with "wezterm cli list failed", "wezterm cli timed out", "utf8: ...", "json: ..." or the
// start failure's text.
std::expected<std::vector<WezTermPaneRow>, std::string> wezterm_list_panes(const std::optional<std::string>& socket,
                                                                          std::string_view context);

// True for a non-empty text of ASCII digits only.
bool is_numeric_pane_id(std::string_view pane_id);

// Runs `cli kill-pane`; succeeds with 0.
TerminalResult<Pid> close_wezterm_pane(std::string_view pane_id, const std::optional<std::string>& socket);

// The terminal device WezTerm says the pane drives (its row's `tty_name`), asked now; or why that
// cannot be told: the list failed, the pane is not in it, or its row names no terminal.
std::expected<std::string, std::string> wezterm_pane_terminal(std::string_view pane_id,
                                                              const std::optional<std::string>& socket);

// The guess of a row whose title (else tab title) names one of the processes.
std::optional<WezTermPaneGuess> pane_row_matches_names(std::span<const std::string> lower_names,
                                                       const WezTermPaneRow& row);

struct WezTermProbe {
  uint64_t pane_count = 0;
  bool source_available = false;
  bool responding = false;
  bool timed_out = false;
};
WezTermProbe probe_wezterm();

std::string wezterm_status_message(const WezTermProbe& probe);

}  // namespace mewlark::terminal
