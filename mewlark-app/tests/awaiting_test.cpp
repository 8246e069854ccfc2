#include "mewlark/app/sessions/awaiting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/base/account.h"
#include "mewlark/base/clock_fake.h"
#include "mewlark/base/env_fake.h"

namespace mewlark {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

class AwaitingTest : public ::testing::Test {
 protected:
  AwaitingTest()
      : clock_(kNow), scoped_clock_(clock_), env_{{"USERNAME", "ann"}}, scoped_env_(env_), scoped_processes_(processes_) {}
  Session record(const std::string& id) { return state_->sessions->lock()->at(id); }

  FakeClock clock_;
  ScopedClock scoped_clock_;
  FakeEnv env_;
  ScopedEnv scoped_env_;
  platform::FakeProcessTable processes_;  // pid chains name no real processes
  platform::ScopedProcessTable scoped_processes_;
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
};

TEST_F(AwaitingTest, QuestionCreatesOrUpdatesTheCard) {
  mark_session_awaiting_question(*state_, Json{{"session_id", "q1"}, {"question", "  Which one?\nA or B"},
                                               {"mewlark_pid_chain", {4, 5}}, {"permissionMode", "plan"}});
  Session created = record("q1");
  EXPECT_EQ(created.title, "");
  EXPECT_EQ(created.user, account_display_name());
  EXPECT_EQ(created.agent, "Claude");
  EXPECT_EQ(created.terminal, "Terminal") << "no terminal is known yet";
  EXPECT_EQ(created.status, "awaiting");
  EXPECT_EQ(created.reply, "Which one?");
  EXPECT_EQ(created.permission_mode, "plan");
  EXPECT_EQ(created.identity.pid_chain, (std::vector<uint32_t>{4, 5}));
  EXPECT_GT(created.last_event_seq, 0u);
  EXPECT_EQ(created.created_at, created.last_event_at);

  // An existing card keeps its title, terminal and prompt line.
  Session& known = (*state_->sessions->lock())["q2"] = created;
  known.id = "q2";
  known.title = "T";
  known.terminal = "WezTerm";
  known.you_say = "p";
  known.status = "idle";
  clock_.advance_ms(10);
  mark_session_awaiting_question(*state_, Json{{"session_id", "q2"}, {"question", 7}, {"agent", "Codex"}});
  Session updated = record("q2");
  EXPECT_EQ(updated.title, "T");
  EXPECT_EQ(updated.terminal, "WezTerm");
  EXPECT_EQ(updated.you_say, "p");
  EXPECT_EQ(updated.agent, "Codex");
  EXPECT_EQ(updated.reply, "Question");
  EXPECT_EQ(updated.last_event_at, kNow + 10);
  EXPECT_EQ(updated.last_running_event_at, kNow + 10);
  EXPECT_EQ(updated.identity.pid_chain, (std::vector<uint32_t>{4, 5}));

  mark_session_awaiting_question(*state_, Json{{"session_id", "q3"}, {"question", std::string(250, 'w')}});
  EXPECT_EQ(record("q3").reply, std::string(200, 'w') + "\xE2\x80\xA6");
}

TEST_F(AwaitingTest, AQuestionRecordKeepsThePaneTheRunReported) {
  // The relay's message reported the session in a tmux pane; the question record made from a
  // message of the same run holds its chain but not the pane: the pane is still the session's.
  Session& known = (*state_->sessions->lock())["t"];
  known.id = "t";
  known.identity.pid_chain = {4, 5};
  known.identity.tmux_pane = "%3";
  known.identity.tmux_socket = "/tmp/tmux-0/default";
  known.identity.wezterm_pane = "7";
  mark_session_awaiting_question(*state_, Json{{"session_id", "t"}, {"question", "Which?"},
                                               {"mewlark_pid_chain", {4, 5}}, {"mewlark_console_hwnd", nullptr}});
  EXPECT_EQ(record("t").identity.tmux_pane, "%3");
  EXPECT_EQ(record("t").identity.tmux_socket, "/tmp/tmux-0/default");
  EXPECT_EQ(record("t").identity.wezterm_pane, "7");
}

TEST_F(AwaitingTest, PermissionReplyNamesToolAndTarget) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"session_id", "p"}, {"tool", "Bash"}, {"target", "npm test"}}, "Bash npm test"},
      {Json{{"session_id", "p"}, {"tool", "Bash"}, {"target", ""}}, "Bash\xE2\x80\xA6"},
      {Json{{"session_id", "p"}}, "Tool\xE2\x80\xA6"},
      {Json{{"session_id", "p"}, {"tool", " Edit "}, {"target", " a.txt"}}, " Edit   a.txt"},
  };
  for (const auto& [request, reply] : cases) {
    mark_session_awaiting_permission(*state_, request);
    EXPECT_EQ(record("p").reply, reply);
    EXPECT_EQ(record("p").status, "awaiting");
  }
}

TEST_F(AwaitingTest, CodexPermissionEndsTheStoppedState) {
  state_->codex_stop_times->lock()->emplace("codex:1", kNow - 5);
  state_->codex_stop_times->lock()->emplace("codex:2", kNow - 5);
  mark_session_awaiting_permission(*state_, Json{{"session_id", "codex:1"}, {"agent", "Codex"}, {"tool", "Bash"}});
  EXPECT_EQ(*state_->codex_stop_times->lock(), (std::unordered_map<std::string, int64_t>{{"codex:2", kNow - 5}}));
}

