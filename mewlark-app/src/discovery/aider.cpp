#include "mewlark/app/discovery/aider.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "mewlark/app/discovery/detected_terminal.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/base/time.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/identity.h"

namespace mewlark::discovery {

namespace {

using terminal::TerminalHostKind;

constexpr int64_t kEarlierRunMs = 120'000;

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos` (an invalid byte counts as one non-space character).
char32_t next_code_point(std::string_view text, size_t& pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (pos + length > text.size()) length = 1;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += length;
  return value;
}

// How much of a history file a pass reads: its end, where the latest prompt and reply are.
constexpr size_t kHistoryWindowBytes = 2 * 1024 * 1024;

// The end of a history file in the profile folder: a regular file only (never a link, a FIFO or a
// device), at most the window, less any line that is not UTF-8.
std::optional<std::string> read_profile_text(std::string_view name) {
  const std::filesystem::path profile = user_profile_dir();
  if (profile.empty()) return std::nullopt;
  auto text = read_regular_tail_lines(profile / std::string(name), kHistoryWindowBytes);
  if (!text) return std::nullopt;
  return without_invalid_utf8_lines(*text);
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    const size_t start = pos;
    if (is_white_space(next_code_point(text, pos))) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

namespace {

// Accepts or rejects one input-history entry (lines emptied either way).
void close_aider_input_entry(int64_t created_ms, std::optional<AiderPromptEntry>& latest,
                             std::optional<int64_t> header_time, std::vector<std::string>& lines) {
  const std::string joined = fmt::format("{}", fmt::join(lines, "\n"));
  lines.clear();
  const std::string text(trim_ws(joined));
  if (text.empty() || text.starts_with('/')) return;
  static constexpr std::string_view kAnswers[] = {"y", "n", "d", "q", "no", "yes", "quit", "exit"};
  const std::string lower = ascii_lower(text);
  if (std::find(std::begin(kAnswers), std::end(kAnswers), lower) != std::end(kAnswers)) return;
  if (header_time && *header_time != 0 && created_ms != 0 && *header_time + kEarlierRunMs < created_ms) return;
  latest = AiderPromptEntry{header_time.value_or(0), text};
}

}  // namespace

std::optional<AiderPromptEntry> latest_aider_prompt_in(std::string_view history, int64_t created_ms) {
  std::optional<AiderPromptEntry> latest;
  std::optional<int64_t> header_time;
  std::vector<std::string> lines;
  for (std::string_view line : lines_of(history, LineEnds::TrailingCr)) {
    const std::string_view t = trim_ws(line);
    if (t.size() >= 2 && t.starts_with("# ")) {
      if (auto instant = parse_local_date_time_ms(trim_ws(t.substr(2)))) {
        close_aider_input_entry(created_ms, latest, header_time, lines);
        header_time = *instant;
        continue;
      }
    }
    if (line.starts_with('+')) lines.emplace_back(line.substr(1));
  }
  close_aider_input_entry(created_ms, latest, header_time, lines);
  return latest;
}

namespace {

// Closes the exchange under the current heading: its body without quoted lines outside code.
void close_aider_chat_exchange(std::optional<std::string>& heading, std::vector<std::string>& lines,
                               std::vector<AiderChatExchange>& exchanges) {
  std::optional<std::string> taken = std::exchange(heading, std::nullopt);
  if (!taken) {
    lines.clear();
    return;
  }
  std::vector<std::string> kept;
  bool fenced = false;
  for (const auto& line : lines) {
    const std::string_view t = trim_ws(line);
    const std::string_view without_trailing = trim_end_ws(line);
    if (t.starts_with("```")) {
      kept.emplace_back(without_trailing);
      fenced = !fenced;
    } else if (!t.empty() && !fenced && t.starts_with('>')) {
      continue;  // a quoted line outside code
    } else {
      kept.emplace_back(without_trailing);
    }
  }
  lines.clear();
  const std::string joined = fmt::format("{}", fmt::join(kept, "\n"));
  const std::string body(trim_ws(joined));
  if (trim_ws(*taken).empty() || body.empty()) return;
  exchanges.push_back({std::move(*taken), body});
}

}  // namespace

std::vector<AiderChatExchange> parse_aider_chat_history(std::string_view history) {
  std::optional<std::string> heading;
  std::vector<std::string> lines;
  std::vector<AiderChatExchange> exchanges;
  for (std::string_view line : lines_of(history, LineEnds::TrailingCr)) {
    const std::string_view s = trim_start_ws(line);
    if (s.size() >= 5 && s.starts_with("#### ")) {
      close_aider_chat_exchange(heading, lines, exchanges);
      heading = std::string(trim_ws(s.substr(5)));
      continue;
    }
    if (heading) lines.emplace_back(line);
  }
  close_aider_chat_exchange(heading, lines, exchanges);
  return exchanges;
}

std::optional<std::string> aider_reply_in(const std::vector<AiderChatExchange>& exchanges,
                                          const std::optional<std::string>& prompt) {
  std::optional<std::string> key;
  if (prompt) {
    key = normalize_whitespace(*prompt);
    if (key->empty()) key.reset();
  }
  for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it)
    if (!key || normalize_whitespace(it->heading) == *key) return it->body;
  return std::nullopt;
}

