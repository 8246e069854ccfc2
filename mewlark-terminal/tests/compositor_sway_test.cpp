// sway, headless, with foot and kitty in it: the session's native window found by its title stamp
// and focused and closed over sway's IPC socket; a kitty window reached through kitty's remote
// control.

#include <gtest/gtest.h>

#include <unistd.h>

#include "compositor_support.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/child_process_linux.h"
#include "mewlark/platform/native_windows.h"
#include "mewlark/terminal/route_timings.h"
#include "routes/kitty.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::terminal {
namespace {

using namespace std::chrono_literals;
using platform::NativeWindows;
using platform::WindowRoute;
using testing::HeadlessDesktop;
using testing::installed;
using testing::process_alive;
using testing::wait_until;

class SwayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    for (const char* program : {"sway", "foot", "kitty"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
    if (::getuid() == 0) GTEST_SKIP() << "sway refuses to run as root: run through run_as_compositor_user.sh";
    desktop_.env()["WLR_BACKENDS"] = "headless";
    desktop_.env()["WLR_LIBINPUT_NO_DEVICES"] = "1";
    desktop_.env()["WLR_RENDERER"] = "pixman";
    sway_ = desktop_.start("sway", {"sway", "-c", "/dev/null"});
    auto socket = desktop_.wait_for_file("sway-ipc.", 15s);
    auto display = desktop_.wait_for_file("wayland-", 15s);
    if (!sway_ || !socket || !display)
      GTEST_SKIP() << "headless sway did not start here:\n" << desktop_.log_tail("sway");
    desktop_.env()["SWAYSOCK"] = desktop_.dir() + "/" + *socket;
    desktop_.env()["WAYLAND_DISPLAY"] = *display;
    // The application's view of the desktop.
    env_.set("WAYLAND_DISPLAY", *display);
    env_.set("SWAYSOCK", desktop_.env_value("SWAYSOCK"));
    env_.set("XDG_CURRENT_DESKTOP", "sway");
  }

  // The windows sway shows, once `count` of them are there.
  std::vector<platform::NativeWindow> windows(NativeWindows& route, size_t count) {
    std::vector<platform::NativeWindow> out;
    wait_until(
        [&] {
          auto list = route.list();
          if (list) out = *list;
          return list && out.size() >= count;
        },
        10s);
    return out;
  }

  // sway's own client.
  std::string swaymsg(std::vector<std::string> args) {
    platform::ChildSpec spec{"swaymsg", std::move(args), {{"SWAYSOCK", desktop_.env_value("SWAYSOCK")}}, true};
    auto run = platform::LinuxChildProcess().run(spec, {std::chrono::milliseconds(5000)});
    return run ? run->stdout_bytes : "";
  }

  // sway's own client asked which window has the focus.
  std::string focused_title() {
    const std::string tree_text = swaymsg({"-t", "get_tree"});
    std::function<std::string(const Json&)> find = [&](const Json& node) -> std::string {
      if (json_bool(node, "focused").value_or(false)) return json_text(node, "name") ? *json_text(node, "name") : "";
      for (const char* key : {"nodes", "floating_nodes"})
        if (const Json* children = json_array_member(node, key))
          for (const auto& child : *children)
            if (auto title = find(child); !title.empty()) return title;
      return "";
    };
    auto tree = parse_json(tree_text);
    return tree ? find(*tree) : "";
  }

  HeadlessDesktop desktop_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  pid_t sway_ = 0;
};

TEST_F(SwayDesktop, FocusesAndClosesTheStampedFootWindowAndNoOther) {
  const pid_t agent = desktop_.start("foot-agent", {"foot", "-T", "claude [mk-abcdef12]", "sleep", "600"});
  const pid_t other = desktop_.start("foot-other", {"foot", "-T", "notes", "sleep", "600"});
  ASSERT_TRUE(agent && other);

  const auto facts = platform::read_desktop_facts();
  ASSERT_EQ(platform::native_window_route(facts), WindowRoute::Sway);
  auto route = platform::native_windows_for(facts);
  ASSERT_EQ(windows(*route, 2).size(), 2u) << desktop_.log_tail("sway");
  swaymsg({"[title=\"^notes$\"] focus"});
  ASSERT_EQ(focused_title(), "notes");

  // The session's processes up to its terminal (foot); the stamp decides.
  const platform::WindowQuery query{{4242, static_cast<platform::Pid>(agent)}, "[mk-abcdef12]"};
  auto found = testing::session_window(*route, query);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->window.pid, static_cast<platform::Pid>(agent));
  EXPECT_EQ(found->match, platform::WindowMatch::TitleStamp);

