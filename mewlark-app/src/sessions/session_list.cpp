#include "mewlark/app/sessions/session_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mewlark/app/event_emitter.h"
#include "mewlark/base/log.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/process_table.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::sessions";

int status_rank(SessionStatus status) {
  switch (status) {
    case SessionStatus::Active: return 0;
    case SessionStatus::Idle:
    case SessionStatus::Awaiting: return 1;
    case SessionStatus::Archived: return 2;
  }
  return 1;
}

// The list has its own JSON writer (this and ObjectWriter below) beside nlohmann because of its
// cost: the feed writes every changed record with it, and the whole list for a window that
// starts. Measured over 1,000 full records of about 970 bytes, medians of interleaved runs (the
// "session list JSON" row of bench/sessions): 2.1 us per record here, 34-61 us for nlohmann
// writing the same bytes (an ordered_json built from the record and dumped), and 34 us in a run
// with nlohmann's own sorted keys (another key order). The row's goal fails when the gap closes
// to 2x.
//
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

namespace {

std::atomic<uint64_t> event_seq_counter{0};

}  // namespace

uint64_t next_event_seq() { return event_seq_counter.fetch_add(1) + 1; }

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
  namespace key = record_keys::session;
  namespace task_key = record_keys::task_item;
  namespace subagent_key = record_keys::subagent_item;
  ObjectWriter o(out);
  o.text(key::id, s.id);
  o.text(key::user, s.user);
  o.text(key::title, s.title);
  o.text(key::agent, s.agent);
  o.text(key::terminal, s.terminal);
  o.maybe_text(key::terminalName, s.terminal_name);
  o.maybe_text(key::permissionMode, s.permission_mode);
  o.maybe_text(key::youSay, s.you_say);
  o.maybe_text(key::reply, s.agent_says);
  o.maybe_text(key::timeAgo, s.time_ago);
  o.text(key::status, session_status_text(s.status));
  o.number(key::lastEventSeq, s.last_event_seq);
  o.list(key::pidChain, s.identity.pid_chain,
         [&](uint32_t pid) { fmt::format_to(std::back_inserter(out), "{}", pid); });
  o.number(key::createdAt, s.created_at);
  o.number(key::lastEventAt, s.last_event_at);
  o.number(key::lastRunningEventAt, s.last_running_event_at);
  o.list(key::tasks, s.tasks, [&](const TaskItem& t) {
    ObjectWriter item(out);
    item.text(task_key::content, t.content);
    item.text(task_key::status, t.status);
    item.maybe_text(task_key::activeForm, t.active_form);
  });
  o.list(key::subagents, s.subagents, [&](const SubagentItem& a) {
    ObjectWriter item(out);
    item.text(subagent_key::id, a.id);
    item.text(subagent_key::title, a.title);
    item.maybe_text(subagent_key::kind, a.kind);
    item.text(subagent_key::status, a.status);
    item.number(subagent_key::lastEventAt, a.last_event_at);
  });
  o.maybe_text(key::consoleTitle, s.identity.console_title);
  o.maybe_number(key::wtPid, s.identity.wt_pid);
  o.maybe_number(key::wtHwnd, s.identity.wt_hwnd);
  o.maybe_text(key::tabAutomationId, s.identity.tab_automation_id);
  o.maybe_text(key::tabName, s.identity.tab_name);
  o.maybe_number(key::tabIndex, s.identity.tab_index);
  o.maybe_number(key::consoleHwnd, s.identity.console_hwnd);
  if (s.identity.host_kind) o.text(key::hostKind, terminal::host_kind_key(*s.identity.host_kind));
  o.maybe_number(key::hostPid, s.identity.host_pid);
  o.maybe_number(key::hostHwnd, s.identity.host_hwnd);
  o.maybe_text(key::weztermPane, s.identity.wezterm_pane);
  o.maybe_text(key::weztermSocket, s.identity.wezterm_socket);
  o.maybe_text(key::tmuxPane, s.identity.tmux_pane);
  o.maybe_text(key::tmuxSocket, s.identity.tmux_socket);
  o.maybe_text(key::kittyListenOn, s.identity.kitty_listen_on);
  o.maybe_text(key::kittyWindowId, s.identity.kitty_window_id);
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

// The terminal program's name, read from the live process table once per terminal process: the
// list goes out on every change, and its cost must not grow with /proc reads per session. A
// process is its pid together with its start time: a pid handed to a later process names another
// program, which gets its own name.
void fill_terminal_name(Session& s) {
  if (!s.identity.host_kind) return;
  using Key = std::tuple<terminal::TerminalHostKind, uint32_t, std::optional<int64_t>>;
  static std::mutex names_mutex;
  static std::map<Key, std::optional<std::string>> names;
  const std::optional<uint32_t> pid = s.identity.host_pid;
  const auto& processes = platform::process_table();
  const std::optional<int64_t> started = pid ? processes.start_time_ms(*pid) : std::nullopt;
  Key key{*s.identity.host_kind, pid.value_or(0), started};
  {
    std::lock_guard lock(names_mutex);
    if (auto hit = names.find(key); hit != names.end()) {
      s.terminal_name = hit->second;
      return;
    }
  }
  s.terminal_name = terminal::host_display_name(*s.identity.host_kind, pid);
  // The pid may have passed to a later process while the name was read, and the name be that
  // program's: show it, but do not keep it.
  if (pid && processes.start_time_ms(*pid) != started) return;
  std::lock_guard lock(names_mutex);
  if (names.size() >= 512) names.clear();  // hosts come and go; a bounded memo is enough
  names.emplace(std::move(key), s.terminal_name);
}

