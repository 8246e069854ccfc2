// focus_terminal reaches the focus dispatch over the session store: it runs as a spawned task,
// finds the session's identity, routes by host kind and reports the dispatch's pid or error; the
// tab-level routes read and write the store through the application's services.

#include "commands_wiring_support.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/platform/process_signals_fake.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/platform/windows_fake.h"
#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/terminal/route.h"

namespace mewlark::testing {
namespace {

TerminalIdentity identity(std::vector<terminal::Pid> chain,
                          std::optional<terminal::TerminalHostKind> host_kind = std::nullopt,
                          std::optional<uint32_t> host_pid = std::nullopt) {
  TerminalIdentity out;
  out.pid_chain = std::move(chain);
  out.host_kind = host_kind;
  out.host_pid = host_pid;
  return out;
}

class FocusWiringTest : public WiringTest {
 protected:
  // The terminal commands wired again with the waits these tests would sit through shortened: no
  // window manager here (a raised window is active at once), and an agent under the fake signals
  // never ends.
  FocusWiringTest() {
    TerminalCommandServices services = app_terminal_services(app, state);
    services.services.timings.answer.settle_ms = 0;
    services.services.timings.tab_end.terminate_wait = std::chrono::milliseconds(20);
    register_terminal_commands(table, std::move(services));
  }
  void add_window(platform::WindowHandle handle, terminal::Pid pid) {
    platform::FakeWindows::Window window;
    window.handle = handle;
    window.pid = pid;
    window.title = "agent";
    windows_.add(window);
  }
  void add_session(const std::string& id, TerminalIdentity identity) {
    Session record;
    record.id = id;
    record.identity = std::move(identity);
    state->sessions->lock()->emplace(id, std::move(record));
  }
  // The agent (4243) in an xterm (4242) whose window is 77.
  void xterm_with_agent() {
    processes_.add({.pid = 4242, .parent_pid = 1, .name = "xterm"});
    // The agent is in front of its terminal, so an answer may be typed there.
    processes_.add({.pid = 4243, .parent_pid = 4242, .name = "claude",
                    .groups = platform::ProcessGroups{4243, 4243, "/dev/pts/5"}});
    add_window(77, 4242);
  }
  platform::FakeWindows windows_;
  platform::ScopedWindows scoped_windows_{windows_};
  platform::FakeProcessTable processes_;
  platform::ScopedProcessTable scoped_processes_{processes_};
};

TEST_F(FocusWiringTest, FocusTerminalRoutesTheStoredIdentity) {
  xterm_with_agent();
  add_session("s-chain", identity({4244, 4243, 4242, 1}, terminal::TerminalHostKind::Unknown));
  add_session("s-wez", identity({5555}, terminal::TerminalHostKind::WezTerm, 9));

  auto pending = send("third", "focus_terminal", {{"sessionId", "s-chain"}});
  EXPECT_FALSE(pending->answer()) << "the dispatch must not run on the calling thread";
  run_spawned();
  ASSERT_TRUE(pending->answer());
  EXPECT_EQ(pending->answer()->value, Json(4242)) << pending->answer()->error.value_or("");
  EXPECT_NE(std::find(windows_.calls.begin(), windows_.calls.end(), "activate 77"), windows_.calls.end());

  struct Case {
    std::string id;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", "session missing has no recorded pid chain — older payload before Sprint 3.5?"},
           // The WezTerm setting is missing from the store, so its route refuses.
           {"s-wez", "WezTerm support is disabled"},
       }) {
    EXPECT_EQ(call("main", "focus_terminal", {{"sessionId", c.id}}).error, c.error) << c.id;
  }
  discovery::wezterm_support_override().store(0);
  discovery::wezterm_cli_override().store(0);
}

TEST_F(FocusWiringTest, FocusTerminalArgumentErrors) {
  for (const Json& args : {Json::object(), Json{{"sessionId", 5}}, Json{{"session_id", "s"}}}) {
    auto recorder = send("main", "focus_terminal", args);
    ASSERT_TRUE(recorder->answer()) << args.dump();
    ASSERT_TRUE(recorder->answer()->error);
    EXPECT_NE(recorder->answer()->error->find("sessionId"), std::string::npos) << *recorder->answer()->error;
  }
  EXPECT_TRUE(spawned.empty());
}

// What a route changes on a session happens under the store's lock, and only the session it asks
// for: a pane found during a focus goes on the session that is still the one copied.
TEST_F(FocusWiringTest, IdentityUpdatesReachOnlyTheSessionAsked) {
  add_session("w", identity({10, 11}, terminal::TerminalHostKind::WezTerm, 11));
  add_session("moved", identity({20}, terminal::TerminalHostKind::VsCode, 21));
  const uint64_t before = next_event_seq();
  auto services = app_route_services(state);
  const auto store_pane = [](TerminalIdentity& stored) {
    if (stored.host_kind != terminal::TerminalHostKind::WezTerm) return false;
    stored.wezterm_pane = "12";
    stored.wezterm_socket = "/run/wez";
    return true;
  };

  // A change that changes nothing leaves the session as it was.
  services.update_identity("w", [](TerminalIdentity&) { return false; });
  EXPECT_EQ(state->sessions->lock()->at("w").identity.wezterm_pane, std::nullopt);
  EXPECT_EQ(state->sessions->lock()->at("w").last_event_seq, 0u);

  services.update_identity("w", store_pane);
  // A session whose host changed meanwhile, and one that is gone, keep what they had.
  services.update_identity("moved", store_pane);
  services.update_identity("gone", store_pane);

  auto sessions = state->sessions->lock();
  const Session& written = sessions->at("w");
  EXPECT_EQ(written.identity.wezterm_pane, "12");
  EXPECT_EQ(written.identity.wezterm_socket, "/run/wez");
  EXPECT_GT(written.last_event_seq, before);
  EXPECT_EQ(sessions->at("moved").identity.wezterm_pane, std::nullopt);
  EXPECT_EQ(sessions->at("moved").last_event_seq, 0u);
  EXPECT_EQ(sessions->size(), 2u);
}

TEST_F(FocusWiringTest, RoutesCopyTheStoreAndReadSettings) {
  TerminalIdentity in_terminal;
  in_terminal.wt_pid = 5;
  in_terminal.wt_hwnd = 50;
  in_terminal.tab_name = "one";
  in_terminal.tab_index = 0;
  add_session("a", in_terminal);
  add_session("b", identity({7}));
  auto services = app_route_services(state);

  const std::vector<terminal::StoredSession> copy = services.sessions();
  ASSERT_EQ(copy.size(), 2u);
  const auto& a = copy[0].id == "a" ? copy[0] : copy[1];
  EXPECT_EQ(a.identity.wt_pid, 5u);
  EXPECT_EQ(a.identity.wt_hwnd, 50);
  EXPECT_EQ(a.identity.tab_name, "one");

  EXPECT_TRUE(services.setting("integrations.vscode_bridge_enabled", true));
  ASSERT_TRUE(store->set_setting("integrations.vscode_bridge_enabled", "false"));
  EXPECT_FALSE(services.setting("integrations.vscode_bridge_enabled", true));

  // The WezTerm switches follow their setting whenever they are read.
  EXPECT_FALSE(services.wezterm().support);
  ASSERT_TRUE(store->set_setting("integrations.wezterm_enabled", "true"));
  const terminal::WezTermSwitches on = services.wezterm();
  EXPECT_TRUE(on.support);
  EXPECT_TRUE(on.cli);
  discovery::wezterm_support_override().store(0);
  discovery::wezterm_cli_override().store(0);
}

TEST_F(FocusWiringTest, AnswerInTerminalGoesThroughTheFocusDispatch) {
  xterm_with_agent();
  add_session("q", identity({4244, 4243, 4242}, terminal::TerminalHostKind::Unknown));

  // No console takes input records here, so the choice goes to the focused window as Ctrl+2.
  auto pending = send("main", "answer_question_in_terminal",
                      {{"sessionId", "q"}, {"choiceIndex", 1}, {"optionCount", 3}, {"freeform", nullptr}});
  EXPECT_FALSE(pending->answer());
  run_spawned();
  ASSERT_TRUE(pending->answer());
  EXPECT_EQ(pending->answer()->value, Json(nullptr)) << pending->answer()->error.value_or("");
  EXPECT_NE(std::find(windows_.calls.begin(), windows_.calls.end(), "activate 77"), windows_.calls.end());
  EXPECT_TRUE(std::any_of(windows_.calls.begin(), windows_.calls.end(),
                          [](const std::string& c) { return c.starts_with("key"); }));

  struct Case {
    std::string window;
    Json args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"main", {{"sessionId", "q"}, {"optionCount", 3}}, "empty question answer"},
           {"main", {{"sessionId", "nope"}, {"choiceIndex", 0}},
            "session nope has no recorded pid chain — older payload before Sprint 3.5?"},
           {"settings", {{"sessionId", "q"}, {"choiceIndex", 0}}, "command not allowed from webview 'settings'"},
           {"main", {{"sessionId", "q"}, {"choiceIndex", 1} , {"optionCount", -1}},
            "invalid args `optionCount` for command `answer_question_in_terminal`: expected a non-negative integer"},
           {"main", {{"sessionId", "q"}, {"choiceIndex", int64_t{1} << 40}},
            "invalid args `choiceIndex` for command `answer_question_in_terminal`: expected a signed 32-bit integer"},
       }) {
    EXPECT_EQ(call(c.window, "answer_question_in_terminal", c.args).error, c.error) << c.args.dump();
  }
}