  auto focused = route->activate(found->window);
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused_title(), "claude [mk-abcdef12]");

  auto closed = route->close(found->window);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(wait_until([&] { return !process_alive(agent); }, 10s)) << "foot did not close";
  EXPECT_TRUE(process_alive(other));

  // The window is gone: acting on it fails, and says why.
  auto again = route->activate(found->window);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "sway refused \"[con_id=" + found->window.id + "] focus\": No matching node.");
  EXPECT_FALSE(testing::session_window(*route, query));
}

TEST_F(SwayDesktop, KittyRemoteControlShowsTypesIntoAndClosesTheSessionsWindow) {
  // Two tabs; the session runs in the first, which is not the one shown. Each shell notes its pid
  // and kitty's variables, then waits for a line and writes it down.
  std::ofstream(desktop_.dir() + "/kitty.session")
      << "new_tab agent\nlaunch sh -c 'echo $$ > " << desktop_.dir() << "/agent.pid; env | grep ^KITTY_ > "
      << desktop_.dir() << "/agent.env; read line; echo \"$line\" > " << desktop_.dir()
      << "/agent.answer; sleep 600'\nnew_tab other\nlaunch sh -c 'sleep 600'\n";
  const pid_t kitty = desktop_.start("kitty", {"kitty", "-o", "allow_remote_control=yes", "-o",
                                               "listen_on=unix:" + desktop_.dir() + "/kitty", "-o",
                                               "linux_display_server=wayland", "--session", desktop_.dir() + "/kitty.session"});
  ASSERT_TRUE(kitty);
  ASSERT_TRUE(wait_until([&] { return desktop_.read("agent.env").find("KITTY_WINDOW_ID") != std::string::npos; }, 20s))
      << desktop_.log_tail("kitty");
  // What the relay reads from its environment.
  std::map<std::string, std::string> vars;
  std::istringstream lines(desktop_.read("agent.env"));
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  const auto shell = static_cast<platform::Pid>(std::stoul(desktop_.read("agent.pid")));
  KittyTarget target{vars["KITTY_LISTEN_ON"], vars["KITTY_WINDOW_ID"], shell};
  // A kitty that has only just started may take a while to answer on a busy machine.
  ASSERT_TRUE(wait_until([&] { return find_kitty_window(target).has_value(); }, 20s)) << desktop_.log_tail("kitty");

  // kitty answers between the frames it draws, and on a busy machine its software-drawn frames
  // can outlast the wait for an answer; showing the same window again is harmless, so a question
  // that went unanswered is asked again.
  auto shown = focus_kitty_window(target);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !shown && shown.error().text.ends_with("did not answer in time") && std::chrono::steady_clock::now() < until;)
    shown = focus_kitty_window(target);
  ASSERT_TRUE(shown) << shown.error().text;
  EXPECT_TRUE(shown->active_in_tab && shown->tab_active);
  // kitty's OS window raised through sway: kitty serves one window, tied by its pid.
  auto route = platform::native_windows_for(platform::read_desktop_facts());
  auto window = testing::session_window(*route, {{shell, static_cast<platform::Pid>(kitty)}, "[mk-abcdef12]"});
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->match, platform::WindowMatch::OnlyWindowOfChain);
  auto activated = route->activate(window->window);
  ASSERT_TRUE(activated) << activated.error();

  ASSERT_TRUE(send_kitty_text(target, "2\r"));
  EXPECT_TRUE(wait_until([&] { return desktop_.read("agent.answer") == "2\n"; }, 10s)) << desktop_.read("agent.answer");

  // Another session's chain is refused, and nothing is sent.
  auto foreign = close_kitty_window({target.listen_on, target.window_id, shell + 1000000}, TabEndTimings{}.window_close_wait);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "kitty window " + target.window_id + " no longer runs this session");

  ASSERT_TRUE(close_kitty_window(target, TabEndTimings{}.window_close_wait));
  EXPECT_TRUE(wait_until([&] { return !process_alive(static_cast<pid_t>(shell)); }, 10s));
  EXPECT_TRUE(process_alive(kitty));  // kitty's other tab stays
  auto gone = find_kitty_window(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "kitty has no window " + target.window_id + " any more");
}

}  // namespace
}  // namespace mewlark::terminal