std::vector<Session> sorted_copy(Locked<SessionMap>& store) {
  std::vector<Session> list = sessions_snapshot(*store.lock());
  sort_sessions(list);
  for (Session& s : list) fill_terminal_name(s);
  return list;
}

// The session list as the page last got it: each record with its JSON and the version at which
// it last changed, and the ids removed since. A refresh copies the store (the only work done under
// the store's lock), compares the copy with it and serialises only what changed; the changes since
// a version are then found through the version index without looking at the other records.
class SessionListFeed final : public StateFeed {
 public:
  SessionListFeed(std::shared_ptr<Locked<SessionMap>> store, std::function<void()> comparing)
      : store_(std::move(store)), comparing_(std::move(comparing)) {}

  uint64_t refresh() override {
    std::lock_guard lock(mutex_);
    // The store is copied over the copy of the last refresh, in the map's order. A record found
    // the same there is left as it is: nothing is allocated for it, and the page has it already.
    // So the store's lock is held for one pass over the records, and a hook line applied
    // meanwhile waits for that, not for the comparison with what was sent nor the serialising.
    std::vector<Session*> fresh;  // records written into the copy now
    size_t count = 0;
    {
      auto sessions = store_->lock();
      if (copy_.size() < sessions->size()) copy_.resize(sessions->size());
      for (const auto& [id, record] : *sessions) {
        Session& copied = copy_[count];
        if (count >= copied_ || !(copied == record)) {
          copied = record;
          fresh.push_back(&copied);
        }
        ++count;
      }
    }
    copied_ = count;
    if (comparing_) comparing_();
    std::vector<Session*> changed;
    size_t kept = count - fresh.size();
    for (Session* record : fresh) {
      auto known = sent_.find(record->id);
      if (known != sent_.end()) {
        ++kept;
        if (known->second.record == *record) continue;
      }
      changed.push_back(record);
    }
    std::vector<std::string> removed;
    if (kept != sent_.size()) {  // some ids of the list are gone
      std::unordered_set<std::string_view> present;
      present.reserve(count);
      for (size_t i = 0; i < count; ++i) present.insert(copy_[i].id);
      for (const auto& [id, entry] : sent_)
        if (!present.contains(id)) removed.push_back(id);
    }
    if (!changed.empty() || !removed.empty()) leave_order(changed, removed);
    for (Session* record : changed) {
      Session shown = *record;
      fill_terminal_name(shown);
      std::string json;
      append_session_json(json, shown);
      std::string id = record->id;
      forget_version_of(id);
      const uint64_t version = ++version_;
      changes_.emplace(version, id);
      const auto placed = sent_.insert_or_assign(std::move(id), Entry{*record, std::move(json), version}).first;
      const Entry* entry = &placed->second;
      order_.insert(std::ranges::lower_bound(order_, entry, in_order), entry);
    }
    for (std::string& id : removed) {
      forget_version_of(id);
      sent_.erase(id);
      const uint64_t version = ++version_;
      changes_.emplace(version, id);
      removed_.emplace(std::move(id), version);
    }
    if (removed_.size() > kMaxRemoved) drop_oldest_removals();
    if (copy_.size() > 2 * count + 64) copy_.resize(count);  // the store shrank for good
    return version_;
  }

  std::string payload_since(std::optional<uint64_t> since) override {
    std::lock_guard lock(mutex_);
    if (since && *since == version_) return {};
    if (!since || *since < horizon_ || *since > version_) return whole_list();
    std::vector<std::pair<size_t, const Entry*>> changed;  // place in the list, record
    std::string removed;
    for (auto it = changes_.upper_bound(*since); it != changes_.end(); ++it) {
      if (auto entry = sent_.find(it->second); entry != sent_.end()) {
        const auto place = std::ranges::lower_bound(order_, &entry->second, in_order);
        changed.emplace_back(static_cast<size_t>(place - order_.begin()), &entry->second);
      } else {
        if (!removed.empty()) removed += ',';
        append_json_string(removed, it->second);
      }
    }
    // In the order of their places, each with its place: put into the page's list one after the
    // other, each lands where the whole list has it.
    std::ranges::sort(changed, {}, &std::pair<size_t, const Entry*>::first);
    std::string records, places;
    for (const auto& [place, entry] : changed) {
      if (!records.empty()) records += ',', places += ',';
      records += entry->json;
      fmt::format_to(std::back_inserter(places), "{}", place);
    }
    namespace key = record_keys::session_list_changes;
    return fmt::format(R"({{"{}":[{}],"{}":[{}],"{}":[{}]}})", key::changed, records, key::removed, removed,
                       key::positions, places);
  }

