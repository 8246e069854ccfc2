// Answer and dismiss against real terminals under a private X server: xterm, and kitty, Tilix and
// Terminator split in two panes where they are installed.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/host.h"
#include "temp_dir.h"
#include "window/evidence.h"
#include "x11_support.h"

namespace mewlark::terminal {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(X11Answer, RealXtermReceivesTheBareDigitAfterItWasMadeActive) {
  MK_REQUIRE_X11();
  const mewlark::testing::TempDir folder("mk-answer");
  const std::filesystem::path& dir = folder.path();
  const auto out = dir / "byte";
  // The shell inside reads one raw byte and writes it in hex once it is there.
  testing::Child xterm({"xterm", "-geometry", "60x10", "-e", "sh", "-c",
                        "stty raw -echo; dd bs=1 count=1 2>/dev/null | od -An -tx1 > '" + out.string() +
                            ".part'; mv '" + out.string() + ".part' '" + out.string() + "'"});
  ASSERT_GT(xterm.pid(), 0);
  const Pid pid = static_cast<Pid>(xterm.pid());
  ASSERT_TRUE(testing::eventually([&] { return find_window_of_pid(pid).has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shell sets raw mode

  // The reader (dd) is the session's agent, in front of the shell's terminal.
  std::vector<Pid> reader;
  ASSERT_TRUE(testing::eventually([&] {
    for (Pid sh : platform::process_table().children(pid))
      for (Pid child : platform::process_table().children(sh))
        if (platform::process_table().entry(child)->name == "dd") reader = {child};
    return !reader.empty();
  }));
  TerminalIdentity identity;
  identity.host_kind = TerminalHostKind::Console;
  identity.host_pid = pid;
  identity.pid_chain = ancestor_pid_chain(reader.front());
  RouteServices services;
  services.sessions = [&] { return std::vector<StoredSession>{{"s1", "claude", identity, 0}}; };
  const SettleWait wait = [](int64_t ms, std::function<void()> resume) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    resume();
  };
  std::optional<AnswerOutcome> answered;
  answer_question_in_terminal({"s1", 1, 3, std::nullopt}, services, wait,
                              [&answered](AnswerOutcome outcome) { answered = std::move(outcome); });
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->has_value()) << answered->error();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
  // Option 2 arrives as "2"; Ctrl+2 would be NUL, which a terminal menu ignores.
  EXPECT_EQ(slurp(out), " 32\n");
}

// Real terminals with a window split in two panes side by side, each pane running a reader that
// records every byte its terminal receives: the session's pane (left or right, active or not)
// and a bystander's. Nothing is clicked by the answer; the key goes to the window only where the
// session's pane is proven to have the keyboard focus, and the bystander gets nothing in any case.
class X11SplitPanes : public ::testing::Test {
 public:
  struct Terminal {
    const char* name;
    std::vector<const char*> programs;  // on PATH, else the terminal is left out
    // Its window's title is the active pane's, so that the answer goes through when the session's
    // pane is the active one; else it is refused whatever pane is active.
    bool title_tells;
    std::vector<std::string> (X11SplitPanes::*start)();
  };

