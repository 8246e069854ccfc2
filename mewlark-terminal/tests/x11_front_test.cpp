// Who reads an answer or the line that ends a tab, with real terminals whose front the user moved
// with job control: a stand-in agent and a stand-in other program, each logging every byte it
// reads from its terminal. The answer goes only while the agent is in front; End ends an agent
// that shares its shell's process group before the shell is told to exit.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/host.h"
#include "x11_support.h"

namespace mewlark::terminal {
namespace {

struct FrontCase {
  const char* name;
  const char* rc;  // the start-up file's lines after `set -m`; AGENT and OTHER stand for the readers
  bool suspend_agent;  // Ctrl+Z once the agent reads; the start-up file then goes on with OTHER
  bool agent_gets_it;
  const char* refusal;
};

std::string with_readers(std::string rc, const std::string& agent, const std::string& other) {
  for (auto [word, command] : {std::pair<std::string, std::string>{"AGENT", agent}, {"OTHER", other}})
    for (size_t at = rc.find(word); at != std::string::npos; at = rc.find(word, at + command.size()))
      rc.replace(at, word.size(), command);
  return rc;
}

class RealFront : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mk-front-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // Notes its pid, then logs every byte it reads from its terminal, in raw mode. In the
    // background it keeps running (it neither stops for the terminal nor leaves).
    write("reader.py",
          "import os, sys, signal, tty, time\n"
          "d = os.path.dirname(os.path.abspath(__file__))\n"
          "name = sys.argv[1]\n"
          "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
          "signal.signal(signal.SIGTTIN, signal.SIG_IGN)\n"
          "try:\n    tty.setraw(0)\nexcept Exception:\n    pass\n"
          "log = open(os.path.join(d, name + '.in'), 'ab', 0)\n"
          "open(os.path.join(d, name + '.pid.part'), 'w').write(str(os.getpid()))\n"
          "os.rename(os.path.join(d, name + '.pid.part'), os.path.join(d, name + '.pid'))\n"
          "while True:\n"
          "    try:\n        b = os.read(0, 1)\n"
          "    except OSError:\n        time.sleep(0.05)\n        continue\n"
          "    if not b:\n        break\n"
          "    log.write(b)\n");
    timings_.answer.settle_ms = 150;  // no window manager: a raised window is active at once
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // An interactive bash whose start-up file runs `body` (with job control on unless said).
  std::vector<std::string> shell(const std::string& body, bool job_control = true) {
    write("rc", std::string(job_control ? "set -m\n" : "") + body);
    return {"bash", "--noprofile", "--rcfile", (dir_ / "rc").string(), "-i"};
  }
  std::string reader(const char* name) const { return "python3 " + (dir_ / "reader.py").string() + " " + name; }
  std::string received(const char* name) const {
    std::ifstream in(dir_ / (std::string(name) + ".in"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::optional<Pid> pid_of(const char* name) const {
    std::optional<Pid> pid;
    testing::eventually([&] {
      Pid p = 0;
      if (std::ifstream(dir_ / (std::string(name) + ".pid")) >> p) pid = p;
      return pid.has_value();
    }, std::chrono::seconds(20));
    return pid;
  }
  std::expected<void, std::string> answer(const TerminalIdentity& identity) {
    RouteServices services;
    services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };
    services.timings = timings_;
    std::optional<AnswerOutcome> answered;
    answer_question_in_terminal({"abcdef123456", 1, 3, std::nullopt}, services, {},
                                [&answered](AnswerOutcome outcome) { answered = std::move(outcome); });
    if (!answered) return std::unexpected(std::string("no outcome"));
    return *answered;
  }
  // xterm running a shell whose start-up file is `rc`: AGENT and OTHER as above, NOTES a file of
  // notes, INNER the start-up file of a shell inside it, which runs `inner` (the readers' files
  // of an earlier case gone).
  std::vector<std::string> xterm_running(const char* rc, const char* inner) {
    for (const char* f : {"agent.pid", "other.pid", "agent.in", "other.in"}) std::filesystem::remove(dir_ / f);
    write("notes.txt", "my notes\n");
    write("inner.rc", "set -m\n" + with_readers(inner, reader("agent"), reader("other")));
    std::string text = with_readers(rc, reader("agent"), reader("other"));
    for (auto [word, path] : {std::pair<std::string, std::string>{"NOTES", (dir_ / "notes.txt").string()},
                              {"INNER", (dir_ / "inner.rc").string()}})
      if (size_t at = text.find(word); at != std::string::npos) text.replace(at, word.size(), path);
    std::vector<std::string> args = {"xterm", "-geometry", "80x24", "-e"};
    for (auto& a : shell(text)) args.push_back(a);
    return args;
  }
  // A tmux server whose one pane runs a shell with `rc` (AGENT and OTHER as above), left when it goes
  // however the case ends.
  struct TmuxServer {
    std::string socket;
    ~TmuxServer() { testing::Child({"tmux", "-S", socket, "kill-server"}).exits_within(std::chrono::seconds(5)); }
  };
  TmuxServer start_tmux(const std::string& name, const char* rc) {
    for (const char* f : {"agent.pid", "other.pid", "agent.in", "other.in"}) std::filesystem::remove(dir_ / f);
    const std::string socket = (dir_ / name).string();
    std::string command;
    for (auto& a : shell(with_readers(rc, reader("agent"), reader("other")))) command += a + " ";
    testing::Child({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", command})
        .exits_within(std::chrono::seconds(10));
    return TmuxServer{socket};  // never copied: its copy would leave the server on going
  }
  // The agent got the answer, or the answer was refused and nobody got anything; the program in
  // front of the agent's terminal never gets it.
  void expect_answer(const FrontCase& c, const std::expected<void, std::string>& answered) {
    if (c.agent_gets_it) {
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_TRUE(testing::eventually([&] { return received("agent") == "2"; })) << received("agent");
    } else {
      ASSERT_FALSE(answered);
      EXPECT_NE(answered.error().find(c.refusal), std::string::npos) << answered.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(received("agent"), "");
    }
    EXPECT_EQ(received("other"), "") << "the program in front of the agent's terminal got the answer";
  }
  // The agent's group stopped as Ctrl+Z stops it.
  static void suspend(Pid agent) {
    if (auto groups = platform::process_table().groups(agent)) ::kill(-static_cast<pid_t>(groups->process_group), SIGTSTP);
  }

  std::filesystem::path dir_;
  RouteTimings timings_;
};

const FrontCase kFronts[] = {
    {"the agent in front", "AGENT\n", false, true, nullptr},
    {"the agent in the background, another program in front", "AGENT &\nOTHER\n", false, false,
     "another program"},
    {"the agent suspended (Ctrl+Z), then another program started", "AGENT\nOTHER\n", true, false,
     "suspended"},
};


// xterm in every case; GNOME Terminal and Xfce Terminal (one tab in one window) as answers worked
// before: the agent in front gets it, an agent in the background does not.
TEST_F(RealFront, TerminalWindowsTypeTheAnswerOnlyWhileTheAgentIsInFront) {
  MK_REQUIRE_X11();
  struct Terminal {
    const char* name;
    std::vector<const char*> programs;
    std::vector<std::string> command;  // the shell's arguments follow
    bool every_case;
  };
  const Terminal terminals[] = {
      {"xterm", {"xterm"}, {"xterm", "-geometry", "60x10", "-e"}, true},
      {"GNOME Terminal", {"gnome-terminal", "dbus-run-session"}, {"dbus-run-session", "--", "gnome-terminal", "--wait", "--"}, false},
      {"Xfce Terminal", {"xfce4-terminal"}, {"xfce4-terminal", "--disable-server", "-x"}, false},
  };
  for (const Terminal& t : terminals) {
    if (!std::ranges::all_of(t.programs, testing::have_program)) continue;
    for (const FrontCase& c : kFronts) {
      if (c.suspend_agent && !t.every_case) continue;
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      for (const char* f : {"agent.pid", "other.pid", "agent.in", "other.in"}) std::filesystem::remove(dir_ / f);
      std::vector<std::string> args = t.command;
      for (auto& a : shell(with_readers(c.rc, reader("agent"), reader("other")))) args.push_back(a);
      testing::Child terminal(args, true);
      ASSERT_GT(terminal.pid(), 0);
      const auto agent = pid_of("agent");
      ASSERT_TRUE(agent);
      if (c.suspend_agent) suspend(*agent);
      if (std::string_view(c.rc).find("OTHER") != std::string_view::npos) { ASSERT_TRUE(pid_of("other")); }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the one in front set raw mode

      TerminalIdentity identity;
      identity.pid_chain = ancestor_pid_chain(*agent);
      expect_answer(c, answer(identity));
      if (c.suspend_agent) ::kill(static_cast<pid_t>(*agent), SIGKILL);
    }
  }
}

// The session's agent is the process that ran its hook, as the relay recorded it (pid, start
// time, program), and the key goes only into the terminal that agent reads: xterm's own, never a
// terminal inside it (vim's :terminal, script), never a process that took the agent's pid or
// the shell that has exec'd another program.
TEST_F(RealFront, TheKeyGoesOnlyToTheRecordedAgentInTheTerminalItReads) {
  MK_REQUIRE_X11();
  struct Case {
    const char* name;
    const char* rc;  // AGENT, OTHER as above; INNER the start-up file of a shell inside `script`
    const char* program;  // needed besides xterm
    int64_t start_shift_ms;  // the recorded start time, off the agent's by this much
    const char* refusal;  // nullptr: the agent gets the answer
  };
  const Case cases[] = {
      {"the recorded agent in front", "AGENT\n", nullptr, 0, nullptr},
      {"its pid now held by a process started later", "AGENT\n", nullptr, 10'000, "is another process now"},
      {"in the background, its shell then exec'd another program", "AGENT &\nexec OTHER\n", nullptr, 0,
       "another program"},
      {"in vim's :terminal, a file open for typing above it",
       "vim -N -u NONE -i NONE NOTES -c 'terminal AGENT' -c 'wincmd p' -c startinsert\n", "vim", 0,
       "runs in a terminal inside vim"},
      {"in the background of a shell inside script, another program in front there",
       "script -q -c 'bash --noprofile --rcfile INNER -i' /dev/null\n", "script", 0, "runs in a terminal inside script"},
  };
  for (const Case& c : cases) {
    if (c.program && !testing::have_program(c.program)) continue;
    SCOPED_TRACE(c.name);
    testing::Child terminal(xterm_running(c.rc, "AGENT &\nOTHER\n"), true);
    ASSERT_GT(terminal.pid(), 0);
    const auto agent = pid_of("agent");
    ASSERT_TRUE(agent);
    if (std::string_view(c.rc).find("OTHER") != std::string_view::npos || std::string_view(c.rc).find("INNER") != std::string_view::npos) {
      ASSERT_TRUE(pid_of("other"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the one in front set raw mode

    TerminalIdentity identity;
    identity.pid_chain = ancestor_pid_chain(*agent);
    identity.agent = platform::process_identity(platform::process_table(), *agent);
    ASSERT_TRUE(identity.agent);
    if (identity.agent->start_ms) *identity.agent->start_ms += c.start_shift_ms;
    expect_answer(FrontCase{c.name, c.rc, false, c.refusal == nullptr, c.refusal}, answer(identity));
  }
}

// End ends only the agent, by the proof that guards keys. In the terminal the agent itself reads
// it ends the agent's tab when that runs nothing else, or the agent's own process group when the
// tab runs another program too (which stays, and the terminal with it). An agent in a terminal
// inside the tab's (vim's or Neovim's :terminal, script) is not ended at all: the refusal says so
// and the editor lives on with its unsaved buffer.
TEST_F(RealFront, EndEndsOnlyTheAgentInTheTerminalItReads) {
  MK_REQUIRE_X11();
  struct Case {
    const char* name;
    const char* rc;        // AGENT, OTHER and NOTES as above
    const char* program;   // needed besides xterm, and what must survive a refusal
    const char* refusal;   // nullptr: End succeeds
    bool terminal_stays;   // after a successful End
  };
  const Case cases[] = {
      {"the agent alone in front of its tab", "AGENT\n", nullptr, nullptr, false},
      {"the agent in the background, another program in front", "AGENT &\nOTHER\n", nullptr, nullptr, true},
      {"in vim's :terminal, an unsaved buffer above it",
       "vim -N -u NONE -i NONE NOTES -c 'normal! Ounsaved' -c 'terminal AGENT'\n", "vim",
       "runs in a terminal inside vim", true},
      {"in Neovim's :terminal, an unsaved buffer above it",
       "nvim --clean NOTES -c 'normal! Ounsaved' -c 'split | terminal AGENT'\n", "nvim",
       "runs in a terminal inside nvim", true},
      {"in a shell inside script", "script -q -c 'bash --noprofile --rcfile INNER -i' /dev/null\n", "script",
       "runs in a terminal inside script", true},
  };
  timings_.tab_end = {std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
  for (const Case& c : cases) {
    if (c.program && !testing::have_program(c.program)) continue;
    SCOPED_TRACE(c.name);
    testing::Child terminal(xterm_running(c.rc, "AGENT\n"), true);
    ASSERT_GT(terminal.pid(), 0);
    const auto agent = pid_of("agent");
    ASSERT_TRUE(agent);
    if (std::string_view(c.rc).find("OTHER") != std::string_view::npos) { ASSERT_TRUE(pid_of("other")); }

    TerminalIdentity identity;
    identity.pid_chain = ancestor_pid_chain(*agent);
    identity.agent = platform::process_identity(platform::process_table(), *agent);
    ASSERT_TRUE(identity.agent);
    // The editor (or script) holding the agent's terminal, while it runs.
    std::optional<Pid> holder;
    if (c.program)
      for (Pid pid : identity.pid_chain)
        if (auto entry = platform::process_table().entry(pid); entry && entry->name.starts_with(c.program)) holder = pid;
    if (c.program) { ASSERT_TRUE(holder) << c.program << " not among the agent's ancestors"; }

    bool removed = false;
    RouteServices services;
    services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };
    services.timings = timings_;
    DismissServices dismiss;
    dismiss.remove_session = [&](std::string_view) { removed = true; };
    auto ended = dismiss_session("abcdef123456", services, dismiss);
    const auto alive = [](Pid pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; };
    if (c.refusal) {
      ASSERT_FALSE(ended);
      EXPECT_NE(ended.error().find(c.refusal), std::string::npos) << ended.error();
      EXPECT_NE(ended.error().find("nothing was ended"), std::string::npos) << ended.error();
      EXPECT_FALSE(removed) << "the card went although nothing was ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(alive(*holder)) << c.program << " was ended with the agent";
      EXPECT_TRUE(alive(*agent));
      EXPECT_FALSE(terminal.exits_within(std::chrono::milliseconds(100)));
      continue;
    }
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(testing::eventually([&] { return !platform::process_table().entry(*agent); })) << "the agent still runs";
    if (c.terminal_stays) {
      EXPECT_TRUE(alive(*pid_of("other"))) << "the other program in the agent's tab was ended with it";
      EXPECT_FALSE(terminal.exits_within(std::chrono::milliseconds(300))) << "the tab went with the agent";
    } else {
      EXPECT_TRUE(terminal.exits_within(std::chrono::seconds(10))) << "the agent's tab stayed";
    }
  }
}

// End never takes the user's shell or jobs with the agent: an agent the terminal does not show in
// front, or one that shares its terminal with the user's own job, is ended with what it started
// (a tool it runs), and the xterm, its shell and the user's `sleep 1000` stay.
TEST_F(RealFront, EndLeavesTheUsersShellAndJobsAndEndsTheAgentWithWhatItStarted) {
  MK_REQUIRE_X11();
  // The stand-in agent starts a tool of its own, then notes both pids.
  write("agent.py",
        "import os, signal, subprocess, time\n"
        "d = os.path.dirname(os.path.abspath(__file__))\n"
        "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
        "signal.signal(signal.SIGTTIN, signal.SIG_IGN)\n"
        "tool = subprocess.Popen(['sleep', '1000'])\n"
        "open(os.path.join(d, 'agent.part'), 'w').write('%d %d' % (os.getpid(), tool.pid))\n"
        "os.rename(os.path.join(d, 'agent.part'), os.path.join(d, 'agent.pids'))\n"
        "while True:\n    time.sleep(1)\n");
  struct Case {
    const char* name;
    const char* rc;  // AGENT, START and SLEEP (the file the user's sleep notes its pid in)
    bool job_control;
    bool users_sleep;  // the user's `sleep 1000` runs beside the agent
    bool suspend;      // Ctrl+Z once the agent runs
  };
  const Case cases[] = {
      {"started with & from an interactive shell, the shell at its prompt", "AGENT &\n", true, false, false},
      {"suspended (Ctrl+Z), the shell at its prompt", "AGENT\n", true, false, true},
      {"after `sleep 1000 &` in the start-up file, in one process group", "sleep 1000 & echo $! > SLEEP\nAGENT\n", false,
       true, false},
      {"from a start script that started `sleep 1000 &` first", "sh START\n", true, true, false},
  };
  timings_.tab_end = {std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
  const auto fill = [&](std::string text) {
    for (auto [word, value] : {std::pair<std::string, std::string>{"AGENT", "python3 " + (dir_ / "agent.py").string()},
                               {"START", (dir_ / "start.sh").string()}, {"SLEEP", (dir_ / "sleep.pid").string()}})
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
    return text;
  };
  write("start.sh", fill("sleep 1000 & echo $! > SLEEP\nAGENT\necho the agent has ended\n"));
  const auto alive = [](Pid pid) { return platform::process_table().entry(pid).has_value(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"agent.pids", "sleep.pid"}) std::filesystem::remove(dir_ / f);
    std::vector<std::string> args = {"xterm", "-geometry", "80x24", "-e"};
    for (auto& a : shell(fill(c.rc), c.job_control)) args.push_back(a);
    testing::Child terminal(args, true);
    ASSERT_GT(terminal.pid(), 0);
    Pid agent = 0, tool = 0;
    ASSERT_TRUE(testing::eventually([&] { return bool(std::ifstream(dir_ / "agent.pids") >> agent >> tool); },
                                    std::chrono::seconds(20)));
    Pid sleep = 0;
    if (c.users_sleep) { ASSERT_TRUE(testing::eventually([&] { return bool(std::ifstream(dir_ / "sleep.pid") >> sleep); })); }
    if (c.suspend) {
      suspend(agent);
      ASSERT_TRUE(testing::eventually([&] { return platform::process_table().groups(agent)->stopped; }));
    }
    const std::unique_ptr<Pid, void (*)(Pid*)> sleep_guard(&sleep, [](Pid* p) { if (*p) ::kill(static_cast<pid_t>(*p), SIGKILL); });

    TerminalIdentity identity;
    identity.pid_chain = ancestor_pid_chain(agent);
    identity.agent = platform::process_identity(platform::process_table(), agent);
    const auto shell_pid = std::ranges::find_if(identity.pid_chain, [&](Pid pid) {
      return platform::process_table().parent_of(pid) == static_cast<Pid>(terminal.pid());
    });
    ASSERT_NE(shell_pid, identity.pid_chain.end());
    bool removed = false;
    RouteServices services;
    services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };
    services.timings = timings_;
    DismissServices dismiss;
    dismiss.remove_session = [&](std::string_view) { removed = true; };
    const auto ended = dismiss_session("abcdef123456", services, dismiss);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(testing::eventually([&] { return !alive(agent) && !alive(tool); })) << "the agent or its tool still runs";
    EXPECT_FALSE(terminal.exits_within(std::chrono::milliseconds(500))) << "the xterm went with the agent";
    EXPECT_TRUE(alive(*shell_pid)) << "the user's shell was ended";
    if (c.users_sleep) {
      EXPECT_TRUE(alive(sleep)) << "the user's sleep was ended";
    }
  }
}

TEST_F(RealFront, TmuxSendsTheAnswerOnlyWhileTheAgentIsInItsPanesFront) {
  if (!testing::have_program("tmux") || !testing::have_program("python3")) GTEST_SKIP() << "no tmux or python3";
  int server = 0;
  for (const FrontCase& c : kFronts) {
    if (c.suspend_agent) continue;  // the same for tmux as the background case: another group in front
    SCOPED_TRACE(c.name);
    const TmuxServer tmux = start_tmux("tmux-" + std::to_string(++server), c.rc);
    const std::string& socket = tmux.socket;
    const auto agent = pid_of("agent");
    ASSERT_TRUE(agent);
    if (std::string_view(c.rc).find("OTHER") != std::string_view::npos) { ASSERT_TRUE(pid_of("other")); }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    TerminalIdentity identity;
    identity.pid_chain = ancestor_pid_chain(*agent);
    identity.tmux_pane = "%0";
    identity.tmux_socket = socket;
    expect_answer(c, answer(identity));
  }
}

// The same in a real tmux pane: End kills the pane of an agent that runs alone in front of it, and
// refuses for an agent in vim's :terminal inside the pane, which vim survives.
TEST_F(RealFront, TmuxEndKillsTheAgentsPaneButNotVimHoldingItsTerminal) {
  if (!testing::have_program("tmux") || !testing::have_program("python3")) GTEST_SKIP() << "no tmux or python3";
  struct Case {
    const char* name;
    const char* rc;
    const char* refusal;
  };
  const Case cases[] = {
      {"the agent alone in front of its pane", "AGENT\n", nullptr},
      {"in vim's :terminal in the pane", "vim -N -u NONE -i NONE -c 'terminal AGENT'\n", "runs in a terminal inside vim"},
  };
  int server = 0;
  for (const Case& c : cases) {
    if (std::string_view(c.rc).starts_with("vim") && !testing::have_program("vim")) continue;
    SCOPED_TRACE(c.name);
    const TmuxServer tmux = start_tmux("tmux-end-" + std::to_string(++server), c.rc);
    const std::string& socket = tmux.socket;
    const auto agent = pid_of("agent");
    ASSERT_TRUE(agent);
    TerminalIdentity identity;
    identity.pid_chain = ancestor_pid_chain(*agent);
    identity.agent = platform::process_identity(platform::process_table(), *agent);
    identity.tmux_pane = "%0";
    identity.tmux_socket = socket;
    RouteServices services;
    services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };
    services.timings = timings_;
    auto ended = dismiss_session("abcdef123456", services, {});
    if (c.refusal) {
      ASSERT_FALSE(ended);
      EXPECT_NE(ended.error().find(c.refusal), std::string::npos) << ended.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(platform::process_table().entry(identity.pid_chain.at(1))) << "vim was ended with the agent";
      EXPECT_TRUE(platform::process_table().entry(*agent));
    } else {
      ASSERT_TRUE(ended) << ended.error();
      EXPECT_TRUE(testing::eventually([&] { return !platform::process_table().entry(*agent); })) << "the agent still runs";
    }
  }
}

// Claude started from the shell's start-up file shares the shell's process group, and Konsole
// names the shell as the tab's foreground program. The answer still reaches the agent; End ends
// the agent first and only then tells the shell to exit, so ` exit` never lands in the agent.
TEST_F(RealFront, KonsoleEndsAnAgentInItsShellsGroupBeforeTheShellExits) {
  MK_REQUIRE_X11();
  if (!testing::have_program("konsole") || !testing::have_program("dbus-daemon")) GTEST_SKIP() << "no Konsole";
  const std::string bus = (dir_ / "bus").string();
  testing::Child daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(bus); }));
  // The application reaches Konsole on the session bus Konsole uses: this one, for the test.
  struct BusAddress {
    std::optional<std::string> saved;
    explicit BusAddress(const std::string& address) {
      if (const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = now;
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress() {
      if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
      else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } bus_address("unix:path=" + bus);

  std::vector<std::string> args = {"konsole", "--separate", "-e"};
  for (auto& a : shell(reader("agent") + "\n", false)) args.push_back(a);
  testing::Child konsole(args);
  ASSERT_GT(konsole.pid(), 0);
  const auto agent = pid_of("agent");
  ASSERT_TRUE(agent);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TerminalIdentity identity;
  identity.pid_chain = ancestor_pid_chain(*agent);
  const auto shell_pid = identity.pid_chain.at(1);
  ASSERT_EQ(platform::process_table().groups(*agent)->process_group, shell_pid) << "the agent has a group of its own";

  const auto answered = answer(identity);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(testing::eventually([&] { return received("agent") == "2"; })) << received("agent");

  RouteServices services;
  services.sessions = [&] { return std::vector<StoredSession>{{"abcdef123456", "claude", identity, 0}}; };

  services.timings = timings_;
  const auto ended = dismiss_session("abcdef123456", services, {});
  EXPECT_TRUE(ended) << ended.error();
  EXPECT_EQ(received("agent"), "2") << "the line that ends the shell reached the agent";
  EXPECT_TRUE(testing::eventually([&] { return !platform::process_table().entry(shell_pid); }));
}

}  // namespace
}  // namespace mewlark::terminal