 private:
  struct Entry {
    Session record;  // as the store holds it, to compare with
    std::string json;
    uint64_t version = 0;
  };
  // Removed ids kept to tell a window that is behind; one further behind gets the whole list.
  static constexpr size_t kMaxRemoved = 1024;

  static bool in_order(const Entry* a, const Entry* b) { return session_order(a->record, b->record) < 0; }

  // Takes the records about to change or go out of the list's order; the changed ones are put
  // back where they sort once changed. Every other record keeps its place among the others, as
  // what orders them has not changed.
  void leave_order(const std::vector<Session*>& changed, const std::vector<std::string>& removed) {
    std::unordered_set<std::string_view> leaving;
    leaving.reserve(changed.size() + removed.size());
    for (const Session* record : changed) leaving.insert(record->id);
    for (const std::string& id : removed) leaving.insert(id);
    std::erase_if(order_, [&](const Entry* entry) { return leaving.contains(entry->record.id); });
  }

  void forget_version_of(const std::string& id) {
    if (auto entry = sent_.find(id); entry != sent_.end()) changes_.erase(entry->second.version);
    if (auto gone = removed_.find(id); gone != removed_.end()) {
      changes_.erase(gone->second);
      removed_.erase(gone);
    }
  }

  void drop_oldest_removals() {
    for (auto it = changes_.begin(); it != changes_.end() && removed_.size() > kMaxRemoved / 2;) {
      if (sent_.contains(it->second)) {
        ++it;
        continue;
      }
      horizon_ = it->first;
      removed_.erase(it->second);
      it = changes_.erase(it);
    }
  }

  std::string whole_list() const {
    std::string out;
    size_t size = 2;
    for (const Entry* entry : order_) size += entry->json.size() + 1;
    out.reserve(size);
    out += '[';
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i) out += ',';
      out += order_[i]->json;
    }
    out += ']';
    return out;
  }

  const std::shared_ptr<Locked<SessionMap>> store_;
  const std::function<void()> comparing_;
  std::mutex mutex_;
  std::vector<Session> copy_;  // the store as the last refresh copied it: copied_ records
  size_t copied_ = 0;
  std::unordered_map<std::string, Entry> sent_;
  std::vector<const Entry*> order_;  // sent_ in the list's order (session_order)
  std::unordered_map<std::string, uint64_t> removed_;  // id -> version of its removal
  std::map<uint64_t, std::string> changes_;             // version -> id, the latest change of each id
  uint64_t version_ = 0;
  uint64_t horizon_ = 0;  // changes since an earlier version are no longer all known
};

}  // namespace

std::shared_ptr<StateFeed> make_session_list_feed(std::shared_ptr<Locked<SessionMap>> store,
                                                  std::function<void()> comparing) {
  return std::make_shared<SessionListFeed>(std::move(store), std::move(comparing));
}

std::shared_ptr<StateFeed> session_list_feed(const std::shared_ptr<Locked<SessionMap>>& store) {
  // One feed per store for as long as an emitter keeps it: its versions are what the windows hold.
  static std::mutex mutex;
  static std::map<const void*, std::weak_ptr<StateFeed>> feeds;
  std::lock_guard lock(mutex);
  if (auto found = feeds.find(store.get()); found != feeds.end()) {
    if (auto feed = found->second.lock()) return feed;
  }
  std::erase_if(feeds, [](const auto& entry) { return entry.second.expired(); });
  auto feed = make_session_list_feed(store);
  feeds[store.get()] = feed;
  return feed;
}

void emit_sessions_update(EventEmitter& emitter, AppState& state) {
  // The emitter reads the store through the feed when it sends (once for a burst of events), and
  // the feed serialises only the records that changed. The feed holds the store itself: it may run
  // after the caller's state reference is gone.
  if (auto sent = emitter.emit_feed(events::kSessions, session_list_feed(state.sessions)); !sent)
    MK_WARN(kLogTarget, "failed to emit sessions update", log::display("error", sent.error()));
}

std::string list_sessions(AppState& state) { return serialize_sessions(sorted_copy(*state.sessions)); }

std::expected<void, std::string> archive_session(AppState& state, EventEmitter& emitter,
                                                 std::string_view session_id) {
  {
    auto sessions = state.sessions->lock();
    auto it = sessions->find(std::string(session_id));
    if (it == sessions->end()) return std::unexpected(fmt::format("session {} not found", session_id));
    it->second.status = SessionStatus::Archived;
  }
  emit_sessions_update(emitter, state);
  return {};
}

}  // namespace mewlark