std::vector<DetectedAgentProcess> drop_nested_aider_processes(std::vector<DetectedAgentProcess> found) {
  PidSet detected;
  for (const auto& p : found) detected.insert(p.pid);
  std::erase_if(found, [&](const DetectedAgentProcess& p) {
    return std::any_of(p.pid_chain.begin() + std::min<size_t>(1, p.pid_chain.size()), p.pid_chain.end(),
                       [&](uint32_t ancestor) { return detected.contains(ancestor); });
  });
  return found;
}

namespace {

// Aider's placeholder cards, as Claude Code's; a console title stamp finds their tab.
constexpr LiveAgent kAider{AgentKind::Aider, "Aider session", "Aider CLI", "Aider live sessions refreshed",
                           /*identity_write_clears_tab_id=*/true};

}  // namespace

AiderLiveScanner::AiderLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services)
    : LiveProcessScanner(state, emitter, std::move(services), kAider, *state->aider_live_activity) {}

std::vector<DetectedAgentProcess> AiderLiveScanner::detect() {
  auto candidates = snapshot_candidates(
      {"py.exe", "uv.exe", "uvx.exe", "aider.exe", "python.exe", "python3.exe", "pythonw.exe", "aider-chat.exe"},
      services_.processes.get(), this);
  return drop_nested_aider_processes(next_aider_process(std::move(candidates), services_.panes));
}

void AiderLiveScanner::prepare(const std::vector<DetectedAgentProcess>& processes) {
  // The history files are read once per pass, before any lock is taken.
  texts_.clear();
  pending_stamps_.clear();
  if (processes.empty()) return;
  const auto input = read_profile_text(".aider.input.history");
  const auto chat = read_profile_text(".aider.chat.history.md");
  const auto exchanges = chat ? parse_aider_chat_history(*chat) : std::vector<AiderChatExchange>{};
  for (const auto& p : processes) {
    Texts& t = texts_[p.pid];
    if (input)
      if (auto entry = latest_aider_prompt_in(*input, static_cast<int64_t>(p.created_ms))) t.prompt = entry->text;
    if (chat) t.body = aider_reply_in(exchanges, t.prompt);
  }
}

CardTexts AiderLiveScanner::texts(const DetectedAgentProcess& p, bool active, const Session* /*existing*/,
                                  int64_t now_ms) {
  const Texts& t = texts_[p.pid];
  return {
      t.prompt ? first_line_truncated(*t.prompt, 80) : std::string(kAider.title),
      t.prompt ? std::optional<std::string>(first_line_truncated(*t.prompt, 200)) : std::nullopt,
      t.body ? first_line_truncated(*t.body, 200) : (active ? "Aider is running" : "Aider detected"),
      active ? now_ms : 0,
  };
}

TerminalIdentity AiderLiveScanner::identity(const DetectedAgentProcess& p, const Session* existing,
                                            const std::string& session_id) {
  // The console title stamp, for hosts whose title can be found again.
  std::optional<std::string> console_title, tab_name;
  const bool wt = p.host_kind == TerminalHostKind::WindowsTerminal;
  if (wt || p.host_kind == TerminalHostKind::Console) {
    const std::string stamp = "Aider " + terminal::title_stamp_for_session(session_id);
    const std::optional<std::string> tab_candidate = wt ? std::optional<std::string>(stamp) : std::nullopt;
    if (existing && existing->identity.console_title == stamp && (!wt || existing->identity.tab_name == stamp)) {
      console_title = stamp;
      tab_name = tab_candidate;
    } else {
      // Written after the locks are released (after_locks); until then the record keeps what it shows.
      pending_stamps_.push_back({p.pid, session_id, p.host_kind, stamp, tab_candidate});
      if (existing) {
        console_title = existing->identity.console_title;
        tab_name = existing->identity.tab_name;
      }
    }
  }
  TerminalIdentity next = with_detected_terminal(existing ? existing->identity : TerminalIdentity{}, p);
  next.console_title = console_title;
  next.tab_name = tab_name;
  return next;
}

bool AiderLiveScanner::after_locks(int64_t now_ms) {
  // The title goes to the terminal only once every lock is released: a terminal whose output is
  // stopped (Ctrl+S) or never read must not hold the session map, and with it the session list,
  // the hook dispatcher and every agent's hooks.
  bool changed = false;
  for (const auto& pending : pending_stamps_) {
    std::expected<void, std::string> stamped = std::unexpected(std::string("console stamping unavailable"));
    if (services_.stamp_console_title) stamped = services_.stamp_console_title(pending.pid, pending.title);
    if (!stamped) {
      MK_WARN(kLogTarget, "failed to stamp Aider console title for terminal switching", log::number("aider_pid", pending.pid),
              log::text("session_id", pending.session_id), log::display("error", stamped.error()));
      continue;
    }
    auto sessions = state_->sessions->lock();
    auto found = sessions->find(pending.session_id);
    // The card may have gone, or moved to another host, while the title was written.
    if (found == sessions->end() || found->second.identity.host_kind != pending.host_kind) continue;
    Session& record = found->second;
    if (record.identity.console_title == pending.title && record.identity.tab_name == pending.tab_name) continue;
    record.identity.console_title = pending.title;
    record.identity.tab_name = pending.tab_name;
    record.identity.tab_automation_id.reset();
    record.last_event_seq = next_event_seq();
    record.last_event_at = now_ms;
    changed = true;
  }
  pending_stamps_.clear();
  return changed;
}

}  // namespace mewlark::discovery
