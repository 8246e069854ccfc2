#include "mewlark/app/sessions/session_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "mewlark/base/json.h"
#include "test_support.h"

namespace mewlark {
namespace {

using testing::LogCapture;
using testing::RecordingEmitter;

Session make(std::string id, std::string status, int64_t last_event_at, uint64_t seq,
             std::string agent = "Claude") {
  Session s;
  s.id = std::move(id);
  s.status = std::move(status);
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
  EXPECT_EQ(ids_in_order({make("awaiting-late", "awaiting", 9000, 9), make("active-early", "active", 1000, 1)}),
            (std::vector<std::string>{"active-early", "awaiting-late"}));
  EXPECT_EQ(ids_in_order({make("idle", "idle", 100, 1), make("awaiting", "awaiting", 200, 1),
                          make("odd-case", "Active", 300, 1)}),
            (std::vector<std::string>{"odd-case", "awaiting", "idle"}));
  EXPECT_EQ(ids_in_order({make("low", "idle", 5, 1), make("high", "idle", 5, 2)}),
            (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(ids_in_order({make("c", "idle", 5, 0, "codex"), make("b", "idle", 5, 0, "Codex"),
                          make("a", "idle", 5, 0, "Claude"), make("z", "idle", 5, 0, "Cl")}),
            (std::vector<std::string>{"z", "a", "b", "c"}));
  EXPECT_EQ(ids_in_order({make("s2", "idle", 5, 0), make("s1", "idle", 5, 0)}),
            (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(ids_in_order({make("archived", "archived", 99999, 99), make("old", "idle", 1, 0)}),
            (std::vector<std::string>{"old", "archived"}));
}

TEST(SessionJson, AbsentValuesAreLeftOutAndKeysKeepTheirOrder) {
  Session bare = make("s1", "idle", 20, 3);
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
  full.reply = "r";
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
  full.identity.host_kind = "wezterm";
  full.identity.host_pid = 7;
  full.identity.host_hwnd = 8;
  full.identity.wezterm_pane = "3";
  full.identity.wezterm_socket = "/tmp/s";
  EXPECT_EQ(serialize_sessions({full}),
            R"([{"id":"s1","user":"ann","title":"say \"hi\"\n","agent":"Claude","terminal":"Windows Terminal",)"
            R"("permissionMode":"plan","youSay":"y","reply":"r","timeAgo":"1m","status":"idle","lastEventSeq":3,)"
            R"("pidChain":[12,40],"createdAt":10,"lastEventAt":20,"lastRunningEventAt":15,)"
            R"("tasks":[{"content":"t1","status":"pending"},{"content":"t2","status":"completed","activeForm":"Doing t2"}],)"
            R"("subagents":[{"id":"sa","title":"Explore","status":"in_progress","lastEventAt":7},)"
            R"({"id":"sb","title":"Plan","kind":"planner","status":"failed","lastEventAt":8}],)"
            R"("consoleTitle":"[mk-s1]","wtPid":4000000000,"wtHwnd":-5,"tabAutomationId":"tab","tabName":"name",)"
            R"("tabIndex":2,"consoleHwnd":6,"hostKind":"wezterm","hostPid":7,"hostHwnd":8,"weztermPane":"3",)"
            R"("weztermSocket":"/tmp/s"}])");
  // Whatever the texts hold, the array parses back.
  full.reply = std::string("bad \xff utf8 \x01");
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

  state->sessions->lock()->emplace("a", make("a", "active", 10, 4));
  state->sessions->lock()->emplace("b", make("b", "idle", 20, 5));
  auto missing = archive_session(*state, emitter, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "session nope not found");
  EXPECT_EQ(emitter.events.size(), 1u);

  ASSERT_TRUE(archive_session(*state, emitter, "a").has_value());
  ASSERT_EQ(emitter.events.size(), 2u);
  Session a = state->sessions->lock()->at("a");
  EXPECT_EQ(a.status, "archived");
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

TEST(EventSequence, StartsAtOneAndNeverRepeatsAcrossThreads) {
  event_seq_counter().store(0);
  EXPECT_EQ(next_event_seq(), 1u);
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
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), 4001u);
}

}  // namespace
}  // namespace mewlark
