#include "mewlark/app/sessions/session_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <cstdlib>
#include <thread>

#include "discovery_test_support.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/process_table_fake.h"
#include "test_support.h"

namespace mewlark {
namespace {

using testing::LogCapture;
using testing::RecordingEmitter;

Session make(std::string id, SessionStatus status, int64_t last_event_at, uint64_t seq,
             std::string agent = "Claude") {
  Session s;
  s.id = std::move(id);
  s.status = status;
  s.last_event_at = last_event_at;
  s.last_event_seq = seq;
  s.agent = std::move(agent);
  return s;
}

std::vector<std::string> ids_in_order(std::vector<Session> list) {
  sort_sessions(list);
  std::vector<std::string> ids;
  for (auto& s : list) ids.push_back(s.id);
  return ids;
}

TEST(SessionOrder, StatusThenRecencyThenSequenceThenAgentThenId) {
  EXPECT_EQ(ids_in_order({make("awaiting-late", SessionStatus::Awaiting, 9000, 9), make("active-early", SessionStatus::Active, 1000, 1)}),
            (std::vector<std::string>{"active-early", "awaiting-late"}));
  EXPECT_EQ(ids_in_order({make("idle", SessionStatus::Idle, 100, 1), make("awaiting", SessionStatus::Awaiting, 200, 1)}),
            (std::vector<std::string>{"awaiting", "idle"}));
  EXPECT_EQ(ids_in_order({make("low", SessionStatus::Idle, 5, 1), make("high", SessionStatus::Idle, 5, 2)}),
            (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(ids_in_order({make("c", SessionStatus::Idle, 5, 0, "codex"), make("b", SessionStatus::Idle, 5, 0, "Codex"),
                          make("a", SessionStatus::Idle, 5, 0, "Claude"), make("z", SessionStatus::Idle, 5, 0, "Cl")}),
            (std::vector<std::string>{"z", "a", "b", "c"}));
  EXPECT_EQ(ids_in_order({make("s2", SessionStatus::Idle, 5, 0), make("s1", SessionStatus::Idle, 5, 0)}),
            (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(ids_in_order({make("archived", SessionStatus::Archived, 99999, 99), make("old", SessionStatus::Idle, 1, 0)}),
            (std::vector<std::string>{"old", "archived"}));
}

TEST(SessionJson, AbsentValuesAreLeftOutAndKeysKeepTheirOrder) {
  Session bare = make("s1", SessionStatus::Idle, 20, 3);
  bare.user = "ann";
  bare.terminal = "Windows Terminal";
  bare.created_at = 10;
  bare.last_running_event_at = 15;
  EXPECT_EQ(serialize_sessions({bare}),
            R"([{"id":"s1","user":"ann","title":"","agent":"Claude","terminal":"Windows Terminal",)"
            R"("status":"idle","lastEventSeq":3,"createdAt":10,"lastEventAt":20,"lastRunningEventAt":15}])");

  Session full = bare;
  full.title = "say \"hi\"\n";
  full.permission_mode = "plan";
  full.you_say = "y";
  full.agent_says = "r";
  full.time_ago = "1m";
  full.identity.pid_chain = {12, 40};
  full.tasks = {TaskItem{"t1", "pending", std::nullopt}, TaskItem{"t2", "completed", "Doing t2"}};
  full.subagents = {SubagentItem{"sa", "Explore", std::nullopt, "in_progress", 7},
                    SubagentItem{"sb", "Plan", "planner", "failed", 8}};
  full.identity.console_title = "[mk-s1]";
  full.identity.wt_pid = 4000000000u;
  full.identity.wt_hwnd = -5;
  full.identity.tab_automation_id = "tab";
  full.identity.tab_name = "name";
  full.identity.tab_index = 2;
  full.identity.console_hwnd = 6;
  full.identity.host_kind = terminal::TerminalHostKind::WezTerm;
  full.identity.host_pid = 7;
  full.identity.host_hwnd = 8;
  full.identity.wezterm_pane = "3";
  full.identity.wezterm_socket = "/tmp/s";
  full.identity.tmux_pane = "%3";
  full.identity.tmux_socket = "/tmp/tmux-0/default";
  full.identity.kitty_listen_on = "unix:/tmp/kitty";
  full.identity.kitty_window_id = "4";
  EXPECT_EQ(serialize_sessions({full}),
            R"([{"id":"s1","user":"ann","title":"say \"hi\"\n","agent":"Claude","terminal":"Windows Terminal",)"
            R"("permissionMode":"plan","youSay":"y","reply":"r","timeAgo":"1m","status":"idle","lastEventSeq":3,)"
            R"("pidChain":[12,40],"createdAt":10,"lastEventAt":20,"lastRunningEventAt":15,)"
            R"("tasks":[{"content":"t1","status":"pending"},{"content":"t2","status":"completed","activeForm":"Doing t2"}],)"
            R"("subagents":[{"id":"sa","title":"Explore","status":"in_progress","lastEventAt":7},)"
            R"({"id":"sb","title":"Plan","kind":"planner","status":"failed","lastEventAt":8}],)"
            R"("consoleTitle":"[mk-s1]","wtPid":4000000000,"wtHwnd":-5,"tabAutomationId":"tab","tabName":"name",)"
            R"("tabIndex":2,"consoleHwnd":6,"hostKind":"wezterm","hostPid":7,"hostHwnd":8,"weztermPane":"3",)"
            R"("weztermSocket":"/tmp/s","tmuxPane":"%3","tmuxSocket":"/tmp/tmux-0/default",)"
            R"("kittyListenOn":"unix:/tmp/kitty","kittyWindowId":"4"}])");
  // Whatever the texts hold, the array parses back.
  full.agent_says = std::string("bad \xff utf8 \x01");
  ASSERT_TRUE(parse_json(serialize_sessions({full})).has_value());
}

TEST(SessionList, ListsEmitsAndArchives) {
  LogCapture logs;
  auto state = make_app_state({}, nullptr);
  RecordingEmitter emitter;
  EXPECT_EQ(list_sessions(*state), "[]");
  emit_sessions_update(emitter, *state);
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].event, "mewlark:sessions");
  EXPECT_EQ(emitter.events[0].payload, "[]");

  state->sessions->lock()->emplace("a", make("a", SessionStatus::Active, 10, 4));
  state->sessions->lock()->emplace("b", make("b", SessionStatus::Idle, 20, 5));
  auto missing = archive_session(*state, emitter, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "session nope not found");
  EXPECT_EQ(emitter.events.size(), 1u);

  ASSERT_TRUE(archive_session(*state, emitter, "a").has_value());
  ASSERT_EQ(emitter.events.size(), 2u);
  Session a = state->sessions->lock()->at("a");
  EXPECT_EQ(a.status, SessionStatus::Archived);
  EXPECT_EQ(a.last_event_at, 10);
  EXPECT_EQ(a.last_event_seq, 4u);
  auto listed = parse_json(emitter.events[1].payload);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0]["id"], "b");
  EXPECT_EQ((*listed)[1]["id"], "a");
  EXPECT_EQ(list_sessions(*state), emitter.events[1].payload);

