// The awaiting marks of permission requests and questions, from the records the dispatcher marks.

#include "mewlark/app/sessions/awaiting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_event.h"

#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/base/account.h"
#include "mewlark/base/clock_fake.h"
#include "mewlark/base/env_fake.h"
#include "event_sequence.h"

namespace mewlark {
namespace {

using testing::latest_event_seq;

// The fake clock starts here, so expected times are exact sums such as kNow + 10.
constexpr int64_t kNow = 1'700'000'000'000;

// Runs the marking functions against a state in memory, with the clock, the environment and the
// process table replaced for the length of each test.
class AwaitingTest : public ::testing::Test {
 protected:
  AwaitingTest()
      : clock_(kNow), scoped_clock_(clock_), env_{{"USERNAME", "ann"}}, scoped_env_(env_), scoped_processes_(processes_) {}
  // Returns a copy, so a record taken earlier does not follow later marks. at() throws if the
  // session has no card.
  Session record(const std::string& id) { return state_->sessions->lock()->at(id); }
  // The question record of a session (no question items when `text` is none), its marks read
  // from the relay's line as the dispatcher reads them.
  static agents::QuestionRequest question(std::string session, std::optional<std::string> text, Json line = {},
                                          std::string agent = "Claude") {
    agents::QuestionRequest q;
    q.session_id = std::move(session);
    q.agent = std::move(agent);
    if (text) q.questions.push_back({.question = *text});
    // A defaulted line is JSON null and is turned into an empty object, so it reads as a relay
    // line without members.
    q.marks = agents::detail::marks_of(agents::HookEvent(line.is_null() ? Json::object() : line), "");
    return q;
  }
  // Leaves the marks at their defaults; a test that needs marks from a line sets them afterwards.
  static agents::PermissionRequest permission(std::string session, std::string tool, std::string target,
                                              std::string agent = "Claude") {
    agents::PermissionRequest r{.request_id = "r", .session_id = std::move(session), .agent = std::move(agent),
                                .tool = std::move(tool), .target = std::move(target), .risk = "low"};
    r.tool_input = Json::object();
    return r;
  }

