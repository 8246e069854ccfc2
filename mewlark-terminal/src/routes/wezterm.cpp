// WezTerm's route: its command line (the primitives of wezterm_cli.h) and the session's pane shown,
// typed into (through the window route) and closed, while the application has WezTerm switched on.

#include "routes/wezterm_cli.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/host.h"
#include "routes/routes.h"

namespace mewlark::terminal {
namespace {

constexpr const char* kTarget = "mewlark_terminal";

using Json = nlohmann::json;
using Kind = platform::ChildError::Kind;

// Emits a record whose `wezterm_socket` field is written only when a socket text was given.
void emit_with_socket(log::Level level, std::string_view message, std::vector<log::Field> fields,
                      const std::optional<std::string>& socket) {
  // Checked before the fields are touched, so a disabled level costs no insertion.
  if (!log::enabled(level, kTarget)) return;
  // The socket goes second, after the caller's leading field (pane id or exit code), or first when
  // there are no other fields.
  if (socket) fields.insert(fields.begin() + (fields.empty() ? 0 : 1), log::text("wezterm_socket", *socket));
  log::emit(level, kTarget, message, std::span<const log::Field>(fields));
}

std::string failure_text(const WezTermFailure& failure) { return failure.message; }

// Only a timeout gets a fixed text; every other kind of failure keeps the message the child runner
// gave.
WezTermFailure with_timeout_text(WezTermFailure failure) {
  if (failure.kind == Kind::TimedOut) failure.message = "wezterm cli timed out";
  return failure;
}

platform::ChildLimits wezterm_limits() { return {kWezTermTimeLimit, kWezTermPoll}; }

// Requires a row with a pane id: it is dereferenced unchecked, so callers test it or compare it
// with a known id first. The guess starts without a socket and unconfirmed; infer_wezterm_pane
// fills in both.
WezTermPaneGuess guess_from_row(const WezTermPaneRow& row) {
  return {*row.pane_id, row.tab_id, row.title ? row.title : row.tab_title, std::nullopt, false};
}

// Flags a key that occurs twice in one row (parser callback over the whole document).
struct DuplicateKeyWatch {
  // One set of seen keys for each object now open, innermost last, so a nested object's keys never
  // mix with its row's.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  std::string duplicate_key;