// The dispatcher marks a granted request from the normalised record without building its JSON
// form; both must leave the same card, stop times and terminal identity.
TEST_F(AwaitingTest, PermissionRecordMarksAsItsJsonFormDoes) {
  auto request = [](std::string session, std::string agent, std::string target) {
    agents::PermissionRequest r{.request_id = "r", .session_id = std::move(session), .agent = std::move(agent),
                                .tool = "Bash", .target = std::move(target), .risk = "low"};
    r.tool_input = Json::object();
    return r;
  };
  std::vector<agents::PermissionRequest> cases;
  cases.push_back(request("s1", "Claude", "ls"));  // no context at all: every member null
  cases.push_back(request("s2", "Claude", ""));
  cases.back().permission_mode = "  plan ";
  cases.back().context = {.pid_chain = {7, -1, 9, "x"}, .console_title = "build [mk-s2]", .wt_pid = 40,
                          .wt_hwnd = 1234, .console_hwnd = 99};
  cases.push_back(request("s3", "Claude", "x"));
  cases.back().permission_mode = "   ";
  cases.back().context = {.pid_chain = "4", .console_title = 5, .wt_pid = -3, .wt_hwnd = "h", .console_hwnd = nullptr};
  cases.push_back(request("codex:1", "Claude", "y"));  // Codex by its id
  cases.push_back(request("c2", "codex", "z"));        // Codex by its agent, any case
  cases.back().permission_mode = 3;

  // A record's marks are read from the same line as its context members.
  for (auto& r : cases) {
    const Json line = {{"permission_mode", r.permission_mode},
                       {"mewlark_pid_chain", r.context.pid_chain},
                       {"mewlark_console_title", r.context.console_title},
                       {"mewlark_wt_pid", r.context.wt_pid},
                       {"mewlark_wt_hwnd", r.context.wt_hwnd},
                       {"mewlark_console_hwnd", r.context.console_hwnd}};
    r.marks = agents::detail::marks_of(agents::HookEvent(line), "");
  }

  for (const auto& r : cases) {
    std::shared_ptr<AppState> from_json = make_app_state({}, nullptr);
    std::shared_ptr<AppState> from_record = make_app_state({}, nullptr);
    for (auto* state : {&from_json, &from_record}) {
      (*state)->codex_stop_times->lock()->emplace(r.session_id, kNow - 5);
      (*state)->codex_stop_times->lock()->emplace("other", kNow - 5);
    }
    mark_session_awaiting_permission(*from_json, agents::to_json(r));
    mark_session_awaiting_permission(*from_record, r);
    Session expected = from_json->sessions->lock()->at(r.session_id);
    Session got = from_record->sessions->lock()->at(r.session_id);
    EXPECT_GT(got.last_event_seq, expected.last_event_seq);
    got.last_event_seq = expected.last_event_seq;
    EXPECT_EQ(got, expected) << r.session_id;
    EXPECT_EQ(*from_record->codex_stop_times->lock(), *from_json->codex_stop_times->lock()) << r.session_id;
  }
}

TEST_F(AwaitingTest, ResumeOnlyWakesAwaitingSessions) {
  mark_session_awaiting_question(*state_, Json{{"session_id", "s"}, {"question", "Q"}});
  for (const char* other : {"idle", "archived", "Awaiting"}) {
    Session s = record("s");
    s.id = other;
    s.status = other;
    state_->sessions->lock()->emplace(other, s);
  }
  const uint64_t before = event_seq_counter().load();
  for (const char* id : {"idle", "archived", "Awaiting", "unknown"}) {
    EXPECT_FALSE(resume_awaiting_session(*state_, id)) << id;
  }
  EXPECT_EQ(event_seq_counter().load(), before + 4);
  EXPECT_EQ(record("idle").status, "idle");

  clock_.advance_ms(3);
  EXPECT_TRUE(resume_awaiting_session(*state_, "s"));
  Session resumed = record("s");
  EXPECT_EQ(resumed.status, "active");
  EXPECT_EQ(resumed.reply, std::nullopt);
  EXPECT_EQ(resumed.last_event_seq, before + 5);
  EXPECT_EQ(resumed.last_event_at, kNow + 3);
}

TEST(TitleStamps, StrippedIdCutToEightCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"codex:0123456789", "[mk-01234567]"},
      {"aider-live:4242", "[mk-4242]"},
      {"cursor:abcdefgh", "[mk-cursor:a]"},
      {"", "[mk-]"},
      {"äöüßéèêëxyz", "[mk-äöüßéèêë]"},
      {"codex:aider-live:1", "[mk-aider-li]"},
  };
  for (auto [id, stamp] : cases) EXPECT_EQ(title_stamp_for_session(id), stamp) << id;
  EXPECT_EQ(session_title_stamps("abcdefghij"), std::make_pair(std::string("[mk-abcdefgh]"), std::string("[tn-abcdefgh]")));
}

}  // namespace
}  // namespace mewlark
