#include "mewlark/app/sessions/session_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "mewlark/app/event_emitter.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::sessions";

int status_rank(std::string_view status) {
  if (status == "active") return 0;
  if (status == "archived") return 2;
  return 1;
}

// A JSON string literal, escaped as the compact writer of the base library escapes it.
void append_json_string(std::string& out, std::string_view raw) {
  std::string repaired;
  if (!is_valid_utf8(raw)) {
    repaired = to_valid_utf8(raw);
    raw = repaired;
  }
  out += '"';
  for (unsigned char c : raw) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes `"key":value` pairs into one JSON object, with the comma rule.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  void text(std::string_view key, std::string_view value) {
    name(key);
    append_json_string(out_, value);
  }
  // Left out when absent.
  void maybe_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, std::string_view(*value));
  }
  template <class N>
  void number(std::string_view key, N value) {
    name(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  template <class N>
  void maybe_number(std::string_view key, const std::optional<N>& value) {
    if (value) number(key, *value);
  }
  // A non-empty list, each element written by `write`.
  template <class T, class Write>
  void list(std::string_view key, const std::vector<T>& items, Write write) {
    if (items.empty()) return;
    name(key);
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      write(items[i]);
    }
    out_ += ']';
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::atomic<uint64_t>& event_seq_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

uint64_t next_event_seq() { return event_seq_counter().fetch_add(1) + 1; }

Session clone_session(const Session& record) { return record; }

std::vector<Session> sessions_snapshot(const SessionMap& sessions) {
  std::vector<Session> out;
  out.reserve(sessions.size());
  for (const auto& [id, record] : sessions) out.push_back(clone_session(record));
  return out;
}

std::strong_ordering session_order(const Session& a, const Session& b) {
  if (auto c = status_rank(a.status) <=> status_rank(b.status); c != 0) return c;
  if (auto c = b.last_event_at <=> a.last_event_at; c != 0) return c;
  if (auto c = b.last_event_seq <=> a.last_event_seq; c != 0) return c;
  if (auto c = a.agent.compare(b.agent) <=> 0; c != 0) return c;
  return a.id.compare(b.id) <=> 0;
}

void sort_sessions(std::vector<Session>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Session& a, const Session& b) { return session_order(a, b) < 0; });
}

void append_session_json(std::string& out, const Session& s) {
  ObjectWriter o(out);
  o.text("id", s.id);
  o.text("user", s.user);
  o.text("title", s.title);
  o.text("agent", s.agent);
  o.text("terminal", s.terminal);
  o.maybe_text("terminalName", s.terminal_name);
  o.maybe_text("permissionMode", s.permission_mode);
  o.maybe_text("youSay", s.you_say);
  o.maybe_text("reply", s.reply);
  o.maybe_text("timeAgo", s.time_ago);
  o.text("status", s.status);
  o.number("lastEventSeq", s.last_event_seq);
  o.list("pidChain", s.identity.pid_chain,
         [&](uint32_t pid) { fmt::format_to(std::back_inserter(out), "{}", pid); });
  o.number("createdAt", s.created_at);
  o.number("lastEventAt", s.last_event_at);
  o.number("lastRunningEventAt", s.last_running_event_at);
  o.list("tasks", s.tasks, [&](const TaskItem& t) {
    ObjectWriter item(out);
    item.text("content", t.content);
    item.text("status", t.status);
    item.maybe_text("activeForm", t.active_form);
  });
  o.list("subagents", s.subagents, [&](const SubagentItem& a) {
    ObjectWriter item(out);
    item.text("id", a.id);
    item.text("title", a.title);
    item.maybe_text("kind", a.kind);
    item.text("status", a.status);
    item.number("lastEventAt", a.last_event_at);
  });
  o.maybe_text("consoleTitle", s.identity.console_title);
  o.maybe_number("wtPid", s.identity.wt_pid);
  o.maybe_number("wtHwnd", s.identity.wt_hwnd);
  o.maybe_text("tabAutomationId", s.identity.tab_automation_id);
  o.maybe_text("tabName", s.identity.tab_name);
  o.maybe_number("tabIndex", s.identity.tab_index);
  o.maybe_number("consoleHwnd", s.identity.console_hwnd);
  o.maybe_text("hostKind", s.identity.host_kind);
  o.maybe_number("hostPid", s.identity.host_pid);
  o.maybe_number("hostHwnd", s.identity.host_hwnd);
  o.maybe_text("weztermPane", s.identity.wezterm_pane);
  o.maybe_text("weztermSocket", s.identity.wezterm_socket);
}

std::string serialize_sessions(const std::vector<Session>& list) {
  std::string out;
  out.reserve(list.size() * 512 + 2);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_session_json(out, list[i]);
  }
  out += ']';
  return out;
}

namespace {

std::vector<Session> sorted_copy(Locked<SessionMap>& store) {
  std::vector<Session> list;
  {
    auto sessions = store.lock();
    list = sessions_snapshot(*sessions);
    sort_sessions(list);
  }
  // Read from the live process table once per terminal, outside the lock: the list goes out on
  // every event, and its cost must not grow with /proc reads per session.
  static std::mutex names_mutex;
  static std::map<std::pair<std::string, uint32_t>, std::optional<std::string>> names;
  for (Session& s : list) {
    if (!s.identity.host_kind) continue;
    const std::pair<std::string, uint32_t> key{*s.identity.host_kind, s.identity.host_pid.value_or(0)};
    {
      std::lock_guard lock(names_mutex);
      if (auto hit = names.find(key); hit != names.end()) {
        s.terminal_name = hit->second;
        continue;
      }
    }
    s.terminal_name = terminal::host_display_name(*s.identity.host_kind, s.identity.host_pid);
    std::lock_guard lock(names_mutex);
    if (names.size() >= 512) names.clear();  // hosts come and go; a bounded memo is enough
    names.emplace(key, s.terminal_name);
  }
  return list;
}

}  // namespace

void emit_sessions_update(EventEmitter& emitter, AppState& state) {
  // The list is read and serialised when the emitter sends it, so a burst of events costs one
  // serialisation per send, not one per event. The producer holds the store itself: it may run
  // after the caller's state reference is gone.
  auto produce = [sessions = state.sessions] { return serialize_sessions(sorted_copy(*sessions)); };
  if (auto sent = emitter.emit_state(kSessionsEvent, std::move(produce)); !sent)
    MK_WARN(kLogTarget, "failed to emit sessions update", log::display("error", sent.error()));
}

std::string list_sessions(AppState& state) { return serialize_sessions(sorted_copy(*state.sessions)); }

std::expected<void, std::string> archive_session(AppState& state, EventEmitter& emitter,
                                                 std::string_view session_id) {
  {
    auto sessions = state.sessions->lock();
    auto it = sessions->find(std::string(session_id));
    if (it == sessions->end()) return std::unexpected(fmt::format("session {} not found", session_id));
    it->second.status = "archived";
  }
  emit_sessions_update(emitter, state);
  return {};
}

}  // namespace mewlark
