// Focus, answer and dismiss on Wayland desktops, against a scripted compositor: a native window is
// reached through the compositor's route (or the desktop says plainly that it cannot be), an X
// window through X11 (through sway on sway), and a kitty window through kitty itself.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/platform/kitty_remote_fake.h"
#include "mewlark/platform/native_windows_fake.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "routes/routes.h"
#include "mewlark/terminal/focus.h"
#include "route_timings.h"

namespace mewlark::terminal {
namespace {

using platform::FakeNativeWindows;
using platform::KittyCommand;
using platform::NativeWindow;
using platform::WindowRoute;

constexpr std::string_view kSession = "abcdef123456";
constexpr std::string_view kGnome = "GNOME does not let other programs raise or close this window";

class WaylandRoutes : public testing::FakePlatform {
 protected:
  FakeNativeWindows compositor_{WindowRoute::Sway};
  platform::ScopedNativeWindows scoped_compositor_{compositor_};
  platform::FakeKittyRemote kitty_;
  platform::ScopedKittyRemote scoped_kitty_{kitty_};
  TerminalIdentity identity_;

  void SetUp() override { signals_end_processes(); }

  // claude (410) in bash (420), the tab that the terminal 400 started for it.
  void in_terminal(std::string host_name) {
    process(400, 1, std::move(host_name));
    tab_leader(420, 400, "bash", 410);
    process(410, 420, "claude").groups = platform::ProcessGroups{410, 410};
    identity_ = {};
    identity_.host_kind = TerminalHostKind::Console;
    identity_.host_pid = 400;
    identity_.pid_chain = {409, 410, 420, 400, 1};
  }
  // Another desktop, showing the same windows; what was done so far is forgotten.
  void desktop(WindowRoute route) {
    compositor_.desktop = route;
    compositor_.calls.clear();
  }
  void native(std::string id, Pid pid, std::string title, std::optional<WindowHandle> x11 = std::nullopt) {
    compositor_.windows.push_back({.id = std::move(id), .pid = pid, .title = std::move(title), .x11_window = x11});
  }