  // Each fake is declared before the scoped object that refers to it, since members are built in
  // this order and destroyed in reverse.
  FakeClock clock_;
  ScopedClock scoped_clock_;
  FakeEnv env_;
  ScopedEnv scoped_env_;
  platform::FakeProcessTable processes_;  // pid chains name no real processes
  platform::ScopedProcessTable scoped_processes_;
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
};

TEST_F(AwaitingTest, QuestionCreatesOrUpdatesTheCard) {
  mark_session_awaiting_question(
      *state_, question("q1", "  Which one?\nA or B", Json{{"mewlark_pid_chain", {4, 5}}, {"permission_mode", "plan"}}));
  Session created = record("q1");
  EXPECT_EQ(created.title, "");
  EXPECT_EQ(created.user, account_display_name());
  EXPECT_EQ(created.agent, "Claude");
  EXPECT_EQ(created.terminal, "Terminal") << "no terminal is known yet";
  EXPECT_EQ(created.status, SessionStatus::Awaiting);
  // Only the first line of the question is shown, without its leading spaces: "  Which one?\nA or
  // B" becomes "Which one?".
  EXPECT_EQ(created.agent_says, "Which one?");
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
  known.status = SessionStatus::Idle;
  clock_.advance_ms(10);
  // A record without question items makes the card say "Question". The agent is overwritten, while
  // the empty line, which has no pid chain, leaves the stored chain alone.
  mark_session_awaiting_question(*state_, question("q2", std::nullopt, {}, "Codex"));
  Session updated = record("q2");
  EXPECT_EQ(updated.title, "T");
  EXPECT_EQ(updated.terminal, "WezTerm");
  EXPECT_EQ(updated.you_say, "p");
  EXPECT_EQ(updated.agent, "Codex");
  EXPECT_EQ(updated.agent_says, "Question");
  EXPECT_EQ(updated.last_event_at, kNow + 10);
  EXPECT_EQ(updated.last_running_event_at, kNow + 10);
  EXPECT_EQ(updated.identity.pid_chain, (std::vector<uint32_t>{4, 5}));

  // 250 letters are cut to 200 and followed by an ellipsis, which is three bytes in UTF-8, so the
  // text is 203 bytes long.
  mark_session_awaiting_question(*state_, question("q3", std::string(250, 'w')));
  EXPECT_EQ(record("q3").agent_says, std::string(200, 'w') + "\xE2\x80\xA6");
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
  // The line carries the same chain as the card and names no pane; that absence must not clear the
  // tmux and WezTerm fields.
  mark_session_awaiting_question(
      *state_, question("t", "Which?", Json{{"mewlark_pid_chain", {4, 5}}, {"mewlark_console_hwnd", nullptr}}));
  EXPECT_EQ(record("t").identity.tmux_pane, "%3");
  EXPECT_EQ(record("t").identity.tmux_socket, "/tmp/tmux-0/default");
  EXPECT_EQ(record("t").identity.wezterm_pane, "7");
}

TEST_F(AwaitingTest, PermissionMarkNamesToolAndTarget) {
  // The text is the tool, one space and the target, with nothing trimmed: " Edit " and " a.txt"
  // give three spaces in a row, one from each part and the joining one. An empty target gives the
  // tool's name and an ellipsis.
  const std::pair<agents::PermissionRequest, const char*> cases[] = {
      {permission("p", "Bash", "npm test"), "Bash npm test"},
      {permission("p", "Bash", ""), "Bash\xE2\x80\xA6"},
      {permission("p", " Edit ", " a.txt"), " Edit   a.txt"},
  };
  // The cases share session p, so the second and third also show that a mark replaces the text of
  // a card that is already awaiting.
  for (const auto& [request, says] : cases) {
    mark_session_awaiting_permission(*state_, request);
    EXPECT_EQ(record("p").agent_says, says);
    EXPECT_EQ(record("p").status, SessionStatus::Awaiting);
  }
}

TEST_F(AwaitingTest, CodexPermissionEndsTheStoppedState) {
  // Two stopped sessions, so that the check below can tell removing one entry from clearing the
  // whole map.
  state_->codex_stop_times->lock()->emplace("codex:1", kNow - 5);
  state_->codex_stop_times->lock()->emplace("codex:2", kNow - 5);
  mark_session_awaiting_permission(*state_, permission("codex:1", "Bash", "", "Codex"));
  EXPECT_EQ(*state_->codex_stop_times->lock(), (std::unordered_map<std::string, int64_t>{{"codex:2", kNow - 5}}));
}

// A record's marks are read from the relay's line: they stamp the card's permission mode and terminal
// identity, whatever types the line's members had; a Codex session (by its id or its agent) is no
// longer a stopped one.
TEST_F(AwaitingTest, PermissionRecordMarksItsCardFromItsLine) {
  // A request, the raw line its marks are read from, and what the card must hold afterwards. The
  // codex flag says whether the session's stop time must be gone.
  struct Case {
    agents::PermissionRequest request;
    Json line;
    std::optional<std::string> mode;
    std::vector<uint32_t> chain;
    std::optional<std::string> title;
    bool codex;
  };
  std::vector<Case> cases;
  cases.push_back({permission("s1", "Bash", "ls"), Json::object(), std::nullopt, {}, std::nullopt, false});
  // The mode is trimmed to "plan". Of the chain 7, -1, 9, "x" only 7 and 9 are kept: bad elements
  // are dropped one by one and do not spoil the rest.
  cases.push_back({permission("s2", "Bash", ""),
                   {{"permission_mode", "  plan "}, {"mewlark_pid_chain", {7, -1, 9, "x"}},
                    {"mewlark_console_title", "build [mk-s2]"}, {"mewlark_wt_pid", 40}, {"mewlark_wt_hwnd", 1234},
                    {"mewlark_console_hwnd", 99}},
                   "plan", {7, 9}, "build [mk-s2]", false});
  // A blank mode and members of the wrong type count as absent. The chain "4" is a string and not
  // an array, so no pid is taken from it.
  cases.push_back({permission("s3", "Bash", "x"),
                   {{"permission_mode", "   "}, {"mewlark_pid_chain", "4"}, {"mewlark_console_title", 5},
                    {"mewlark_wt_pid", -3}, {"mewlark_wt_hwnd", "h"}, {"mewlark_console_hwnd", nullptr}},
                   std::nullopt, {}, std::nullopt, false});
  // Known as Codex by its id alone, since the agent is the default Claude. The next case is the
  // reverse: a plain id with the agent in lower case.
  cases.push_back({permission("codex:1", "Bash", "y"), Json::object(), std::nullopt, {}, std::nullopt, true});
  cases.push_back({permission("c2", "Bash", "z", "codex"), {{"permission_mode", 3}}, std::nullopt, {}, std::nullopt, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.session_id);
    c.request.marks = agents::detail::marks_of(agents::HookEvent(c.line), "");
    // A new state for each case, so no card or stop time carries over from the one before; the
    // fixture's state_ is not used here.
    std::shared_ptr<AppState> state = make_app_state({}, nullptr);
    state->codex_stop_times->lock()->emplace(c.request.session_id, kNow - 5);
    state->codex_stop_times->lock()->emplace("other", kNow - 5);
    mark_session_awaiting_permission(*state, c.request);
    const Session got = state->sessions->lock()->at(c.request.session_id);
    EXPECT_EQ(got.status, SessionStatus::Awaiting);
    EXPECT_EQ(got.permission_mode, c.mode);
    EXPECT_EQ(got.identity.pid_chain, c.chain);
    EXPECT_EQ(got.identity.console_title, c.title);
    // The stop time stays for the Claude cases and goes for the Codex ones, while the unrelated
    // entry must survive both.
    EXPECT_EQ(state->codex_stop_times->lock()->contains(c.request.session_id), !c.codex);
    EXPECT_TRUE(state->codex_stop_times->lock()->contains("other"));
  }
}

TEST_F(AwaitingTest, ResumeOnlyWakesAwaitingSessions) {
  mark_session_awaiting_question(*state_, question("s", "Q"));
  using Other = std::pair<const char*, SessionStatus>;
  // These cards are copies of the awaiting one that differ only in id and status, so the status
  // alone explains why they are refused.
  for (const auto& [other, status] :
       {Other{"idle", SessionStatus::Idle}, Other{"archived", SessionStatus::Archived}, Other{"active", SessionStatus::Active}}) {
    Session s = record("s");
    s.id = other;
    s.status = status;
    state_->sessions->lock()->emplace(other, s);
  }
  // Read after the setup, whose marks use up numbers too, so that the sum below starts from a
  // known point.
  const uint64_t before = latest_event_seq(*state_->sessions);
  for (const char* id : {"idle", "archived", "active", "unknown"}) {
    EXPECT_FALSE(resume_awaiting_session(*state_, id)) << id;
  }
  EXPECT_EQ(latest_event_seq(*state_->sessions), before) << "nothing changed";
  EXPECT_EQ(record("idle").status, SessionStatus::Idle);

  clock_.advance_ms(3);
  EXPECT_TRUE(resume_awaiting_session(*state_, "s"));
  Session resumed = record("s");
  EXPECT_EQ(resumed.status, SessionStatus::Active);
  EXPECT_EQ(resumed.agent_says, std::nullopt);
  // The four refused calls take before + 1 to before + 4, and the successful one stamps before +
  // 5. The numbers on cards can therefore skip, but they still grow.
  EXPECT_EQ(resumed.last_event_seq, before + 5) << "each refusal used up a number";
  EXPECT_EQ(resumed.last_event_at, kNow + 3);
}

}  // namespace
}  // namespace mewlark