  emitter.fail_with = "no window";
  emit_sessions_update(emitter, *state);
  EXPECT_EQ(logs.matching("failed to emit sessions update error=no window").size(), 1u);
}

// The name of the program behind a host pid, as the list and the feed show it. The name is read
// once per terminal process, and a process is its pid with its start time: once the terminal has
// gone, the pid shows what now runs under it (the kind's name when nothing does).
TEST(SessionList, TerminalNameIsThatOfTheProcessNowBehindTheHostPid) {
  platform::FakeProcessTable processes;
  platform::ScopedProcessTable scoped_processes(processes);
  constexpr platform::Pid kHost = 4242;
  processes.add({.pid = kHost, .parent_pid = 1, .name = "xterm", .start_time_ms = 1'700'000'000'000});
  auto state = make_app_state({}, nullptr);
  Session s = make("s", SessionStatus::Active, 1, 1);
  s.identity.host_kind = terminal::TerminalHostKind::Console;
  s.identity.host_pid = kHost;
  state->sessions->lock()->emplace("s", s);
  auto feed = make_session_list_feed(state->sessions);
  auto listed_name = [&] { return parse_json(list_sessions(*state))->at(0).value("terminalName", ""); };
  // What the feed sends for the record once it changed (each step changes its reply).
  auto fed_name = [&](const std::string& reply) {
    const uint64_t before = feed->refresh();
    state->sessions->lock()->at("s").agent_says = reply;
    feed->refresh();
    return parse_json(feed->payload_since(before))->at("changed").at(0).value("terminalName", "");
  };
  EXPECT_EQ(listed_name(), "xterm");
  EXPECT_EQ(fed_name("1"), "xterm");

  processes.remove(kHost);  // xterm has ended
  EXPECT_EQ(listed_name(), "Console");
  EXPECT_EQ(fed_name("2"), "Console");

  // Its pid goes to a GNOME Terminal started later.
  processes.add(
      {.pid = kHost, .parent_pid = 1, .name = "gnome-terminal-server", .start_time_ms = 1'700'000'500'000});
  EXPECT_EQ(listed_name(), "GNOME Terminal");
  EXPECT_EQ(fed_name("3"), "GNOME Terminal");
}

// The same through /proc: a terminal process that ended no longer lends its name to the pid.
TEST(SessionList, TerminalNameOfAnEndedRealProcessIsNotKept) {
  testing::TempDir dir;
  testing::FakeAgentProcess xterm(dir.path(), "xterm");
  ASSERT_NE(xterm.pid(), 0u);
  auto state = make_app_state({}, nullptr);
  Session s = make("s", SessionStatus::Active, 1, 1);
  s.identity.host_kind = terminal::TerminalHostKind::Console;
  s.identity.host_pid = xterm.pid();
  state->sessions->lock()->emplace("s", s);
  auto listed_name = [&] { return parse_json(list_sessions(*state))->at(0).value("terminalName", ""); };
  EXPECT_EQ(listed_name(), "xterm");
  xterm.stop();
  EXPECT_EQ(listed_name(), "Console");
}

// The feed's payloads, read as the page reads them: a JSON array is the whole list, an object the
// records changed and the ids removed since the version asked for.
struct Delta {
  std::vector<std::string> changed;  // ids
  std::vector<std::string> removed;
};
Delta delta_of(const std::string& payload) {
  Json parsed = *parse_json(payload);
  Delta d;
  for (const Json& record : parsed.at("changed")) d.changed.push_back(record.at("id"));
  for (const Json& id : parsed.at("removed")) d.removed.push_back(id);
  std::sort(d.changed.begin(), d.changed.end());
  std::sort(d.removed.begin(), d.removed.end());
  return d;
}
using Ids = std::vector<std::string>;

TEST(SessionListFeed, SendsTheWholeListFirstThenOnlyWhatChangedSinceAVersion) {
  auto state = make_app_state({}, nullptr);
  auto feed = make_session_list_feed(state->sessions);
  const uint64_t empty = feed->refresh();
  EXPECT_EQ(feed->payload_since(std::nullopt), "[]");
  EXPECT_EQ(feed->payload_since(empty), "");

  state->sessions->lock()->emplace("a", make("a", SessionStatus::Active, 10, 1));
  state->sessions->lock()->emplace("b", make("b", SessionStatus::Idle, 20, 2));
  state->sessions->lock()->emplace("c", make("c", SessionStatus::Idle, 30, 3));
  const uint64_t v1 = feed->refresh();
  EXPECT_EQ(feed->payload_since(std::nullopt), list_sessions(*state));
  EXPECT_EQ(delta_of(feed->payload_since(empty)).changed, (Ids{"a", "b", "c"}));
  EXPECT_EQ(feed->refresh(), v1) << "nothing changed";
  EXPECT_EQ(feed->payload_since(v1), "");

  // One record changes: only it goes out, whole, in the form of the list.
  state->sessions->lock()->at("b").agent_says = "done";
  const uint64_t v2 = feed->refresh();
  EXPECT_GT(v2, v1);
  Json changed = *parse_json(feed->payload_since(v1));
  ASSERT_EQ(changed["changed"].size(), 1u);
  EXPECT_EQ(changed["changed"][0], (*parse_json(list_sessions(*state)))[2]);
  EXPECT_EQ(changed["positions"], Json::array({2})) << "where the whole list has it";
  EXPECT_TRUE(changed["removed"].empty());

  // A removal goes out as the id; a window two versions behind gets both changes.
  state->sessions->lock()->erase("a");
  const uint64_t v3 = feed->refresh();
  EXPECT_EQ(delta_of(feed->payload_since(v2)).removed, (Ids{"a"}));
  EXPECT_TRUE(delta_of(feed->payload_since(v2)).changed.empty());
  Delta behind = delta_of(feed->payload_since(v1));
  EXPECT_EQ(behind.changed, (Ids{"b"}));
  EXPECT_EQ(behind.removed, (Ids{"a"}));

  // An id that comes back is a changed record, not a removal.
  state->sessions->lock()->emplace("a", make("a", SessionStatus::Active, 40, 4));
  feed->refresh();
  Delta back = delta_of(feed->payload_since(v1));
  EXPECT_EQ(back.changed, (Ids{"a", "b"}));
  EXPECT_TRUE(back.removed.empty());
  EXPECT_EQ(delta_of(feed->payload_since(v3)).changed, (Ids{"a"}));

  // The whole list is the sorted array that list_sessions returns; an unknown version gets it too.
  EXPECT_EQ(feed->payload_since(std::nullopt), list_sessions(*state));
  EXPECT_EQ(feed->payload_since(v3 + 100), list_sessions(*state));
}

// The changes put into a list as the page puts them: the removed and the changed records out, then
// each changed record, in turn, at its position.
std::vector<Json> merged_as_the_page_does(const std::vector<Json>& held, const Json& changes) {
  std::set<std::string> out;
  for (const Json& id : changes.at("removed")) out.insert(id);
  for (const Json& r : changes.at("changed")) out.insert(r.at("id"));
  std::vector<Json> list;
  for (const Json& r : held)
    if (!out.contains(r.at("id"))) list.push_back(r);
  const Json& changed = changes.at("changed");
  const Json& positions = changes.at("positions");
  EXPECT_EQ(changed.size(), positions.size());
  for (size_t i = 0; i < changed.size() && i < positions.size(); ++i)
    list.insert(list.begin() + static_cast<ptrdiff_t>(std::min(positions[i].get<size_t>(), list.size())), changed[i]);
  return list;
}

// Applied one after the other to what the page held, the payloads always give the store's list in
// the host's order, whatever the writers did between two sends (a record changed twice, removed
// and added again, moved by its status or time, the terminal fields, the lists), for a window sent
// every change and for one sent every third. A window far behind many removals gets the whole
// list again.
TEST(SessionListFeed, ChangesAppliedInTurnAlwaysGiveTheStoresList) {
  auto state = make_app_state({}, nullptr);
  auto feed = make_session_list_feed(state->sessions);
  struct Page {
    std::vector<Json> list;  // the records, as merged
    std::optional<uint64_t> held;
  };
  Page page, lagging;
  auto send = [&](Page& to) {
    const uint64_t version = feed->refresh();
    const std::string payload = feed->payload_since(to.held);
    to.held = version;
    if (payload.empty()) return;
    Json parsed = *parse_json(payload);
    if (parsed.is_array()) to.list = parsed.get<std::vector<Json>>();
    else to.list = merged_as_the_page_does(to.list, parsed);
  };
  auto expect_same = [&](const Page& shown, int step) {
    ASSERT_EQ(shown.list, parse_json(list_sessions(*state))->get<std::vector<Json>>()) << "after step " << step;
  };
  constexpr SessionStatus kStatuses[] = {SessionStatus::Active, SessionStatus::Idle, SessionStatus::Awaiting};
  uint32_t rng = 7;
  auto next = [&](uint32_t n) { return (rng = rng * 1103515245u + 12345u) / 65536u % n; };
  for (int step = 0; step < 400; ++step) {
    for (int writes = next(4); writes >= 0; --writes) {
      auto sessions = state->sessions->lock();
      const std::string id = "s" + std::to_string(next(12));
      switch (next(5)) {
        case 0: sessions->erase(id); break;
        case 1: sessions->insert_or_assign(id, make(id, kStatuses[next(3)], next(50), step)); break;
        case 2: if (sessions->contains(id)) sessions->at(id).tasks.push_back(TaskItem{"t", "pending", std::nullopt}); break;
        case 3: if (sessions->contains(id)) sessions->at(id).identity.tab_name = "tab " + std::to_string(step); break;
        default: if (sessions->contains(id)) sessions->at(id).status = SessionStatus::Archived; break;
      }
    }
    send(page);
    expect_same(page, step);
    if (step % 3 == 2) {
      send(lagging);
      expect_same(lagging, step);
    }
  }

  // More removals than the feed keeps: a window from before them gets the whole list.
  const uint64_t before = feed->refresh();
  for (int round = 0; round < 3; ++round) {
    auto id = [round](int i) { return fmt::format("gone{}-{}", round, i); };
    for (int i = 0; i < 600; ++i) state->sessions->lock()->insert_or_assign(id(i), make(id(i), SessionStatus::Idle, 1, 1));
    feed->refresh();
    for (int i = 0; i < 600; ++i) state->sessions->lock()->erase(id(i));
    feed->refresh();
  }
  EXPECT_EQ(feed->payload_since(before), list_sessions(*state));
  send(page);
  expect_same(page, -1);
}

// A refresh holds the store's lock only to copy it: a hook line applied while the refresh compares
// the records does not wait for it, and the next refresh sends what it changed.
TEST(SessionListFeed, AHookLineIsAppliedWhileARefreshCompares) {
  platform::FakeProcessTable processes;  // the event names no real process
  platform::ScopedProcessTable scoped_processes(processes);
  auto state = make_app_state({}, nullptr);
  state->sessions->lock()->emplace("a", make("a", SessionStatus::Idle, 10, 1));
  std::promise<void> comparing, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> hold{true};
  auto feed = make_session_list_feed(state->sessions, [&] {
    if (!hold.exchange(false)) return;
    comparing.set_value();
    resumed.wait();
  });
  uint64_t first = 0;
  std::thread ui([&] { first = feed->refresh(); });
  comparing.get_future().wait();
  auto applied = std::async(std::launch::async, [&] {
    apply_hook_event(*state, agents::HookEvent(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "b"},
                                                    {"cwd", "/home/dev/shop"}, {"prompt", "Add the cart page"}}));
  });
  const bool applied_meanwhile = applied.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  resume.set_value();
  ui.join();
  applied.wait();
  EXPECT_TRUE(applied_meanwhile) << "the hook line waited for the refresh";
  feed->refresh();
  EXPECT_EQ(delta_of(feed->payload_since(first)).changed, (Ids{"b"}));
  EXPECT_EQ(feed->payload_since(std::nullopt), list_sessions(*state));
}

TEST(EventSequence, StartsAtOne) {
  // In a fresh run of this program (the other tests of this one have taken numbers already).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(next_event_seq() == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(EventSequence, NeverRepeatsAcrossThreads) {
  const uint64_t first = next_event_seq();
  std::vector<std::vector<uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(next_event_seq());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& mine : taken) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), first + 1);
  EXPECT_EQ(*all.rbegin(), first + 4000);
}

}  // namespace
}  // namespace mewlark
