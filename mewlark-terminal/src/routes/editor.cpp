// The editor route: a session whose terminal runs inside VS Code, Cursor or a JetBrains IDE. Its
// program's primitives are the IDE bridge protocol (request and result documents, the focus URI)
// and the hand-off to the bridge extension; the editor's own tab elements come next, then the
// window steps of the window route.

#include "mewlark/terminal/ide_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/platform/windows.h"
#include "mewlark/terminal/tab_elements.h"
#include "routes/routes.h"
#include "routes/window.h"

namespace mewlark::terminal {

namespace {

// Shows a session's terminal inside an editor, guards typing into it and closes its tab. Focusing
// asks the bridge extension through a request file and, for VS Code only, then through a URI; both
// answers come back in one result document tied to the attempt by a nonce. When the bridge gives
// no success, the recorded tab elements and then the plain window steps are tried. The route
// remembers whether the bridge succeeded, and the check before a key depends on that, so focusing
// has to come before typing.
constexpr const char* kTarget = "mewlark_terminal";

// Gives "[12,34]" for the pids 12 and 34, and "[]" for none; used for log fields.
std::string pid_list_text(std::span<const Pid> pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
  return out + "]";
}

// Writes the whole text to the file, creating or truncating it. Error: the system's text.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0600 keeps a newly created file to its owner, but does not change the mode of one that
  // already exists. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from where the last one stopped.
  // An interrupted write is repeated and not treated as a failure.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// A folder that already exists is not an error, so callers can run this before each use.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

// For cleanup only: a missing file or a failed removal is ignored, so that it cannot change the
// caller's outcome.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// A JSON number that is an integer from 0 to 4294967295.
std::optional<uint32_t> as_u32(const Json& value) {
  // The JSON parser stores non-negative integers as unsigned, so -1 and 5.0 both end as nullopt.
  // The range is checked on 64 bits before narrowing; otherwise 4294967296 would turn into 0.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path bridge_base_dir() { return app_data_dir(); }

// Each host kind has its own folder here, so a request for one editor does not land among those of
// another.
std::filesystem::path ide_bridge_dir(TerminalHostKind host) {
  return bridge_base_dir() / "ide-bridge" / std::string(host_kind_key(host));
}

// Result documents of both editors share this folder; the nonce in the file name keeps them apart.
std::filesystem::path focus_result_dir() { return bridge_base_dir() / "vscode-bridge"; }

// Keeps letters, digits and the four marks that a URI may carry unescaped, and writes each other
// byte as % and two hex digits: a comma (0x2C) becomes %2C. Text in UTF-8 is encoded byte by byte.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned because a negative char would index outside kHex after the
  // shift.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The pids are joined first and then encoded as one value, so 12 and 34 appear as pids=12%2C34.
// The scheme is put in as given and has to be a valid one already.
std::string bridge_focus_uri(std::string_view scheme, std::string_view nonce, std::span<const Pid> pids,
                             const std::filesystem::path& result_path) {
  std::string joined;
  for (size_t i = 0; i < pids.size(); ++i) joined += (i ? "," : "") + std::to_string(pids[i]);
  return std::string(scheme) + "://mewlark.vscode-bridge/focus-terminal?nonce=" + percent_encode(nonce) +
         "&pids=" + percent_encode(joined) + "&result=" + percent_encode(result_path.string());
}

// Builds the document that asks the extension for a focus. It names the nonce the answer has to
// repeat and the path where that answer is expected.
std::string bridge_request_json(TerminalHostKind host, std::string_view nonce, std::span<const Pid> pids,
                                const std::filesystem::path& result_path, int64_t created_at_ms) {
  Json doc = Json::object();
  // A clock set before 1970 gives a negative time, which is written as 0.
  doc["createdAt"] = created_at_ms < 0 ? 0 : created_at_ms;
  doc["hostKind"] = std::string(host_kind_key(host));
  doc["nonce"] = std::string(nonce);
  Json chain = Json::array();
  for (Pid pid : pids) chain.push_back(pid);
  doc["pidChain"] = std::move(chain);
  doc["resultPath"] = result_path.string();
  return to_json_compact(doc);
}

// Writes under a .tmp name and then renames within the same folder. The rename is atomic, so
// whoever looks for .json files finds a complete request or none.
std::expected<std::filesystem::path, std::string> write_bridge_request(TerminalHostKind host, std::string_view nonce,
                                                                       std::span<const Pid> pids,
                                                                       const std::filesystem::path& result_path) {
  const auto folder = ide_bridge_dir(host) / "requests";
  if (auto made = create_dirs(folder); !made) return std::unexpected(made.error());
  const auto tmp = folder / ("focus-" + std::string(nonce) + ".tmp");
  const auto final_path = folder / ("focus-" + std::string(nonce) + ".json");
  auto body = bridge_request_json(host, nonce, pids, result_path, now_unix_ms());
  if (auto written = write_whole(tmp, body); !written) return std::unexpected(written.error());
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // The cleanup below may change errno, so the reason for the failed rename is kept first.
    int err = errno;
    remove_quietly(tmp);
    return std::unexpected(os_error_text(err));
  }
  return final_path;
}

// Has three outcomes: an error for text that is not JSON or has a field of the wrong type, an
// empty optional for a document that is not an answer to this nonce, and otherwise the result.
// Callers treat the empty optional like a timeout.
std::expected<std::optional<VsCodeBridgeResult>, std::string> parse_bridge_result(std::string_view text,
                                                                                  std::string_view expected_nonce) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected("result document is not valid JSON");
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::optional<VsCodeBridgeResult>{};
  // The nonce is compared before the other fields are looked at, so a malformed answer to another
  // attempt is ignored and does not count as an error.
  const std::string* nonce = json_text(doc, "nonce");
  if (!nonce || *nonce != expected_nonce) return std::optional<VsCodeBridgeResult>{};