  void SetUp() override {
    MK_REQUIRE_X11();
    std::string tmpl = (std::filesystem::temp_directory_path() / "mk-split-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // Records its pid, then, in raw mode, every byte typed into its terminal.
    write("reader.sh",
          "#!/bin/sh\n"
          "d=$(dirname \"$0\")\n"
          "echo $$ > \"$d/$1.pid\"\n"
          "printf '\\033]0;pane %s\\007' \"$1\"\n"
          "stty raw -echo\n"
          "exec cat > \"$d/$1.in\"\n",
          true);
    // No window manager here: a raised window is active at once.
    timings_.answer.settle_ms = 150;
    // A terminal on a busy machine may take its time to show a title written to it (Tilix was seen
    // taking more than 1.5 s on a loaded machine). Only the refusals wait this long.
    timings_.title_mark.shown_wait = std::chrono::milliseconds(5000);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void write(const std::string& name, const std::string& text, bool executable = false) {
    std::ofstream(dir_ / name) << text;
    if (executable) std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }
  std::string reader(const char* pane) const { return (dir_ / "reader.sh").string() + " " + pane; }

  std::vector<std::string> kitty() {
    write("kitty.session", "layout horizontal\nlaunch " + reader("L") + "\nlaunch " + reader("R") + "\n");
    return {"kitty", "--config", "NONE", "-o", "allow_remote_control=no", "--session", (dir_ / "kitty.session").string()};
  }
  std::vector<std::string> tilix() {
    // Tilix adds a pane to its running window over its session bus.
    write("tilix.sh",
          "tilix -e '" + reader("L") + "' &\n"
          "while [ ! -e '" + (dir_ / "L.in").string() + "' ]; do sleep 0.1; done\n"
          "tilix -a session-add-right -e '" + reader("R") + "'\n"
          "wait\n");
    return {"dbus-run-session", "--", "sh", (dir_ / "tilix.sh").string()};
  }
  std::vector<std::string> terminator() {
    write("terminator.cfg",
          "[global_config]\n[keybindings]\n[profiles]\n  [[default]]\n[layouts]\n  [[split]]\n"
          "    [[[window0]]]\n      type = Window\n      parent = \"\"\n      size = 640, 400\n"
          "    [[[paned]]]\n      type = HPaned\n      parent = window0\n"
          "    [[[left]]]\n      type = Terminal\n      parent = paned\n      order = 0\n      command = " +
              reader("L") +
              "\n"
              "    [[[right]]]\n      type = Terminal\n      parent = paned\n      order = 1\n      command = " +
              reader("R") + "\n[plugins]\n");
    return {"terminator", "-u", "-g", (dir_ / "terminator.cfg").string(), "-l", "split"};
  }

  std::string received(const char* pane) const {
    std::ifstream in(dir_ / (std::string(pane) + ".in"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  Pid pid_of(const char* pane) const {
    Pid pid = 0;
    std::ifstream(dir_ / (std::string(pane) + ".pid")) >> pid;
    return pid;
  }

  std::filesystem::path dir_;
  RouteTimings timings_;
};

TEST_F(X11SplitPanes, TheAnswerReachesTheSessionsPaneOnlyWhenItHasTheFocusAndNeverTheBystander) {
  const Terminal terminals[] = {
      {"kitty without remote control", {"kitty"}, true, &X11SplitPanes::kitty},
      {"Tilix", {"tilix", "dbus-run-session"}, true, &X11SplitPanes::tilix},
      {"Terminator", {"terminator"}, false, &X11SplitPanes::terminator},
  };
  size_t tried = 0;
  for (const Terminal& t : terminals) {
    SCOPED_TRACE(t.name);
    if (!std::ranges::all_of(t.programs, testing::have_program)) continue;
    ++tried;
    for (const char* pane : {"L", "R"}) std::filesystem::remove(dir_ / (std::string(pane) + ".in"));
    testing::Child terminal((this->*t.start)(), true);
    ASSERT_GT(terminal.pid(), 0);
    // Started (with a software renderer on a busy machine this takes a while) and reading.
    ASSERT_TRUE(testing::eventually(
        [&] { return std::filesystem::exists(dir_ / "L.in") && std::filesystem::exists(dir_ / "R.in"); },
        std::chrono::seconds(60)));
    const std::map<std::string, Pid> pids = {{"L", pid_of("L")}, {"R", pid_of("R")}};
    const auto identity_of = [&](const char* pane) {
      TerminalIdentity id;
      id.pid_chain = ancestor_pid_chain(pids.at(pane));
      if (auto windowid = read_process_env_var(pids.at(pane), "WINDOWID"))
        id.console_hwnd = std::stoll(*windowid);
      return id;
    };
    const SessionPlace place = resolve_session_place("", identity_of("L"));
    ASSERT_TRUE(place.host);
    std::optional<WindowHandle> window;
    ASSERT_TRUE(testing::eventually([&] { return (window = find_window_of_pid(*place.host)).has_value(); }));
    auto& ws = platform::windows();
    ASSERT_TRUE(bring_hwnd_to_foreground(*window));

    for (const char* session : {"L", "R"}) {
      const char* bystander = std::string_view(session) == "L" ? "R" : "L";
      for (const char* active : {session, bystander}) {
        SCOPED_TRACE(std::string("session's pane ") + (*session == 'L' ? "left" : "right") + ", " +
                     (active == session ? "active" : "not active"));
        // The test, as a user would, clicks the pane that is to be active.
        ASSERT_TRUE(testing::click_window_at(*window, *active == 'L' ? 0.25 : 0.75, 0.5));
        // Where the window's title is the active pane's, it tells when the click has been taken.
        if (t.title_tells)
          ASSERT_TRUE(testing::eventually([&] {
            return ws.window_title(*window).value_or("").find(std::string("pane ") + active) != std::string::npos;
          })) << ws.window_title(*window).value_or("");
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string before_session = received(session), before_bystander = received(bystander);

        const TerminalIdentity identity = identity_of(session);
        RouteServices services;
        services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };
        services.timings = timings_;
        std::optional<AnswerOutcome> answered;
        answer_question_in_terminal({"abcdef123456", 1, 3, std::nullopt}, services, {},
                                    [&answered](AnswerOutcome outcome) { answered = std::move(outcome); });
        ASSERT_TRUE(answered);
        if (t.title_tells && active == session) {
          ASSERT_TRUE(answered->has_value()) << answered->error();
          EXPECT_TRUE(testing::eventually([&] { return received(session) == before_session + "2"; }))
              << received(session);
        } else {
          ASSERT_FALSE(answered->has_value());
          EXPECT_NE(answered->error().find("nothing was typed"), std::string::npos) << answered->error();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          EXPECT_EQ(received(session), before_session);
        }
        EXPECT_EQ(received(bystander), before_bystander) << "the bystander's pane received input";
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "none of kitty, Tilix and Terminator is installed";
}

TEST(X11Dismiss, TheSessionsTabEndsItsXtermAndABystanderWithTheStampStays) {
  MK_REQUIRE_X11();
  // The bystander shows the stamp too and is mapped first, so a title-only search meets it first.
  testing::Child bystander(testing::xterm_with_title("notes: session [mk-abcdef12] in docs"));
  ASSERT_GT(bystander.pid(), 0);
  ASSERT_TRUE(testing::eventually([] { return platform::find_window_by_title_marker("notes: session").has_value(); }));
  // The agent (a sleep) is what the xterm runs.
  testing::Child xterm({"xterm", "-geometry", "60x10", "-e", "sh", "-c", "printf '\\033]0;agent [mk-abcdef12]\\007'; exec sleep 60"});
  ASSERT_GT(xterm.pid(), 0);
  ASSERT_TRUE(testing::eventually([] { return platform::find_window_by_title_marker("agent [mk-").has_value(); }));
  const Pid xterm_pid = static_cast<Pid>(xterm.pid());
  std::vector<Pid> agent;
  ASSERT_TRUE(testing::eventually([&] {
    agent = platform::process_table().children(xterm_pid);
    return agent.size() == 1 && platform::process_table().entry(agent[0])->name == "sleep";
  }));
  TerminalIdentity identity;
  identity.host_kind = TerminalHostKind::Console;
  identity.host_pid = xterm_pid;
  identity.pid_chain = {agent[0], xterm_pid};
  bool removed = false;
  RouteServices services;
  services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };
  DismissServices dismiss;
  dismiss.remove_session = [&](std::string_view) { removed = true; };
  ASSERT_TRUE(dismiss_session("abcdef123456", services, dismiss).has_value());
  EXPECT_TRUE(removed);
  EXPECT_TRUE(xterm.exits_within(std::chrono::seconds(5)));
  EXPECT_TRUE(platform::find_window_by_title_marker("notes: session").has_value());
  EXPECT_FALSE(bystander.exits_within(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace mewlark::terminal
