// kitty's remote control as its route uses it, against a scripted kitty.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/platform/kitty_remote_fake.h"
#include "mewlark/terminal/route_timings.h"
#include "routes/kitty.h"

namespace mewlark::terminal {
namespace {

using platform::FakeKittyRemote;
using platform::KittyCommand;

// kitty's `ls`: one OS window (X id 4242) with two tabs; window 3 (shell 300, agent 301 in its
// foreground) is in the second tab, which is not shown.
Json ls_data(bool second_tab_shown, bool closed = false) {
  Json w1{{"id", 1}, {"pid", 100}, {"title", "other"}, {"is_active_window", true}, {"is_focused", !second_tab_shown},
          {"foreground_processes", Json::array({{{"pid", 100}}})}};
  Json w3{{"id", 3}, {"pid", 300}, {"title", "agent [mk-abcdef12]"}, {"is_active_window", true},
          {"is_focused", second_tab_shown},
          {"foreground_processes", Json::array({{{"pid", 301}, {"cmdline", Json::array({"claude"})}}})}};
  Json tabs = Json::array({{{"id", 1}, {"is_active_tab", !second_tab_shown}, {"windows", Json::array({w1})}}});
  if (!closed) tabs.push_back({{"id", 2}, {"is_active_tab", second_tab_shown}, {"windows", Json::array({w3})}});
  // kitty sends the list as JSON text.
  return Json(Json::array({{{"id", 1}, {"platform_window_id", 4242}, {"tabs", tabs}}}).dump());
}

class KittyRoute : public testing::FakePlatform {
 protected:
  FakeKittyRemote kitty_;
  platform::ScopedKittyRemote scoped_kitty_{kitty_};
  bool shown_ = false;
  bool focus_works_ = true;
  bool closed_ = false;
  KittyTarget target_{"unix:/run/kitty-7", "3", 300};

  void SetUp() override {
    kitty_.respond = [this](const std::string&, const KittyCommand& c) -> std::expected<Json, std::string> {
      if (c.cmd == "ls") return ls_data(shown_, closed_);
      if (c.cmd == "focus-window" && focus_works_) shown_ = true;
      if (c.cmd == "close-window") closed_ = true;
      return Json(nullptr);
    };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& call : kitty_.calls) out.push_back(call.command.cmd);
    return out;
  }
};

TEST_F(KittyRoute, FocusShowsTheSessionsWindowAndChecksKittyDidIt) {
  auto window = focus_kitty_window(target_);
  ASSERT_TRUE(window) << window.error().text;
  EXPECT_EQ(window->id, 3u);
  EXPECT_EQ(window->platform_window_id, 4242);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ls", "focus-window", "ls"}));
  EXPECT_EQ(kitty_.calls[1].command.payload, (Json{{"match", "id:3"}}));
  EXPECT_EQ(kitty_.calls[1].listen_on, "unix:/run/kitty-7");

  shown_ = false;
  focus_works_ = false;
  auto refused = focus_kitty_window(target_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "kitty did not show window 3");
  EXPECT_FALSE(refused.error().unreachable);
}

TEST_F(KittyRoute, AnswerAndCloseActOnlyOnAWindowThatStillRunsTheSession) {
  ASSERT_TRUE(send_kitty_text(target_, "2"));
  ASSERT_TRUE(close_kitty_window(target_, TabEndTimings{}.window_close_wait));
  // The close is confirmed: kitty no longer lists the window.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ls", "send-text", "ls", "close-window", "ls"}));
  EXPECT_EQ(kitty_.calls[1].command.payload, (Json{{"match", "id:3"}, {"data", "text:2"}}));
  EXPECT_FALSE(kitty_.calls[1].command.want_answer);

  // The window now runs something else (the session ended, another program took the id).
  struct Case {
    KittyTarget target;
    std::string error;
  };
  const Case cases[] = {
      {{"unix:/run/kitty-7", "3", 900}, "kitty window 3 no longer runs this session"},
      // Only the program kitty started in the window counts: the agent in its foreground is no proof.
      {{"unix:/run/kitty-7", "3", 301}, "kitty window 3 no longer runs this session"},
      {{"unix:/run/kitty-7", "8", 300}, "kitty has no window 8 any more"},
      {{"unix:/run/kitty-7", "3; rm", 300}, "not a kitty window id: 3; rm"},
      {{"unix:/run/kitty-7", "3", 0}, "the session has no tab in kitty to check its window by"},
  };
  closed_ = false;
  for (const auto& c : cases) {
    kitty_.calls.clear();
    auto sent = send_kitty_text(c.target, "2");
    auto closed = close_kitty_window(c.target, TabEndTimings{}.window_close_wait);
    ASSERT_FALSE(sent);
    ASSERT_FALSE(closed);
    EXPECT_EQ(sent.error().text, c.error);
    EXPECT_EQ(closed.error().text, c.error);
    EXPECT_FALSE(closed.error().unreachable);
    for (const auto& cmd : commands()) EXPECT_EQ(cmd, "ls") << c.error;
  }
}

TEST_F(KittyRoute, KittysHandlesCountOnlyWhenKittyIsTheSessionsNearestHost) {
  TerminalIdentity id;
  id.kitty_listen_on = "unix:/run/kitty-7";
  id.kitty_window_id = "3";
  // The agent (301) in the shell (300) kitty (50) started: kitty's window.
  process(50, 1, "kitty");
  process(300, 50, "bash");
  process(301, 300, "claude");
  id.pid_chain = {302, 301, 300, 50};
  auto target = kitty_target_of(resolve_session_place("s", id));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->tab_leader, 300u);
  // An xterm (60) started from that shell: the same variables, another terminal.
  process(60, 300, "xterm");
  process(61, 60, "bash");
  process(62, 61, "claude");
  id.pid_chain = {63, 62, 61, 60, 300, 50};
  EXPECT_FALSE(kitty_target_of(resolve_session_place("s", id)));
}

TEST_F(KittyRoute, KittysRefusalIsTheErrorAndLeavesTheWindowUnknown) {
  kitty_.respond = [](const std::string&, const KittyCommand&) -> std::expected<Json, std::string> {
    return std::unexpected(std::string("kitty refused ls: Remote control is disabled"));
  };
  auto window = find_kitty_window(target_);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().text, "kitty refused ls: Remote control is disabled");
  EXPECT_TRUE(window.error().unreachable);
}

}  // namespace
}  // namespace mewlark::terminal