TEST_F(FocusWiringTest, DismissRemovesTheCardOnlyWhenTheSessionsTerminalPlaceIsDone) {
  platform::FakeProcessSignals signals;
  platform::ScopedProcessSignals scoped_signals(signals);
  // The agent runs outside any terminal, under a stand-in for the service manager: it alone is
  // asked to end. It does not end here, so the command says so and the card stays.
  processes_.add({.pid = 4240, .parent_pid = 1, .name = "systemd"});
  processes_.add({.pid = 4242, .parent_pid = 4240, .name = "claude"});
  add_session("running", identity({4243, 4242, 4240, 1}, terminal::TerminalHostKind::Unknown));
  auto refused = send("main", "dismiss_session", {{"sessionId", "running"}});
  run_spawned();
  ASSERT_TRUE(refused->answer());
  EXPECT_EQ(refused->answer()->error, "the session's agent did not end");
  EXPECT_EQ(signals.calls, std::vector<std::string>{"term 4242"});
  EXPECT_TRUE(state->sessions->lock()->contains("running"));
  EXPECT_FALSE(state->dismissed_sessions->lock()->contains("running"));
  EXPECT_TRUE(host.events_named("mewlark:sessions").empty());
  state->sessions->lock()->erase("running");

  // A session of which nothing runs any more: its card goes, nothing is closed.
  add_session("d", {});
  add_session("keep", {});
  // Dismissing closes a terminal window: only the bar may ask for it, and a refused call leaves the card.
  for (std::string_view window : {"settings", "third"}) {
    EXPECT_EQ(call(window, "dismiss_session", {{"sessionId", "d"}}).error,
              "command not allowed from webview '" + std::string(window) + "'");
  }
  EXPECT_TRUE(state->sessions->lock()->contains("d"));
  EXPECT_FALSE(state->dismissed_sessions->lock()->contains("d"));
  auto pending = send("main", "dismiss_session", {{"sessionId", "d"}});
  EXPECT_FALSE(pending->answer());
  run_spawned();
  ASSERT_TRUE(pending->answer());
  EXPECT_EQ(pending->answer()->value, Json(nullptr)) << pending->answer()->error.value_or("");
  EXPECT_TRUE(state->dismissed_sessions->lock()->contains("d"));
  EXPECT_FALSE(state->sessions->lock()->contains("d"));
  auto lists = host.events_named("mewlark:sessions");
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].payload.size(), 1u);
  EXPECT_EQ(lists[0].payload[0]["id"], "keep");

  EXPECT_EQ(call("main", "dismiss_session", {{"sessionId", "d"}}).error, "session d not found");
  EXPECT_EQ(host.events_named("mewlark:sessions").size(), 1u);
}

}  // namespace
}  // namespace mewlark::testing