  VsCodeBridgeResult result;
  result.nonce = *nonce;
  // A missing key and an explicit null are treated alike: the field stays unset.
  auto present = [&](const char* key) -> const Json* {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* status = present("status")) {
    if (!status->is_string()) return std::unexpected("invalid type for status: " + to_json_compact(*status));
    result.status = status->get<std::string>();
  }
  if (const Json* matched = present("matchedPid")) {
    auto pid = as_u32(*matched);
    if (!pid) return std::unexpected("invalid value for matchedPid: " + to_json_compact(*matched));
    result.matched_pid = *pid;
  }
  if (const Json* name = present("terminalName")) {
    if (!name->is_string()) return std::unexpected("invalid type for terminalName: " + to_json_compact(*name));
    result.terminal_name = name->get<std::string>();
  }
  if (const Json* available = present("availablePids")) {
    if (!available->is_array())
      return std::unexpected("invalid type for availablePids: " + to_json_compact(*available));
    std::vector<uint32_t> pids;
    // One bad entry fails the whole document, so a list such as [12,-1] is an error and is not
    // shortened to [12].
    for (const Json& item : *available) {
      auto pid = as_u32(item);
      if (!pid) return std::unexpected("invalid value in availablePids: " + to_json_compact(item));
      pids.push_back(*pid);
    }
    result.available_pids = std::move(pids);
  }
  return std::optional<VsCodeBridgeResult>{std::move(result)};
}

// Polls until a file appears, for about result_attempts times result_poll_ms in all; 20 attempts
// at 100 ms would wait about two seconds. The first file found settles the call, even when its
// nonce differs, and a read error ends it without another try.
std::expected<std::optional<VsCodeBridgeResult>, std::string> read_bridge_result(const std::filesystem::path& path,
                                                                                 std::string_view expected_nonce,
                                                                                 const BridgeTimings& timings) {
  for (int attempt = 0; attempt < timings.result_attempts; ++attempt) {
    // Written by the editor's extension into our data folder; anything but a small regular file
    // there is refused at once rather than waited on.
    auto bytes = read_own_file(path, kMaxBridgeResultBytes, kTarget);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {  // not written yet
      pause_ms(timings.result_poll_ms);
      continue;
    }
    return parse_bridge_result(**bytes, expected_nonce);
  }
  return std::optional<VsCodeBridgeResult>{};
}

// Hands the URI to the desktop's handler as a single argument. Success says only that xdg-open
// exited with 0; whether the extension acted is learned from the result document.
std::expected<void, std::string> open_uri(std::string_view uri) {
  platform::ChildSpec spec;
  spec.program = "xdg-open";
  spec.args = {std::string(uri)};
  platform::ChildLimits limits;
  // The time limit keeps a hanging handler from blocking the focus action for good.
  limits.time_limit = std::chrono::milliseconds(10'000);
  auto ran = platform::child_process().run(spec, limits);
  uint32_t code = 0;
  if (!ran) {
    // A run that gives no exit code is reported as code 2, so it takes the same error path as a
    // failing exit.
    code = 2;
  } else {
    code = ran->exit_code;
  }
  if (code != 0) return std::unexpected("ShellExecuteW failed with code " + std::to_string(code));
  return {};
}

// JetBrains and ConEmu sessions also come to the editor route, but they are not bridge editors and
// go straight on to the tab elements and the window.
bool is_bridge_editor(TerminalHostKind host) {
  return host == TerminalHostKind::VsCode || host == TerminalHostKind::Cursor;
}

// USERPROFILE is preferred over HOME when both are set. With HOME=/home/u and VS Code this gives
// /home/u/.vscode/extensions.
std::optional<std::filesystem::path> ide_extensions_dir(TerminalHostKind host) {
  if (!is_bridge_editor(host)) return std::nullopt;
  auto profile = env_nonempty("USERPROFILE");
  if (!profile) profile = env_nonempty("HOME");
  if (!profile) return std::nullopt;
  return std::filesystem::path(*profile) / (host == TerminalHostKind::VsCode ? ".vscode" : ".cursor") / "extensions";
}

// Accepts the bare id or the id followed by a hyphen and a suffix, as in
// mewlark.vscode-bridge-1.2.0. The hyphen in the prefix keeps out a name such as
// mewlark.vscode-bridge2.
bool is_bridge_extension_dir(std::string_view name) {
  return name == kBridgeExtensionId || name.starts_with("mewlark.vscode-bridge-");
}

namespace {

// Looks only at folder names, so a match does not prove that the editor has loaded the extension.
// An unreadable or absent folder counts as not installed, which sends the caller to its fallback.
bool bridge_extension_present(TerminalHostKind host) {
  auto dir = ide_extensions_dir(host);
  if (!dir) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (is_bridge_extension_dir(it->path().filename().string())) return true;
  }
  return false;
}

// Keeps the first occurrence of each pid and the chain's order: 7, 0, 7, 9 becomes 7, 9. A chain
// of zeros comes out empty, which the caller has to check.
std::vector<Pid> distinct_nonzero(std::span<const Pid> chain) {
  std::vector<Pid> out;
  for (Pid pid : chain)
    if (pid != 0 && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  return out;
}

// Carries what one focus attempt logs again and again. The pids are filled in only after the early
// checks, so records before that point use just the base fields.
struct HandOff {
  TerminalHostKind host;
  Pid host_pid;
  std::vector<Pid> pids;

  std::vector<log::Field> base() const {
    return {log::text("host_kind", host_kind_key(host)), log::number("host_pid", host_pid)};
  }
  std::vector<log::Field> with(std::initializer_list<log::Field> more) const {
    auto fields = base();
    fields.insert(fields.end(), more);
    return fields;
  }
  // A match logs which terminal was found; a miss logs the pids that were asked for beside those
  // the extension offered, so that the two lists can be compared. A missing list is logged as [].
  std::vector<log::Field> result_fields(const VsCodeBridgeResult& r, bool matched) const {
    auto fields = base();
    if (matched) {
      if (r.matched_pid) fields.push_back(log::number("matched_pid", *r.matched_pid));
      fields.push_back(log::text("terminal_name", r.terminal_name.value_or("")));
    } else {
      fields.push_back(log::text("status", r.status.value_or("")));
      fields.push_back(log::display("pid_chain", pid_list_text(pids)));
      std::vector<Pid> available = r.available_pids.value_or(std::vector<uint32_t>{});
      fields.push_back(log::display("available_pids", pid_list_text(available)));
    }
    return fields;
  }
};

enum class Step { Focused, NotMatched, TryUri };

// The editor's visible, titled top-level windows.
std::vector<WindowHandle> editor_windows(Pid host_pid) {
  auto& ws = platform::windows();
  std::vector<WindowHandle> out;
  for (WindowHandle w : ws.top_level_windows()) {
    // Hidden and untitled windows are left out, because counting them would make an editor with
    // one real window seem to have several.
    if (!ws.is_window_visible(w) || ws.window_process_id(w) != host_pid) continue;
    if (auto title = ws.window_title(w); title && !title->empty()) out.push_back(w);
  }
  return out;
}

void log_at(log::Level level, const char* target, std::string_view message, const std::vector<log::Field>& fields) {
  log::emit(level, target, message, std::span<const log::Field>(fields));
}

}  // namespace

// Returns true only after the extension reported a focused terminal and the window step that
// follows succeeded; each false sends the caller on to its fallback. The cheap checks (extension,
// window, pid chain) come before any file is written. A missing host kind is taken as VS Code.
bool focus_via_ide_bridge(std::optional<TerminalHostKind> host_kind, Pid host_pid, std::span<const Pid> pid_chain,
                          std::string_view session_id, const BridgeTimings& timings) {
  HandOff h{host_kind.value_or(TerminalHostKind::VsCode), host_pid, {}};
  const bool is_cursor = h.host == TerminalHostKind::Cursor;

  // For expected misses, such as an extension that is not installed; the closure below is for
  // errors and logs a warning with their text.
  auto closing_unavailable = [&] {
    MK_INFO(kTarget, "VS Code/Cursor bridge unavailable or not matched; falling back to UIA/window focus",
            log::text("session_id", session_id), log::text("host_kind", host_kind_key(h.host)),
            log::number("host_pid", host_pid));
    return false;
  };
  auto closing_failed = [&](const TerminalError& error) {
    MK_WARN(kTarget, "VS Code/Cursor bridge failed; falling back to UIA/window focus",
            log::text("session_id", session_id), log::text("host_kind", host_kind_key(h.host)),
            log::number("host_pid", host_pid),
            log::display("error", terminal_error_message(error)));
    return false;
  };
  // A "focused" result: the result document goes, then the editor's window comes to the front
  // again: its only window, or the one the editor itself brought forward when it showed the
  // terminal. With several windows and none of them active, no window is guessed at.
  auto finish_focused = [&](const std::filesystem::path& result_path, std::optional<WindowHandle> window) {
    remove_quietly(result_path);
    if (!window) {
      auto& ws = platform::windows();
      // With several windows, the active one is accepted if the editor's process owns it, since
      // the extension has just shown the terminal there.
      auto active = ws.foreground_window();
      if (active && ws.window_process_id(*active) == host_pid) return true;
      log_at(log::Level::Warn, kTarget, "the editor showed the session's terminal in one of its windows; which one is unknown",
             h.base());
      return false;
    }
    if (auto raised = bring_hwnd_to_foreground(*window); !raised) return closing_failed(raised.error());
    return true;
  };

  if (!bridge_extension_present(h.host)) {
    log_at(log::Level::Debug, kTarget, "VS Code/Cursor bridge extension is not installed", h.base());
    return closing_unavailable();
  }
  // The editor's window that holds the session's terminal: certain only when it has one window.
  const auto windows = editor_windows(host_pid);
  if (windows.empty()) {
    log_at(log::Level::Warn, kTarget, "no visible VS Code/Cursor window owned by host pid; cannot invoke bridge",
           h.base());
    return closing_failed(TerminalError::no_visible_window(host_pid));
  }
  const std::optional<WindowHandle> window =
      windows.size() == 1 ? std::optional<WindowHandle>(windows.front()) : std::nullopt;
  h.pids = distinct_nonzero(pid_chain);
  if (h.pids.empty()) {
    log_at(log::Level::Debug, kTarget, "empty pid chain; skipping bridge", h.base());
    return closing_unavailable();
  }
  // Made of this process, the editor's process and the time in milliseconds, as in
  // 4100-5200-1700000000000. It names both files and has to come back in the answer, so leftovers
  // of earlier attempts are not taken for this one.
  const std::string nonce = std::to_string(platform::process_table().own_pid()) + "-" + std::to_string(host_pid) +
                            "-" + std::to_string(now_unix_ms());
  const auto results = focus_result_dir();
  // The folder has to exist before the request goes out, since the answer is to be written into
  // it.
  if (auto made = create_dirs(results); !made) return closing_failed(TerminalError::win32(made.error()));
  const auto result_path = results / ("focus-" + nonce + ".json");
  if (window)
    if (auto raised = bring_hwnd_to_foreground(*window); !raised) return closing_failed(raised.error());
  // Gives the editor time to settle after it was raised, before the extension is asked.
  pause_ms(timings.settle_ms);

  // The request-file attempt.
  Step step = Step::TryUri;
  // A failed write, a failed read and a timeout all leave the step at TryUri, because the
  // extension gave no usable answer. Only a clear answer without a match rules out the second
  // attempt.
  if (auto request = write_bridge_request(h.host, nonce, h.pids, result_path); !request) {
    log_at(log::Level::Warn, kTarget, "VS Code/Cursor bridge request-file handoff failed",
           h.with({log::display("error", request.error())}));
  } else {
    auto read = read_bridge_result(result_path, nonce, timings);
    if (!read) {
      log_at(log::Level::Warn, kTarget, "VS Code/Cursor bridge request-file result read failed",
             h.with({log::display("error", read.error())}));
    } else if (!*read) {
      log_at(log::Level::Debug, kTarget, "VS Code/Cursor bridge request-file timed out",
             h.with({log::display("pid_chain", pid_list_text(h.pids))}));
    } else if (!(*read)->focused()) {
      log_at(log::Level::Warn, kTarget, "VS Code/Cursor bridge request file did not match a terminal; falling back",
             h.result_fields(**read, false));
      remove_quietly(result_path);
      step = Step::NotMatched;
    } else {
      log_at(log::Level::Info, kTarget, "VS Code/Cursor bridge focused terminal through request file",
             h.result_fields(**read, true));
      return finish_focused(result_path, window);
    }
  }
  // An answer without a match is final: the URI would put the same pids to the same extension.
  // Cursor stops here too, because the URI below uses the vscode scheme.
  if (step == Step::NotMatched || is_cursor) return closing_unavailable();

  // The URI attempt (VS Code only), with the same nonce and result path.
  if (auto opened = open_uri(bridge_focus_uri("vscode", nonce, h.pids, result_path)); !opened)
    return closing_failed(TerminalError::win32(opened.error()));
  // Since the nonce and path are unchanged, a late answer to the request file is accepted here as
  // well as an answer to the URI.
  auto read = read_bridge_result(result_path, nonce, timings);
  if (!read) {
    log_at(log::Level::Warn, kTarget, "VS Code/Cursor bridge result read failed; falling back",
           h.with({log::display("error", read.error())}));
    return closing_unavailable();
  }
  if (!*read) {
    log_at(log::Level::Warn, kTarget, "VS Code/Cursor bridge timed out without a result; falling back",
           h.with({log::display("pid_chain", pid_list_text(h.pids))}));
    return closing_unavailable();
  }
  if (!(*read)->focused()) {
    log_at(log::Level::Warn, kTarget, "VS Code/Cursor bridge did not match a terminal; falling back",
           h.result_fields(**read, false));
    // The answer has been logged and is of no further use, so its file does not stay behind.
    remove_quietly(result_path);
    return closing_unavailable();
  }
  log_at(log::Level::Info, kTarget, "VS Code/Cursor bridge focused terminal", h.result_fields(**read, true));
  return finish_focused(result_path, window);
}

namespace {

// Terminals inside an editor: the bridge extension (or the editor's tab elements) shows the
// session's terminal tab, then its window comes forward; closing ends the tab's shell, never the
// editor's window.
//
// An editor's window tells nothing of which of its parts has the keyboard focus. A key is sent
// only after the bridge extension reported that it focused the terminal of a process of the
// session, and only while the editor's one window is the active window: with several windows the
// terminal may be in another one. Without the bridge nothing is typed.
class EditorRoute final : public SessionWindowRoute {
 public:
  EditorRoute(SessionPlace place, const RouteServices& services)
      : SessionWindowRoute(std::move(place), services.timings), services_(services) {}
  std::string_view name() const override { return "editor"; }

  // Ending the tab needs both a live host and a known tab leader. Without them the only thing left
  // to close would be the editor's window, with other work in it, so the call is refused.
  RouteOutcome close() override {
    if (place_.host && place_.tab_leader) return close_by_ending_tab(place_, timings_);
    const auto kind = host_kind_key(place_.identity.host_kind);
    return std::unexpected(std::string(kind.value_or("the editor")) +
                           " is an embedded/multi-workspace host; refusing to close the whole app window");
  }

 private:
  // Tries the bridge, then the tab elements, then the plain window, from the most exact to the
  // least. Only the first sets bridge_focused_, so after the other two the window may be in front
  // but typing is still refused.
  FocusResult focus_window() override {
    const TerminalIdentity& id = place_.identity;
    const TerminalHostKind kind = id.host_kind.value_or(TerminalHostKind::VsCode);
    // The recorded host pid goes before the one found among the processes; 0 means that neither is
    // known, and then only the general window steps are possible.
    const Pid host = id.host_pid.value_or(place_.host.value_or(0));
    if (host == 0) return SessionWindowRoute::focus_window();
    const bool vscode_family = is_bridge_editor(kind);
    bool bridge_on = false;
    if (vscode_family && !id.pid_chain.empty()) {
      const char* setting = kind == TerminalHostKind::Cursor ? "integrations.cursor_bridge_enabled"
                                                             : "integrations.vscode_bridge_enabled";
      // The bridge is on unless a setting turns it off; without a settings service it is on too.
      bridge_on = services_.setting ? services_.setting(setting, true) : true;
    }
    // Assigned anew on each call that knows the host, so a success from an earlier focus does not
    // carry over when the bridge is now off or fails.
    bridge_focused_ = bridge_on && focus_via_ide_bridge(kind, host, id.pid_chain, place_.session_id, timings_.bridge);
    if (bridge_focused_) return focused_by_active_window(place_, host);
    // At least one recorded tab detail is needed, otherwise there is nothing to find the tab by.
    if (id.tab_automation_id || id.tab_name || id.tab_index) {
      if (auto switched = switch_ide_terminal_tab(host, id.tab_automation_id, id.tab_name, id.tab_index))
        return focused_by_active_window(place_, *switched);
    }
    if (vscode_family && !bridge_on && !id.pid_chain.empty())
      MK_INFO(kTarget, "VS Code/Cursor bridge disabled by setting; falling back to UIA/window focus",
              log::text("session_id", place_.session_id), log::text("host_kind", host_kind_key(kind)),
              log::number("host_pid", host));
    auto focused = SessionWindowRoute::focus_window();
    if (focused)
      MK_INFO(kTarget, "focused VS Code/Cursor terminal window", log::text("session_id", place_.session_id),
              log::number("host_pid", host), log::number("hwnd_int", focused->window.value_or(0)));
    return focused;
  }

  // Returns the reason for not typing, or nullopt when the key may be sent. It relies on the focus
  // step just before it and asks the window list again, since windows may have opened or changed
  // since then.
  std::optional<std::string> refusal_before_key(const FocusedTerminal& focused) override {
    const std::string editor = host_name_for_user(place_);
    if (!bridge_focused_)
      return editor + " does not show which of its parts has the keyboard focus, and its bridge extension did not "
                      "focus the session's terminal; nothing was typed";
    auto& ws = platform::windows();
    const Pid host = place_.identity.host_pid.value_or(place_.host.value_or(0));
    size_t windows = 0;
    // Untitled windows count here, unlike in editor_windows, so this check is the stricter one: a
    // titled and an untitled visible window make two, and nothing is typed even though the bridge
    // saw a single window.
    for (WindowHandle w : ws.top_level_windows())
      if (ws.is_window_visible(w) && ws.window_process_id(w) == host) ++windows;
    if (windows != 1)
      return editor + " shows " + std::to_string(windows) +
             " windows, and which of them holds the session's terminal cannot be told; nothing was typed";
    // The active window has to be the very one that was focused and still belong to the editor's
    // process; the second test also catches a handle that now names another program's window.
    if (ws.foreground_window() != focused.window || ws.window_process_id(*focused.window) != host)
      return std::string("the editor's window is not the active window; nothing was typed");
    return std::nullopt;
  }

  // Held by value, so the route does not depend on how long the caller keeps its own object.
  RouteServices services_;
  bool bridge_focused_ = false;  // the bridge extension focused the session's terminal in this action
};

}  // namespace

// The place is copied into the route, so later changes to the caller's object do not reach it.
std::unique_ptr<TerminalRoute> make_editor_route(const SessionPlace& place, const RouteServices& services) {
  return std::make_unique<EditorRoute>(place, services);
}

}  // namespace mewlark::terminal
