// Process chains and the terminal or IDE that hosts them, read through the platform's process
// table.

#include "mewlark/terminal/host.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "mewlark/base/env.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"

namespace mewlark::terminal {

namespace {

constexpr std::string_view kConsoleShells[] = {"cmd.exe", "pwsh.exe", "powershell.exe", "conhost.exe",
                                               "openconsole.exe"};

using EntryMap = std::unordered_map<Pid, platform::ProcessEntry>;

// Only the pids asked about are read: a whole-table snapshot reads every process's /proc entry,
// far more than a chain of a few ancestors needs, and stamping runs for every hook event.
EntryMap entries_of(std::span<const Pid> pids) {
  EntryMap map;
  for (Pid pid : pids)
    if (!map.contains(pid))
      if (auto e = platform::process_table().entry(pid)) map.emplace(pid, std::move(*e));
  return map;
}

// The Windows-shaped name of a pid that was read; nullopt when the pid is gone.
std::optional<std::string> name_in(const EntryMap& map, Pid pid) {
  auto it = map.find(pid);
  if (it == map.end()) return std::nullopt;
  return platform::windows_exe_name_of(platform::process_table(), it->second);
}

// True for an empty text or one holding any Unicode white space.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view tail = text.substr(i);
    if (trim_start_ws(tail).size() != tail.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<ProcessTimes> process_times(Pid pid) {
  auto& table = platform::process_table();
  auto created = table.start_time_ms(pid);
  if (!created || *created < 0) return std::nullopt;  // before 1970: no usable creation time
  auto cpu = table.cpu_time_ms(pid);
  if (!cpu) return std::nullopt;
  return ProcessTimes{static_cast<uint64_t>(*created), *cpu};
}

PidChain ancestor_pid_chain(Pid pid) {
  PidChain chain{pid};
  std::set<Pid> seen{pid};
  Pid current = pid;
  for (size_t step = 0; step < kMaxChainAncestors; ++step) {
    auto entry = platform::process_table().entry(current);
    if (!entry || entry->parent_pid == 0 || seen.contains(entry->parent_pid)) break;
    current = entry->parent_pid;
    chain.push_back(current);
    seen.insert(current);
  }
  return chain;
}

std::vector<std::string> exe_names_of_pids(std::span<const Pid> pids) {
  std::vector<std::string> names;
  if (pids.empty()) return names;
  const EntryMap map = entries_of(pids);
  for (Pid pid : pids)
    if (auto name = name_in(map, pid)) names.push_back(std::move(*name));
  return names;
}

bool chain_has_exe(std::span<const Pid> chain, std::span<const std::string_view> names) {
  if (chain.size() < 2) return false;
  std::vector<std::string> wanted;
  for (auto name : names) wanted.push_back(to_lower(name));
  for (const auto& name : exe_names_of_pids(chain.subspan(1)))
    if (std::find(wanted.begin(), wanted.end(), to_lower(name)) != wanted.end()) return true;
  return false;
}

std::optional<TerminalHostKind> classify_host_exe(std::string_view lower_exe_name) {
  for (const auto& program : platform::kHostPrograms)
    if (program.exe == lower_exe_name) return program.kind;
  return std::nullopt;
}

namespace {

// The detection itself, over the lower-cased names of the chain's pids (nullopt: not running).
HostDetection host_from_names(std::span<const Pid> chain, const std::vector<std::optional<std::string>>& names) {
  auto kind_at = [&](size_t i) -> std::optional<TerminalHostKind> {
    return names[i] ? classify_host_exe(*names[i]) : std::nullopt;
  };

  for (size_t i = 0; i < chain.size(); ++i) {
    auto kind = kind_at(i);
    if (!kind) continue;
    Pid host = chain[i];
    if (*kind == TerminalHostKind::VsCode || *kind == TerminalHostKind::Cursor) {
      // IDE process trees nest several processes of the same program: the outermost one owns
      // the window. Pids that are gone do not end the run.
      for (size_t j = i + 1; j < chain.size(); ++j) {
        if (!names[j]) continue;
        if (kind_at(j) != kind) break;
        host = chain[j];
      }
    }
    return {*kind, host};
  }

  // A terminal emulator window (named as the console host) hosts everything below it: the one
  // nearest the agent wins over shells and terminals further out, which belong to whatever
  // started the terminal.
  for (size_t i = 0; i < chain.size(); ++i)
    if (names[i] == "conhost.exe") return {TerminalHostKind::Console, chain[i]};
  for (size_t i = chain.size(); i-- > 0;) {
    if (!names[i]) continue;
    if (std::find(std::begin(kConsoleShells), std::end(kConsoleShells), *names[i]) !=
        std::end(kConsoleShells))
      return {TerminalHostKind::Console, chain[i]};
  }
  return {};
}

std::optional<std::string> lower_name_of(const platform::ProcessTable& table, Pid pid) {
  auto entry = table.entry(pid);
  if (!entry) return std::nullopt;
  return to_lower(platform::windows_exe_name_of(table, *entry));
}

// What each pid seen in a chain runs, kept while that very process lives. Chains of one terminal
// share every pid but the relay's own, so most of a chain is answered without reading /proc.
class ChainNames {
 public:
  // The lower-cased name of each pid of the chain (nullopt: not running).
  std::vector<std::optional<std::string>> names_of(const platform::ProcessTable& table, std::span<const Pid> chain) {
    std::vector<std::optional<std::string>> names(chain.size());
    std::vector<bool> known(chain.size(), false);
    {
      std::lock_guard lock(mutex_);
      std::vector<const platform::ProcessWatch*> watches;
      std::vector<size_t> at;
      for (size_t i = 0; i < chain.size(); ++i) {
        auto it = known_.find(chain[i]);
        if (it == known_.end() || it->second.table != &table) continue;
        watches.push_back(it->second.watch.get());
        at.push_back(i);
      }
      // All kept processes of the chain are looked at in one go; only when one has ended are
      // they looked at one by one, to drop that one.
      const bool some_ended = platform::any_ended(watches);
      for (size_t k = 0; k < at.size(); ++k) {
        auto it = known_.find(chain[at[k]]);
        if (some_ended && it->second.watch->ended()) {
          known_.erase(it);
          continue;
        }
        names[at[k]] = it->second.name;
        known[at[k]] = true;
      }
    }
    for (size_t i = 0; i < chain.size(); ++i)
      if (!known[i]) names[i] = read(table, chain[i]);
    return names;
  }

 private:
  // Each watch holds a descriptor: relays come and go, so ended ones are dropped at the cap.
  static constexpr size_t kMaxKnown = 64;
  struct Known {
    const platform::ProcessTable* table;
    std::shared_ptr<platform::ProcessWatch> watch;
    std::string name;
  };

  std::optional<std::string> read(const platform::ProcessTable& table, Pid pid) {
    // Taken before the read: when the process is still the watched one after it, the name read
    // is that process's, even if the pid is reused right after.
    auto watch = table.watch(pid);
    auto name = lower_name_of(table, pid);
    if (!watch || !name || watch->ended()) return name;
    std::lock_guard lock(mutex_);
    if (known_.size() >= kMaxKnown)
      std::erase_if(known_, [](const auto& item) { return item.second.watch->ended(); });
    if (known_.size() < kMaxKnown) known_.insert_or_assign(pid, Known{&table, std::move(watch), *name});
    return name;
  }

  std::mutex mutex_;
  std::unordered_map<Pid, Known> known_;
};

}  // namespace

HostDetection detect_terminal_host(std::span<const Pid> chain) {
  if (chain.empty()) return {};
  const EntryMap map = entries_of(chain);
  if (map.empty()) return {};
  // Only the chain's own names are needed (reading a name may read a command line).
  std::vector<std::optional<std::string>> names;
  names.reserve(chain.size());
  for (Pid pid : chain) {
    auto name = name_in(map, pid);
    names.push_back(name ? std::optional(to_lower(*name)) : std::nullopt);
  }
  return host_from_names(chain, names);
}

HostDetection detect_terminal_host_cached(std::span<const Pid> chain) {
  if (chain.empty()) return {};
  static ChainNames* const known = new ChainNames;  // used by the pipe's loop until exit
  const auto& table = platform::process_table();
  return host_from_names(chain, known->names_of(table, chain));
}

bool is_shell_or_console_host_exe(std::string_view exe_name) {
  return exe_name == "cmd.exe" || exe_name == "pwsh.exe" || exe_name == "powershell.exe" ||
         exe_name == "conhost.exe" || exe_name == "openconsole.exe" || exe_name == "wezterm.exe" ||
         exe_name == "wezterm-gui.exe";
}

namespace {

std::vector<std::string> split_pieces(std::string_view text, bool keep_empty) {
  std::vector<std::string> tokens;
  std::string_view rest = trim_ws(text);
  while (!rest.empty()) {
    // The piece runs to the next white space character.
    size_t end = 0;
    while (end < rest.size()) {
      std::string_view tail = rest.substr(end);
      if (trim_start_ws(tail).size() != tail.size()) break;
      ++end;
    }
    std::string_view piece = rest.substr(0, end);
    while (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.remove_suffix(1);
    if (keep_empty || !piece.empty()) tokens.emplace_back(piece);
    rest = trim_start_ws(rest.substr(end));
  }
  return tokens;
}

}  // namespace

std::vector<std::string> command_line_tokens(std::string_view command_line) {
  return split_pieces(command_line, false);
}

std::vector<std::string> command_line_tokens_keep_empty(std::string_view command_line) {
  return split_pieces(command_line, true);
}

std::optional<std::string> read_process_command_line(Pid pid) {
  auto args = platform::process_table().command_line(pid);
  if (!args || args->empty()) return std::nullopt;
  std::string line;
  for (const auto& arg : *args) {
    if (!line.empty()) line.push_back(' ');
    if (needs_quotes(arg)) {
      line += '"' + arg + '"';
    } else {
      line += arg;
    }
  }
  return to_valid_utf8(line);
}

std::optional<std::string> read_process_env_var(Pid pid, std::string_view name) {
  return platform::process_table().environment_variable(pid, std::string(name));
}

std::optional<WindowHandle> console_window_of_pid(Pid pid, std::span<const Pid> chain) {
  auto value = read_process_env_var(pid, "WINDOWID");
  if (!value) return std::nullopt;
  std::string_view text = trim_ws(*value);
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  WindowHandle window = std::stoll(std::string(text));
  if (window == 0) return std::nullopt;
  auto theirs = read_process_env_var(pid, "DISPLAY");
  auto ours = env_nonempty("DISPLAY");
  if (theirs && ours && !same_x_display(*theirs, *ours)) return std::nullopt;
  auto& ws = platform::windows();
  auto top = ws.top_level_window_of(window);
  if (!top) return std::nullopt;
  PidChain own;
  if (chain.empty()) {
    own = ancestor_pid_chain(pid);
    chain = own;
  }
  auto owner = ws.window_process_id(*top);
  if (!owner || std::find(chain.begin(), chain.end(), *owner) == chain.end()) return std::nullopt;
  return top;
}

bool is_app_executable() {
  auto path = platform::process_table().own_executable_path();
  if (!path || !is_valid_utf8(*path)) return false;
  return iequals_ascii(std::filesystem::path(*path).stem().string(), "mewlark-app");
}

namespace {

struct DisplayName {
  std::string host;
  std::string number;
};

std::optional<DisplayName> parse_display(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DisplayName out;
  out.host = std::string(name.substr(0, colon));
  if (out.host == "unix") out.host.clear();
  std::string_view rest = name.substr(colon + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  out.number = std::string(rest);
  return out;
}

}  // namespace

bool same_x_display(std::string_view a, std::string_view b) {
  auto x = parse_display(a);
  auto y = parse_display(b);
  if (!x || !y) return a == b;
  return x->host == y->host && x->number == y->number;
}

}  // namespace mewlark::terminal