  RouteServices services() {
    RouteServices services;
    services.sessions = [this] { return std::vector<StoredSession>{{std::string(kSession), "claude", identity_, 100}}; };
    services.timings.tab_end = mewlark::testing::kQuickTabEnd;
    services.timings.answer = AnswerTimings{0};
    return services;
  }
  // What the window step reports.
  FocusResult focus() { return focus_session_window(resolve_session_place(kSession, identity_), services().timings); }
  // What the command's route does.
  RouteOutcome route_focus() { return choose_route(resolve_session_place(kSession, identity_), services())->focus(); }
  AnswerOutcome answer(int32_t index) {
    std::optional<AnswerOutcome> outcome;
    answer_question_in_terminal({std::string(kSession), index, 3, std::nullopt}, services(), {},
                                [&](AnswerOutcome done) { outcome = std::move(done); });
    return outcome.value_or(std::unexpected(std::string("still waiting")));
  }
  std::expected<void, std::string> dismiss(bool* removed = nullptr) {
    DismissServices dismiss;
    dismiss.remove_session = [removed](std::string_view) {
      if (removed) *removed = true;
    };
    return dismiss_session(kSession, services(), dismiss);
  }
};

TEST_F(WaylandRoutes, FocusReachesANativeWindowThroughTheCompositorOrSaysWhyNot) {
  in_terminal("foot");
  struct Case {
    const char* name;
    WindowRoute route;
    std::vector<NativeWindow> windows;
    bool refuse_focus;
    std::string id_or_error;  // the window focused, or the error
  };
  const std::vector<NativeWindow> two_foots = {{.id = "7", .pid = 500, .title = "notes"},
                                               {.id = "8", .pid = 400, .title = "claude"}};
  const Case cases[] = {
      {"sway: foot's only window", WindowRoute::Sway, two_foots, false, "8"},
      {"KWin: the stamp picks among a terminal server's windows", WindowRoute::KWin,
       {{.id = "7", .pid = 400, .title = "notes"}, {.id = "9", .pid = 400, .title = "claude [mk-abcdef12]"}}, false,
       "9"},
      {"a stamp on another program's window is no evidence", WindowRoute::KWin,
       {{.id = "7", .pid = 500, .title = "[mk-abcdef12]"}}, false,
       "no window of the session's processes and none titled [mk-abcdef12]"},
      {"several windows and no stamp: no guess", WindowRoute::Sway,
       {{.id = "7", .pid = 400, .title = "a"}, {.id = "9", .pid = 400, .title = "b"}}, false,
       "the session's terminal has several windows and none carries the title stamp [mk-abcdef12]"},
      {"the compositor did not give it the focus", WindowRoute::KWin, two_foots, true,
       "the compositor did not give the window the focus"},
      {"GNOME", WindowRoute::Gnome, two_foots, false, std::string(kGnome)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compositor_.windows = c.windows;
    desktop(c.route);
    compositor_.refuse_focus = c.refuse_focus;
    const auto focused = focus();
    if (c.id_or_error.size() > 2) {
      ASSERT_FALSE(focused);
      EXPECT_EQ(focused.error(), c.id_or_error);
      continue;
    }
    ASSERT_TRUE(focused) << focused.error();
    EXPECT_EQ(compositor_.calls, std::vector<std::string>{"activate " + c.id_or_error});
    EXPECT_EQ(focused->pid, 400u);
    EXPECT_FALSE(focused->window);
    EXPECT_EQ(focused->no_keys, kNativeWindowTakesNoKeys);
  }
  EXPECT_TRUE(windows_.calls.empty()) << "no X call for a native window";

  // The command's route with a console title to look for among tabs: a native window has no X
  // window to look in, and the focus stands.
  compositor_.windows = two_foots;
  desktop(WindowRoute::Sway);
  identity_.console_title = "claude";
  const auto routed = route_focus();
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(routed->pid, 400u);
  EXPECT_FALSE(routed->window);
}

TEST_F(WaylandRoutes, AnXWindowIsRaisedThroughX11AndOnSwayThroughSway) {
  in_terminal("xterm");
  window(5, 400, "bash");
  native("7", 400, "bash", 5);
  for (WindowRoute route : {WindowRoute::KWin, WindowRoute::Sway}) {
    SCOPED_TRACE(platform::window_route_key(route));
    desktop(route);
    windows_.calls.clear();
    const auto focused = focus();
    ASSERT_TRUE(focused) << focused.error();
    EXPECT_EQ(focused->window, 5);
    EXPECT_TRUE(focused->no_keys.empty());
    if (route == WindowRoute::Sway) {
      EXPECT_EQ(compositor_.calls, std::vector<std::string>{"activate 7"});
      EXPECT_TRUE(windows_.calls.empty());
    } else {
      EXPECT_TRUE(compositor_.calls.empty());
      EXPECT_EQ(windows_.calls.back(), "activate 5");
    }
  }
  // sway does not show that X window (it closed meanwhile): no success.
  compositor_.windows.clear();
  const auto refused = focus();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sway does not show the session's window");
}

TEST_F(WaylandRoutes, AnAnswerIsNeverTypedIntoANativeWindow) {
  in_terminal("foot");
  native("8", 400, "claude [mk-abcdef12]");
  const auto refused = answer(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "question choice input failed: " + std::string(kNativeWindowTakesNoKeys));
  // The terminal was brought forward for the user; no key went anywhere.
  EXPECT_EQ(compositor_.calls, std::vector<std::string>{"activate 8"});
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(WaylandRoutes, DismissClosesANativeWindowOnlyWhenItHoldsNothingButTheSession) {
  // foot with the session alone: the compositor closes the window; nothing is signalled.
  in_terminal("foot");
  native("8", 400, "claude");
  bool removed = false;
  ASSERT_TRUE(dismiss(&removed).has_value());
  EXPECT_EQ(compositor_.calls, std::vector<std::string>{"close 8"});
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_TRUE(removed);

  // A terminal server with another window: only the session's tab ends, no window closes.
  compositor_.calls.clear();
  compositor_.windows.clear();
  native("8", 400, "claude [mk-abcdef12]");
  native("9", 400, "notes");
  tab_leader(430, 400, "bash", 430);
  ASSERT_TRUE(dismiss().has_value());
  EXPECT_TRUE(compositor_.calls.empty());
  EXPECT_EQ(signals_.calls, (std::vector<std::string>{"hup group 420", "hup group 410"}));
  EXPECT_TRUE(table_.entry(430));

  // GNOME: the session's tab still ends; without one the card stays and GNOME's refusal says why.
  desktop(WindowRoute::Gnome);
  signals_.calls.clear();
  table_.remove(430);
  in_terminal("foot");
  ASSERT_TRUE(dismiss().has_value());
  EXPECT_EQ(signals_.calls, (std::vector<std::string>{"hup group 420", "hup group 410"}));
}

// kitty's `ls`: one OS window with two tabs; the session's window 3 (its shell 420) is in the
// second, shown once focused.
class KittyOnWayland : public WaylandRoutes {
 protected:
  bool shown_ = false;
  bool reachable_ = true;
  void SetUp() override {
    WaylandRoutes::SetUp();
    in_terminal("kitty");
    identity_.kitty_listen_on = "unix:/run/kitty-7";
    identity_.kitty_window_id = "3";
    kitty_.respond = [this](const std::string&, const KittyCommand& c) -> std::expected<Json, std::string> {
      if (!reachable_) return std::unexpected(std::string("kitty remote control socket: connection refused"));
      if (c.cmd == "focus-window") shown_ = true;
      if (c.cmd != "ls") return Json(nullptr);
      Json w1{{"id", 1}, {"pid", 430}, {"title", "notes"}, {"is_active_window", true}};
      Json w3{{"id", 3}, {"pid", 420}, {"title", "claude: working"}, {"is_active_window", true}};
      return Json::array({{{"id", 1},
                           {"tabs", Json::array({{{"is_active_tab", !shown_}, {"windows", Json::array({w1})}},
                                                 {{"is_active_tab", shown_}, {"windows", Json::array({w3})}}})}}});
    };
    tab_leader(430, 400, "bash", 430);
    // kitty's OS windows: the one showing the session takes the title of its shown window.
    native("5", 400, "other kitty window");
    native("6", 400, "claude: working");
  }
  std::vector<std::string> kitty_commands() const {
    std::vector<std::string> out;
    for (const auto& call : kitty_.calls) out.push_back(call.command.cmd);
    return out;
  }
};

TEST_F(KittyOnWayland, KittyShowsTheTabThenTheCompositorRaisesItsWindow) {
  const auto focused = route_focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(kitty_commands(), (std::vector<std::string>{"ls", "focus-window", "ls"}));
  EXPECT_EQ(compositor_.calls, std::vector<std::string>{"activate 6"});

  // Without kitty's remote control the window routes serve: kitty's two windows, none stamped.
  reachable_ = false;
  compositor_.calls.clear();
  const auto refused = route_focus();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the session's terminal has several windows and none carries the title stamp [mk-abcdef12]");
  EXPECT_TRUE(compositor_.calls.empty());
}

TEST_F(KittyOnWayland, AnswerAndDismissGoThroughKitty) {
  ASSERT_TRUE(answer(1).has_value());
  ASSERT_EQ(kitty_.calls.size(), 2u);
  EXPECT_EQ(kitty_.calls[1].command.payload, (Json{{"match", "id:3"}, {"data", "text:2"}}));
  EXPECT_TRUE(compositor_.calls.empty()) << "no window had to come forward";

  // kitty closes its window 3 (the fake forgets the session's tab once asked).
  kitty_.calls.clear();
  auto respond = kitty_.respond;
  bool closed = false;
  kitty_.respond = [&](const std::string& at, const KittyCommand& c) -> std::expected<Json, std::string> {
    if (c.cmd == "close-window") closed = true;
    if (closed && c.cmd == "ls") return Json::array();
    return respond(at, c);
  };
  ASSERT_TRUE(dismiss().has_value());
  EXPECT_EQ(kitty_commands(), (std::vector<std::string>{"ls", "close-window", "ls"}));
  EXPECT_TRUE(compositor_.calls.empty());
  EXPECT_TRUE(signals_.calls.empty());

  // Window 3 now runs another session's programs: nothing is typed or closed, and the card stays.
  closed = false;
  process(901, 400, "bash");
  process(900, 901, "claude");
  identity_.pid_chain = {899, 900, 901, 400, 1};
  const auto refused = answer(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "question choice input failed: kitty window 3 no longer runs this session");
  const auto kept = dismiss();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "kitty window 3 no longer runs this session");
}

}  // namespace
}  // namespace mewlark::terminal