  // Called by the JSON parser for each event. The parsed document keeps a single value for a
  // repeated key, so a repeat can only be noticed here, while parsing.
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Rows are the objects directly inside the top-level array.
        if (depth == 2 && !open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          // Only the first repeated key is remembered; it is the one named in the error text.
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value; this callback only watches and keeps
    // everything.
    return true;
  }
};

// Two layers of result: the outer error means a wrong type, the inner empty optional means the key
// is absent or null. The row index in the error text counts from zero.
std::expected<std::optional<std::string>, std::string> optional_string_member(const Json& row, const char* key,
                                                                            size_t index) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected("json: invalid type for `" + std::string(key) + "` in row " + std::to_string(index) +
                           ", expected a string or null");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

// Prefers the copy under the Program Files folder and otherwise returns the bare name, which
// leaves finding the program to the child launcher. The error code overload of exists keeps an
// unreadable folder from throwing.
std::string locate_wezterm_exe() {
  const std::string program_files = env_var("ProgramFiles").value_or("C:\\Program Files");
  const std::filesystem::path installed = std::filesystem::path(program_files) / "WezTerm" / "wezterm.exe";
  std::error_code ec;
  if (std::filesystem::exists(installed, ec)) return installed.string();
  return "wezterm";
}

// Turns a recorded socket text into a path. Blank text gives nothing, and a text that is absolute
// or holds a slash or backslash is returned trimmed but otherwise unchanged. A bare name such as
// gui-sock-4312 is looked up in the candidate folders below.
std::optional<std::string> wezterm_socket_path(const std::optional<std::string>& socket) {
  auto value = trimmed_non_empty(socket);
  if (!value) return std::nullopt;
  if (std::filesystem::path(*value).is_absolute() || value->find_first_of("\\/") != std::string::npos) return value;
  // WezTerm keeps its sockets in the session's runtime folder, and in ~/.local/share only where
  // there is none. The socket found in either wins (a GUI started from another environment); with
  // neither there, the folder WezTerm itself would choose.
  std::vector<std::filesystem::path> folders;
  // A relative XDG_RUNTIME_DIR is ignored, since it would resolve against this process's working
  // directory.
  if (auto runtime = env_nonempty("XDG_RUNTIME_DIR"); runtime && std::filesystem::path(*runtime).is_absolute())
    folders.push_back(std::filesystem::path(*runtime) / "wezterm");
  std::filesystem::path home = user_profile_dir();
  if (home.empty()) home = ".";
  // Added whatever the environment says, so the list is never empty and front() below is valid.
  folders.push_back(home / ".local" / "share" / "wezterm");
  for (const auto& folder : folders) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link counts as present even when its
    // target is gone.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder / *value, ec))) return (folder / *value).string();
  }
  return (folders.front() / *value).string();
}

// The dereference cannot fail: the name built here is never blank, and only blank input yields no
// path. For pid 4312 the name looked up is gui-sock-4312.
std::string wezterm_socket_for_pid(Pid pid) { return *wezterm_socket_path("gui-sock-" + std::to_string(pid)); }

platform::ChildSpec wezterm_command(const WezTermArgs& args, const std::optional<std::string>& socket,
                                    bool capture_stdout) {
  platform::ChildSpec spec;
  spec.program = locate_wezterm_exe();
  for (std::string_view arg : args) spec.args.emplace_back(arg);
  // Set only when a socket is known; without it the child gets no socket from here and wezterm
  // picks the instance by its own rules.
  if (auto path = wezterm_socket_path(socket)) spec.set_env.emplace_back("WEZTERM_UNIX_SOCKET", *path);
  spec.capture_stdout = capture_stdout;
  return spec;
}

// An error here means the child could not be run or ran out of time. A non-zero exit code still
// comes back as a result, so callers must check exit_code before they read the output.
std::expected<platform::ChildResult, WezTermFailure> run_wezterm_cli_capture(const WezTermArgs& args,
                                                                          const std::optional<std::string>& socket) {
  auto ran = platform::child_process().run(wezterm_command(args, socket, true), wezterm_limits());
  if (!ran) return std::unexpected(with_timeout_text(std::move(ran.error())));
  return std::move(*ran);
}

// For commands where only the exit code matters: standard output is not captured. As with the
// capturing variant, a non-zero code is a value and not an error.
std::expected<uint32_t, WezTermFailure> run_wezterm_cli(const WezTermArgs& args,
                                                        const std::optional<std::string>& socket) {
  auto ran = platform::child_process().run(wezterm_command(args, socket, false), wezterm_limits());
  if (!ran) return std::unexpected(with_timeout_text(std::move(ran.error())));
  return ran->exit_code;
}

// Brings ids to one text form, so that the number 7 and the string "7" compare equal. Null,
// booleans, arrays and objects give nothing.
std::optional<std::string> wezterm_value_text(const Json& value) {
  // Tested first because is_number_integer is also true for unsigned values; reading those as
  // int64_t would spoil ids above its maximum.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  // A fractional form keeps its point, so 7.0 becomes "7.0", which is_numeric_pane_id later
  // rejects.
  if (value.is_number_float()) return value.dump();
  if (value.is_string()) return trimmed_non_empty(value.get<std::string>());
  return std::nullopt;
}

// All or nothing: one malformed row fails the whole list, so callers never act on a partial view
// of the panes. An empty array is valid and gives no rows.
std::expected<std::vector<WezTermPaneRow>, std::string> parse_wezterm_pane_rows(std::string_view output) {
  if (!is_valid_utf8(output)) return std::unexpected("utf8: invalid UTF-8 sequence in wezterm cli output");
  DuplicateKeyWatch watch;
  Json document;
  try {
    // The parser takes its callback by value; std::ref makes it report into this very watch, whose
    // flag is read after parsing.
    document = Json::parse(output, std::ref(watch));
  } catch (const Json::exception& error) {
    return std::unexpected(std::string("json: ") + error.what());
  }
  if (watch.duplicate) return std::unexpected("json: duplicate field `" + watch.duplicate_key + "`");
  if (!document.is_array()) return std::unexpected("json: invalid type, expected a sequence of pane rows");
  std::vector<WezTermPaneRow> rows;
  for (size_t index = 0; index < document.size(); ++index) {
    const Json& row = document[index];
    if (!row.is_object())
      return std::unexpected("json: invalid type in row " + std::to_string(index) + ", expected a pane row object");
    auto pane = row.find("pane_id");
    // The key must be there, but its value may be null or another type without an id text. Such a
    // row is kept with an empty pane_id, and the code that uses rows has to allow for that.
    if (pane == row.end()) return std::unexpected("json: missing field `pane_id` in row " + std::to_string(index));
    auto title = optional_string_member(row, "title", index);
    if (!title) return std::unexpected(title.error());
    auto tab_title = optional_string_member(row, "tab_title", index);
    if (!tab_title) return std::unexpected(tab_title.error());
    auto tty_name = optional_string_member(row, "tty_name", index);
    if (!tty_name) return std::unexpected(tty_name.error());
    WezTermPaneRow out;
    out.pane_id = wezterm_value_text(*pane);
    if (auto tab = row.find("tab_id"); tab != row.end()) out.tab_id = wezterm_value_text(*tab);
    out.title = std::move(*title);
    out.tab_title = std::move(*tab_title);
    out.tty_name = std::move(*tty_name);
    rows.push_back(std::move(out));
  }
  return rows;
}

// Lists the panes of the instance behind the socket. The context text ends the log sentence, as in
// "wezterm cli list failed while inferring pane". Launch failure, non-zero exit and unreadable
// output all reach the caller as an error text.
std::expected<std::vector<WezTermPaneRow>, std::string> wezterm_list_panes(const std::optional<std::string>& socket,
                                                                          std::string_view context) {
  auto ran = run_wezterm_cli_capture({"cli", "list", "--format", "json"}, socket);
  if (!ran) return std::unexpected(failure_text(ran.error()));
  if (ran->exit_code != 0) {
    emit_with_socket(log::Level::Warn, "wezterm cli list failed while " + std::string(context),
                     {log::number("exit_code", ran->exit_code)}, socket);
    return std::unexpected("wezterm cli list failed");
  }
  return parse_wezterm_pane_rows(ran->stdout_bytes);
}

// Gate for every pane id put on a wezterm command line here: digits only and at least one, so "12"
// passes while "", "-1" and "7.0" do not.
bool is_numeric_pane_id(std::string_view pane_id) {
  if (pane_id.empty()) return false;
  for (char c : pane_id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Kills the pane without asking what runs in it; the caller must have checked that just before, as
// WezTermRoute::close does through wezterm_pane_terminal. Success returns pid 0, because the
// command does not tell which process ended.
TerminalResult<Pid> close_wezterm_pane(std::string_view pane_id, const std::optional<std::string>& socket) {
  const auto fail = [](std::string text) { return std::unexpected(TerminalError::win32(std::move(text))); };
  if (!is_numeric_pane_id(pane_id)) {
    MK_WARN(kTarget, "wezterm pane_id is not numeric; skipping close", log::text("pane_id", pane_id));
    return fail("wezterm pane_id is not numeric; skipping close");
  }
  auto ran = run_wezterm_cli({"cli", "kill-pane", "--pane-id", pane_id}, socket);
  if (!ran) {
    emit_with_socket(log::Level::Warn, "wezterm cli kill-pane spawn failed",
                     {log::text("pane_id", pane_id), log::display("error", failure_text(ran.error()))}, socket);
    return fail("wezterm cli kill-pane spawn failed");
  }
  if (*ran == 0) {
    emit_with_socket(log::Level::Info, "wezterm cli kill-pane succeeded", {log::text("pane_id", pane_id)}, socket);
    return Pid{0};
  }
  emit_with_socket(log::Level::Warn, "wezterm cli kill-pane non-zero exit",
                   {log::text("pane_id", pane_id), log::number("exit_code", *ran)}, socket);
  return fail("wezterm cli kill-pane non-zero exit");
}

std::expected<std::string, std::string> wezterm_pane_terminal(std::string_view pane_id,
                                                              const std::optional<std::string>& socket) {
  auto rows = wezterm_list_panes(socket, "checking a pane");
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // A row without an id never equals a given text, so it is skipped here too.
    if (row.pane_id != pane_id) continue;
    if (!row.tty_name || row.tty_name->empty())
      return std::unexpected("WezTerm does not say which terminal pane " + std::string(pane_id) + " drives");
    return *row.tty_name;
  }
  return std::unexpected("WezTerm lists no pane " + std::string(pane_id));
}

// Compares a row's title with program names, ignoring case, and returns a guess at the first name
// that fits. The tab title is used only when the row has no title at all; a title that is present
// but blank matches nothing.
std::optional<WezTermPaneGuess> pane_row_matches_names(std::span<const std::string> lower_names,
                                                       const WezTermPaneRow& row) {
  if (!row.pane_id) return std::nullopt;
  const std::string lowered = to_lower(row.title ? *row.title : row.tab_title ? *row.tab_title : std::string());
  const std::string_view text = trim_ws(lowered);
  for (const std::string& raw : lower_names) {
    const std::string lowered_name = to_lower(trim_ws(raw));
    const std::string_view name = lowered_name;
    if (name.empty() || text.empty()) continue;
    const std::string_view stem = name.ends_with(".exe") ? name.substr(0, name.size() - 4) : name;
    // For node.exe the stem is "node", four letters, so it fits "node server.js". For vim.exe the
    // stem "vim" has only three: it fits the exact title "vim" but not "vim notes", because so
    // short a stem turns up inside unrelated words.
    const bool matches = text == name || text == stem || text.find(name) != std::string_view::npos ||
                         (stem.size() > 3 && text.find(stem) != std::string_view::npos);
    if (matches) return guess_from_row(row);
  }
  return std::nullopt;
}

// Tries evidence from strongest to weakest: the WEZTERM_PANE variable of the session's processes,
// then a title that fits one of its programs, then being the only pane. Only the variable yields a
// confirmed guess, and only confirmed guesses may be stored on the session. Without a host pid
// there is no socket to ask, hence no guess.
std::optional<WezTermPaneGuess> infer_wezterm_pane(std::span<const Pid> pid_chain, std::optional<Pid> host_pid) {
  if (!host_pid) return std::nullopt;
  const std::string socket = wezterm_socket_for_pid(*host_pid);

  std::vector<std::string> names;
  for (std::string& name : exe_names_of_pids(pid_chain)) {
    // At most three names are kept. Shells and console hosts are left out, as they would fit the
    // titles of many panes.
    if (names.size() == 3) break;
    if (!is_shell_or_console_host_exe(to_lower(name))) names.push_back(std::move(name));
  }

  std::optional<std::string> env_pane;
  // Looks at no more than the first four processes of the chain and stops at the first numeric
  // value; a blank or non-numeric one does not end the search.
  for (size_t i = 0; i < pid_chain.size() && i < 4 && !env_pane; ++i) {
    auto value = trimmed_non_empty(read_process_env_var(pid_chain[i], "WEZTERM_PANE"));
    if (value && is_numeric_pane_id(*value)) env_pane = std::move(value);
  }

  auto rows = wezterm_list_panes(socket, "inferring pane");
  if (!rows) {
    // With no pane list the variable still stands by itself and counts as confirmed, though
    // without tab id and title. Guessing by title is impossible without rows.
    if (!env_pane) return std::nullopt;
    return WezTermPaneGuess{*env_pane, std::nullopt, std::nullopt, socket, true};
  }
  const auto with_socket = [&](WezTermPaneGuess guess) {
    guess.socket = socket;
    return guess;
  };
  if (env_pane) {
    for (const auto& row : *rows) {
      // env_pane holds a value here, so an equal row has an id and guess_from_row may dereference
      // it. If no row matches, the variable is set aside and the weaker evidence below is tried,
      // giving an unconfirmed guess.
      if (row.pane_id != env_pane) continue;
      WezTermPaneGuess confirmed = with_socket(guess_from_row(row));
      confirmed.confirmed = true;
      return confirmed;
    }
  }
  std::vector<std::string> candidates;
  for (const std::string& name : names) {
    std::string candidate = to_lower(trim_ws(name));
    // Tested again because trimming may reveal a shell name that the first pass did not recognise.
    if (candidate.empty() || is_shell_or_console_host_exe(candidate)) continue;
    if (std::ranges::find(candidates, candidate) == candidates.end()) candidates.push_back(std::move(candidate));
  }
  if (!candidates.empty()) {
    std::optional<WezTermPaneGuess> only;
    size_t matches = 0;
    for (const auto& row : *rows) {
      if (auto guess = pane_row_matches_names(candidates, row)) {
        // Counts every fitting row but keeps the first; the guess is used only when the count ends
        // at exactly one. Two panes titled "node" give 2, and neither is chosen.
        if (++matches == 1) only = std::move(guess);
      }
    }
    if (matches == 1) return with_socket(std::move(*only));
  }
  // Last resort, still unconfirmed: a lone pane is taken whatever its title says.
  if (rows->size() == 1 && rows->front().pane_id) return with_socket(guess_from_row(rows->front()));
  return std::nullopt;
}

// Asks two separate questions: whether the program runs at all (--version) and whether an instance
// answers (cli list). Each starts a child with its own time limit, so the caller may block for
// both.
WezTermProbe probe_wezterm() {
  WezTermProbe probe;
  platform::ChildSpec version;
  version.program = locate_wezterm_exe();
  version.args = {"--version"};
  auto ran = platform::child_process().run(version, wezterm_limits());
  probe.source_available = ran && ran->exit_code == 0;

  auto listed = run_wezterm_cli_capture({"cli", "list", "--format", "json"}, std::nullopt);
  if (!listed) {
    // Reflects the list command only; a version call that runs out of time merely leaves
    // source_available false.
    probe.timed_out = listed.error().kind == Kind::TimedOut;
    return probe;
  }
  if (listed->exit_code != 0) return probe;
  // Set before the output is parsed, so an instance that exits with zero but prints an unreadable
  // list counts as responding with no panes counted.
  probe.responding = true;
  if (auto rows = parse_wezterm_pane_rows(listed->stdout_bytes)) probe.pane_count = rows->size();
  return probe;
}

// The order of the tests matters: a timeout is reported ahead of "installed", since
// source_available can be true at the same time and would otherwise hide it.
std::string wezterm_status_message(const WezTermProbe& probe) {
  if (probe.responding) return "WezTerm is ready with " + std::to_string(probe.pane_count) + " session(s).";
  if (probe.timed_out) return "WezTerm did not respond before the safety timeout.";
  if (probe.source_available) return "WezTerm is installed, but no active WezTerm window was found.";
  return "WezTerm was not found on this computer.";
}

WezTermIntegrationStatus wezterm_integration_status(const std::function<void()>& sync,
                                                    const std::function<bool()>& read_enabled) {
  // Runs before read_enabled, so that the switch is read after any change the sync makes. Both
  // functions may be empty; without read_enabled the integration counts as disabled.
  if (sync) sync();
  const WezTermProbe probe = probe_wezterm();
  const bool enabled = read_enabled && read_enabled();
  MK_INFO(kTarget, "WezTerm integration status checked", log::boolean("enabled", enabled),
          log::boolean("source_available", probe.source_available), log::boolean("responding", probe.responding),
          log::number("pane_count", probe.pane_count), log::boolean("timed_out", probe.timed_out));
  return {enabled,         probe.source_available, probe.responding, probe.pane_count,
          probe.timed_out, wezterm_status_message(probe)};
}

// Found by nlohmann::json through argument-dependent lookup, so its name, signature and namespace
// must stay as they are.
void to_json(Json& out, const WezTermIntegrationStatus& status) {
  namespace key = record_keys::wezterm_integration_status;
  out = Json{{key::enabled, status.enabled},        {key::sourceAvailable, status.source_available},
             {key::responding, status.responding},  {key::paneCount, status.pane_count},
             {key::timedOut, status.timed_out},     {key::message, status.message}};
}

void log_wezterm_startup_status(bool enabled) {
  // Returns before the probe, so a disabled integration starts no wezterm process at startup.
  if (!enabled) {
    MK_INFO(kTarget, "WezTerm integration disabled at startup");
    return;
  }
  const WezTermProbe probe = probe_wezterm();
  MK_INFO(kTarget, "WezTerm integration startup status", log::boolean("source_available", probe.source_available),
          log::boolean("responding", probe.responding), log::number("pane_count", probe.pane_count),
          log::boolean("timed_out", probe.timed_out));
}

namespace {

// Activates the pane's tab (when the pane list names it) and then the pane; false, after saying
// so, while the command line is switched off.
bool activate_wezterm_pane(std::string_view pane_id, const std::optional<std::string>& socket, bool cli_on) {
  if (!cli_on) {
    emit_with_socket(log::Level::Info, "wezterm cli focus disabled; falling back to window-level focus",
                     {log::text("pane_id", pane_id)}, socket);
    return false;
  }
  if (!is_numeric_pane_id(pane_id)) {
    MK_WARN(kTarget, "wezterm pane_id is not numeric; skipping", log::text("pane_id", pane_id));
    return false;
  }
  std::optional<std::string> tab_id;
  // The list serves only to find the tab. When it fails, or the pane has no row with a tab id, the
  // pane is still activated on its own.
  if (auto rows = wezterm_list_panes(socket, "preparing focus")) {
    for (const auto& row : *rows) {
      if (row.pane_id == pane_id && row.tab_id) {
        tab_id = row.tab_id;
        break;
      }
    }
  } else {
    emit_with_socket(log::Level::Warn, "wezterm cli list failed before focus; falling back to pane activation only",
                     {log::text("pane_id", pane_id), log::display("error", rows.error())}, socket);
  }

  struct Step {
    WezTermArgs args;
    std::string_view what;  // "activate-tab" or "activate-pane"
  };
  // Tab first, then pane. The first step that fails ends the plan with false, which sends focus()
  // on to the window, even if the tab was already switched.
  std::vector<Step> plan;
  if (tab_id) plan.push_back({{"cli", "activate-tab", "--tab-id", *tab_id}, "activate-tab"});
  plan.push_back({{"cli", "activate-pane", "--pane-id", pane_id}, "activate-pane"});
  for (const Step& step : plan) {
    std::vector<log::Field> fields{log::text("pane_id", pane_id)};
    // The dereference holds because the activate-tab step is planned only when tab_id was found.
    if (step.what == "activate-tab") fields.push_back(log::text("tab_id", *tab_id));
    const std::string prefix = "wezterm cli " + std::string(step.what);
    auto ran = run_wezterm_cli(step.args, socket);
    if (!ran) {
      fields.push_back(log::display("error", failure_text(ran.error())));
      emit_with_socket(log::Level::Warn, prefix + " failed", std::move(fields), socket);
      return false;
    }
    if (*ran != 0) {
      fields.push_back(log::number("exit_code", *ran));
      emit_with_socket(log::Level::Warn, prefix + " non-zero exit", std::move(fields), socket);
      return false;
    }
    emit_with_socket(log::Level::Info, prefix + " succeeded", std::move(fields), socket);
  }
  return true;
}

// Stores the pane and socket only when the pane is confirmed and the session still has host kind
// WezTerm, the same host pid and the same pid chain; true when it stored them.
bool apply_recovered_wezterm_pane(TerminalIdentity& identity, std::optional<Pid> host_pid,
                                  std::span<const Pid> pid_chain, const WezTermPaneGuess& guess) {
  // The command line calls take time, and the session may have moved to another host meanwhile; a
  // pane found for the old processes must not be attached to the new ones.
  if (!guess.confirmed || identity.host_kind != TerminalHostKind::WezTerm || identity.host_pid != host_pid ||
      !std::ranges::equal(identity.pid_chain, pid_chain))
    return false;
  identity.wezterm_pane = guess.pane_id;
  identity.wezterm_socket = guess.socket;
  return true;
}

class WezTermRoute final : public TerminalRoute {
 public:
  // Keeps its own copies of the place and services and takes ownership of the window route.
  WezTermRoute(SessionPlace place, const RouteServices& services, std::unique_ptr<TerminalRoute> window)
      : place_(std::move(place)), services_(services), window_(std::move(window)) {}
  std::string_view name() const override { return "wezterm"; }

  // The recorded pane, else one inferred (a pane the agent's own processes name is stored on the
  // session; a guess is used for this focus only), its tab and the pane activated, then WezTerm's
  // window raised: WezTerm serves all its windows from one process, so the session's window is
  // found on evidence. Without a pane, or when WezTerm does not activate it, the session's window.
  RouteOutcome focus() override {
    // Read once per action, so a switch flipped halfway cannot mix two settings within one focus.
    const WezTermSwitches on = switches();
    const TerminalIdentity& id = place_.identity;
    if (!on.support) {
      MK_INFO(kTarget, "WezTerm support disabled; refusing focus", log::text("session_id", place_.session_id));
      return std::unexpected(std::string("WezTerm support is disabled"));
    }
    // Working copies: a guessed pane fills these and leaves the recorded identity in place_
    // untouched.
    std::optional<std::string> pane = id.wezterm_pane;
    std::optional<std::string> socket = id.wezterm_socket;
    // Inference lists panes through the command line, so it is skipped while that is switched off.
    if (!pane && on.cli) {
      if (auto guess = infer_wezterm_pane(id.pid_chain, id.host_pid)) {
        if (guess->confirmed) {
          MK_INFO(kTarget, "recovered missing WezTerm pane during focus", log::text("session_id", place_.session_id),
                  log::text("pane", guess->pane_id), log::text("socket", guess->socket.value_or("")));
          keep(*guess);
        } else {
          // Focusing a wrong pane costs a glance; storing it would let a dismiss kill someone else's pane.
          MK_INFO(kTarget, "guessed WezTerm pane used for focus only; not stored",
                  log::text("session_id", place_.session_id), log::text("pane", guess->pane_id),
                  log::text("socket", guess->socket.value_or("")));
        }
        pane = guess->pane_id;
        // A socket already recorded for the session wins over the one derived from the host pid.
        if (!socket) socket = guess->socket;
      }
    }
    if (pane) {
      if (activate_wezterm_pane(*pane, socket, on.cli)) {
        // Without a host pid no window is looked for; the activated pane is all this focus does,
        // and pid 0 stands for the unknown host.
        if (!id.host_pid) return seen(0);
        const Pid host = *id.host_pid;
        auto focused = focus_session_window(place_, services_.timings);
        if (!focused) {
          MK_WARN(kTarget, "WezTerm pane activated but host window foreground failed",
                  log::text("session_id", place_.session_id), log::number("host_pid", host), log::text("pane", *pane),
                  log::display("error", focused.error()));
          // The window-level focus below would make the same call again, so the failure is
          // returned at once, saying that the pane itself was selected.
          return std::unexpected("the WezTerm pane was selected, but its window did not come to the front: " +
                                 focused.error());
        }
        MK_INFO(kTarget, "WezTerm pane activated and host window foregrounded",
                log::text("session_id", place_.session_id), log::number("host_pid", host), log::text("pane", *pane));
        return seen(host);
      }
      MK_INFO(kTarget, "wezterm cli failed; falling through to window-level focus", log::text("pane", *pane));
    }
    // No host process is known, so the generic window route takes over.
    if (!id.host_pid) return window_->focus();
    auto focused = focus_session_window(place_, services_.timings);
    if (!focused) return std::unexpected(focused.error());
    return seen(focused->pid);
  }

  // Hands the text to the window route and runs no wezterm command; neither the recorded pane nor
  // the switches are consulted here.
  RouteOutcome type(std::string_view text) override { return window_->type(text); }

  // The recorded pane is killed only once WezTerm says, just before, that it still drives the
  // session's own terminal; where that cannot be told, the session's tab is ended instead (its
  // processes, held as they are checked), and a pane that drives another terminal is left alone.
  RouteOutcome close() override {
    const WezTermSwitches on = switches();
    const TerminalIdentity& id = place_.identity;
    if (!on.support) return std::unexpected(std::string("WezTerm support is disabled; skipping close"));
    if (id.wezterm_pane && on.cli) {
      const std::string& pane = *id.wezterm_pane;
      const auto own = session_terminal_device(place_);
      // When the session's own terminal is unknown, WezTerm is not asked at all: there would be
      // nothing to compare its answer with. The placeholder error then leads to the "cannot tell"
      // branch.
      auto driven = own ? wezterm_pane_terminal(pane, id.wezterm_socket)
                        : std::unexpected(std::string("the session's terminal device is not known"));
      if (driven && *driven == *own) {
        auto closed = close_wezterm_pane(pane, id.wezterm_socket);
        if (!closed) return std::unexpected(terminal_error_message(closed.error()));
        return RouteDone{*closed, std::nullopt, std::nullopt};
      }
      // A definite mismatch, for instance the pane on /dev/pts/5 and the session on /dev/pts/3:
      // the recorded id now belongs to other work, so neither the pane nor the tab is touched.
      if (driven) {
        MK_WARN(kTarget, "WezTerm pane runs none of the session's processes", log::text("pane_id", pane),
                log::text("pane_terminal", *driven), log::text("session_terminal", *own));
        return std::unexpected("WezTerm pane " + pane + " runs something else now; nothing was closed");
      }
      MK_INFO(kTarget, "cannot tell whether the WezTerm pane still runs the session", log::text("pane_id", pane),
              log::display("error", driven.error()));
      // Ending the tab depends on its leader process and not on the pane id, so it remains
      // possible when the pane cannot be verified.
      if (place_.tab_leader) return close_by_ending_tab(place_, services_.timings);
      return std::unexpected("cannot tell whether WezTerm pane " + pane + " still runs the session (" + driven.error() +
                             "); nothing was closed");
    }
    if (id.wezterm_pane) {
      // The command line is switched off: the pane is not closed, and the refusal says so.
      emit_with_socket(log::Level::Info, "wezterm cli close disabled; refusing pane close",
                       {log::text("pane_id", *id.wezterm_pane)}, id.wezterm_socket);
      return std::unexpected(
          terminal_error_message(TerminalError::win32("wezterm cli close disabled; refusing pane close")));
    }
    // No pane was recorded. A pane is not inferred here as it is for focus, since a wrong guess
    // would end someone else's work; without a tab leader the close is refused.
    if (place_.tab_leader) return close_by_ending_tab(place_, services_.timings);
    return std::unexpected(std::string("wezterm session has no captured pane id; refusing to close whole window"));
  }
  bool types_into_active_window() const override { return true; }

 private:
  // With no provider the defaults of WezTermSwitches apply.
  WezTermSwitches switches() const { return services_.wezterm ? services_.wezterm() : WezTermSwitches{}; }

  // Stores a confirmed pane on the session while it still is the session this focus started from.
  void keep(const WezTermPaneGuess& guess) const {
    // Storing is optional: without an update function the recovered pane still serves the current
    // focus.
    if (!services_.update_identity) return;
    // The comparison runs on the stored identity handed to the callback, not on this route's older
    // copy. The lambda captures the guess by reference, so it must not be kept after the call
    // returns.
    services_.update_identity(place_.session_id, [&](TerminalIdentity& stored) {
      return apply_recovered_wezterm_pane(stored, place_.identity.host_pid, place_.identity.pid_chain, guess);
    });
  }

  // What the pane's activation reached: the active window, when it is the session's.
  RouteOutcome seen(Pid pid) const {
    const FocusedTerminal active = focused_by_active_window(place_, pid);
    return RouteDone{active.pid, active.window, std::nullopt};
  }

  SessionPlace place_;
  RouteServices services_;
  std::unique_ptr<TerminalRoute> window_;
};

}  // namespace

// window_route must not be null: focus() and type() call it without a check.
std::unique_ptr<TerminalRoute> make_wezterm_route(const SessionPlace& place, const RouteServices& services,
                                                  std::unique_ptr<TerminalRoute> window_route) {
  return std::make_unique<WezTermRoute>(place, services, std::move(window_route));
}

}  // namespace mewlark::terminal
