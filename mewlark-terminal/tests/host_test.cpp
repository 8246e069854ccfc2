// Process chains and host detection over a scripted process table, the name table, and real
// processes (a shell, tmux) on this machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures.h"
#include "mewlark/platform/names.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/identity.h"
#include "temp_dir.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/platform/process_table_linux.h"
#include "mewlark/base/env_fake.h"

extern char** environ;

namespace mewlark::terminal {
namespace {

using testing::FakePlatform;

// The names become a chain of parents with pids counted from 100, so the third name is pid 102.
// The expected pid is empty where no host is recognised.
struct DetectCase {
  const char* label;
  std::vector<std::string> names;  // innermost first; pids 100, 101, ...
  std::vector<Pid> chain_override;  // when set, the chain asked about (may hold missing pids)
  TerminalHostKind kind;
  std::optional<Pid> pid;
};

class DetectTerminalHost : public FakePlatform, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectTerminalHost, FindsTheHost) {
  const auto& c = GetParam();
  chain(100, c.names);
  PidChain pids = c.chain_override;
  if (pids.empty())
    for (size_t i = 0; i < c.names.size(); ++i) pids.push_back(100 + static_cast<Pid>(i));
  auto result = detect_terminal_host(pids);
  EXPECT_EQ(result.kind, c.kind) << c.label;
  EXPECT_EQ(result.pid, c.pid) << c.label;
  // The remembering form gives the same answer, from the table and then from what it kept.
  for (int pass = 0; pass < 2; ++pass) {
    auto cached = detect_terminal_host_cached(pids);
    EXPECT_EQ(cached.kind, c.kind) << c.label << " pass " << pass;
    EXPECT_EQ(cached.pid, c.pid) << c.label << " pass " << pass;
  }
}

// A kept name holds only while its process lives: a pid that now names another process, or none,
// is read again, so the cache never answers with a process that is gone.
TEST_F(FakePlatform, CachedDetectionFollowsReusedAndEndedPids) {
  chain(100, {"mewlark-hook", "claude", "bash", "xterm", "systemd"});
  const PidChain pids{100, 101, 102, 103, 104};
  EXPECT_EQ(detect_terminal_host_cached(pids).kind, TerminalHostKind::Console);
  EXPECT_EQ(detect_terminal_host_cached(pids).pid, 103u);

  // The new row takes the place of pid 103, so the kept "xterm" no longer fits. The kind is
  // checked besides the pid, since the pid alone would be the same in a stale answer.
  process(103, 104, "wezterm-gui");  // the terminal ended and its pid went to a WezTerm
  EXPECT_EQ(detect_terminal_host_cached(pids).kind, TerminalHostKind::WezTerm);
  EXPECT_EQ(detect_terminal_host_cached(pids).pid, 103u);

  // The chain still lists 103, but no row answers to it. What is left to choose is bash at 102, so
  // the kind is Console again with another pid than before.
  table_.remove(103);  // gone: the outermost shell is the host now
  EXPECT_EQ(detect_terminal_host_cached(pids).kind, TerminalHostKind::Console);
  EXPECT_EQ(detect_terminal_host_cached(pids).pid, 102u);

  {
    platform::FakeProcessTable other;  // another table: nothing kept from the first one counts
    platform::ScopedProcessTable scope(other);
    EXPECT_EQ(detect_terminal_host_cached(pids).kind, TerminalHostKind::Unknown);
  }
}

// Expected pids count along the names from 100. In "outer Code.exe wins" the two Code.exe are 102
// and 103, and the last of the run is the host. In "run ends at another kind" Code.exe at 102 ends
// the run begun by Cursor.exe at 101, so the Cursor.exe at 103 does not count. Among plain shells
// the outermost is taken, but a terminal emulator further in beats it: xterm at 102 wins over bash
// at 103 and konsole at 104.
INSTANTIATE_TEST_SUITE_P(
    Chains, DetectTerminalHost,
    ::testing::Values(
        DetectCase{"outer Code.exe wins", {"agent.exe", "pwsh.exe", "Code.exe", "Code.exe", "explorer.exe"}, {},
                   TerminalHostKind::VsCode, 103},
        DetectCase{"missing pid does not end the run",
                   {"agent.exe", "pwsh.exe", "Code.exe", "Code.exe", "explorer.exe"},
                   {100, 101, 102, 999, 103, 104},
                   TerminalHostKind::VsCode,
                   103},
        DetectCase{"names are lower-cased", {"agent.exe", "cmd.exe", "WindowsTerminal.exe", "explorer.exe"}, {},
                   TerminalHostKind::WindowsTerminal, 102},
        DetectCase{"outermost shell", {"agent.exe", "pwsh.exe", "powershell.exe", "explorer.exe"}, {},
                   TerminalHostKind::Console, 102},
        DetectCase{"the agent itself as shell", {"cmd.exe", "explorer.exe"}, {}, TerminalHostKind::Console, 100},
        DetectCase{"nothing recognised", {"agent.exe", "node.exe", "explorer.exe"}, {}, TerminalHostKind::Unknown,
                   std::nullopt},
        DetectCase{"wezterm", {"agent.exe", "pwsh.exe", "wezterm-gui.exe"}, {}, TerminalHostKind::WezTerm, 102},
        DetectCase{"run ends at another kind", {"agent.exe", "Cursor.exe", "Code.exe", "Cursor.exe"}, {},
                   TerminalHostKind::Cursor, 101},
        // Linux processes through the platform name table.
        DetectCase{"xterm is the console host", {"mewlark-hook", "sh", "node", "bash", "xterm", "systemd"}, {},
                   TerminalHostKind::Console, 104},
        DetectCase{"terminal started from another terminal",
                   {"claude", "bash", "xterm", "bash", "konsole", "systemd"}, {}, TerminalHostKind::Console, 102},
        DetectCase{"gnome terminal", {"claude", "bash", "gnome-terminal-server", "systemd"}, {},
                   TerminalHostKind::Console, 102},
        DetectCase{"vs code on linux", {"claude", "bash", "code", "code", "systemd"}, {}, TerminalHostKind::VsCode,
                   103},
        DetectCase{"jetbrains launcher", {"claude", "zsh", "idea", "systemd"}, {}, TerminalHostKind::JetBrains, 102},
        DetectCase{"wezterm on linux", {"codex", "fish", "wezterm-gui"}, {}, TerminalHostKind::WezTerm, 102}),
    [](const auto& info) {
      std::string name = info.param.label;
      // Characters other than letters and digits become '_', because gtest does not take blanks
      // and punctuation in test names. Two labels have to differ in more than such characters,
      // since duplicate names are refused. The cast keeps a negative char away from isalnum, which
      // is undefined for it.
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(FakePlatform, EmptyChainAndFailedSnapshotGiveUnknown) {
  EXPECT_EQ(detect_terminal_host({}).kind, TerminalHostKind::Unknown);
  // A chain with a pid is not enough: with no row for 42 there is no name to classify, and the
  // result has no pid either.
  PidChain lone{42};
  auto result = detect_terminal_host(lone);  // empty table: the snapshot has nothing
  EXPECT_EQ(result.kind, TerminalHostKind::Unknown);
  EXPECT_FALSE(result.pid);
}

TEST(ClassifyHostExe, IsAnExactWholeNameTable) {
  EXPECT_EQ(classify_host_exe("code - insiders.exe"), TerminalHostKind::VsCode);
  EXPECT_EQ(classify_host_exe("aqua64.exe"), TerminalHostKind::JetBrains);
  for (std::string_view none : {"aqua.exe", "writerside.exe", "wt.exe", "openconsole.exe", "Code.exe", "code"})
    EXPECT_FALSE(classify_host_exe(none)) << none;
  EXPECT_TRUE(is_shell_or_console_host_exe("wezterm-gui.exe"));
  EXPECT_FALSE(is_shell_or_console_host_exe("CMD.EXE"));
}

// The keys are what sessions, logs and the bridge's documents carry: each kind has its own.
TEST(HostKindKeys, EachKindHasItsOwnKey) {
  const std::pair<TerminalHostKind, std::string_view> kinds[] = {
      {TerminalHostKind::WindowsTerminal, "windows-terminal"},
      {TerminalHostKind::VsCode, "vscode"},
      {TerminalHostKind::Cursor, "cursor"},
      {TerminalHostKind::WezTerm, "wezterm"},
      {TerminalHostKind::JetBrains, "jetbrains"},
      {TerminalHostKind::ConEmu, "conemu"},
      {TerminalHostKind::Console, "conhost-direct"},
      {TerminalHostKind::Unknown, "unknown"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ(host_kind_key(kind), text);
  EXPECT_EQ(host_kind_key(std::optional<TerminalHostKind>()), std::nullopt);
}

TEST_F(FakePlatform, AncestorChainStopsAtLoopsMissingParentsAndItsLimit) {
  process(1, 3, "a");
  process(2, 1, "b");
  process(3, 2, "c");  // 3 -> 2 -> 1 -> 3: a loop
  // From 1 the walk goes to 3, then to 2, whose parent 1 is already in the chain, so it stops. A
  // pid without a row still gives a chain holding itself.
  EXPECT_EQ(ancestor_pid_chain(1), (PidChain{1, 3, 2}));
  EXPECT_EQ(ancestor_pid_chain(77), (PidChain{77}));

  for (Pid pid = 1000; pid < 1100; ++pid) process(pid, pid + 1, "p");
  auto long_chain = ancestor_pid_chain(1000);
  // The starting pid and 32 ancestors make 33 entries, so the last is 1000 + 32 = 1032, although
  // the table goes on to 1099.
  ASSERT_EQ(long_chain.size(), 33u);
  EXPECT_EQ(long_chain.back(), 1032u);
}

TEST_F(FakePlatform, ChainHasExeLooksAtAncestorsOnly) {
  chain(10, {"claude.exe", "node.exe", "CLAUDE.EXE"});
  std::string_view wanted[] = {"claude.exe"};
  // Pid 10 is claude.exe itself but stands first in the chain, and the first entry is not looked
  // at. Adding 11, node.exe, changes nothing; 12 matches as an ancestor in spite of its capitals.
  EXPECT_FALSE(chain_has_exe(PidChain{10}, wanted));
  EXPECT_FALSE(chain_has_exe(PidChain{10, 11}, wanted));
  EXPECT_TRUE(chain_has_exe(PidChain{10, 11, 12}, wanted));
  // Linux names go through the table.
  chain(20, {"aider", "node"});
  // The row's name stays "node"; it is the script path in the command line that makes it
  // codex.exe.
  table_.row(21)->command_line = std::vector<std::string>{"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"};
  std::string_view agents[] = {"claude.exe", "codex.exe"};
  EXPECT_TRUE(chain_has_exe(PidChain{20, 21}, agents));
  // Names come back in the order asked and with their case kept. Pid 999 has no row and is left
  // out, so positions in the two lists need not agree.
  EXPECT_EQ(exe_names_of_pids(PidChain{12, 999, 10}), (std::vector<std::string>{"CLAUDE.EXE", "claude.exe"}));
}

TEST_F(FakePlatform, ProcessTimesNeedACreationTimeAfter1970) {
  process(5, 0, "x.exe").start_time_ms = -1;
  process(6, 0, "y.exe");
  EXPECT_FALSE(process_times(5));
  EXPECT_FALSE(process_times(7));
  auto times = process_times(6);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->created_ms, 1'700'000'000'000u);
  EXPECT_EQ(times->cpu_ms, 250u);
}

TEST(CommandLineTokens, SplitsOnWhiteSpaceAndStripsQuotes) {
  // The no-break space U+00A0 separates tokens like a blank. '' is empty once its quotes are gone
  // and yields no token, while "'x'" loses both layers and yields x.
  EXPECT_EQ(command_line_tokens("  python\u00a0 -m  \"aider\"  '' \"'x'\"\t"),
            (std::vector<std::string>{"python", "-m", "aider", "x"}));
  EXPECT_TRUE(command_line_tokens(" \t ").empty());
}

TEST_F(FakePlatform, CommandLineIsJoinedWithQuotesAroundBlanks) {
  process(9, 0, "node", {"node", "/opt/my tools/cli.js", "", "--x"});
  // Quotes go around the argument with a blank and around the empty one, which would otherwise
  // vanish from the joined line. Pid 8 below has no command line, and that gives no value, not an
  // empty string.
  EXPECT_EQ(read_process_command_line(9), "node \"/opt/my tools/cli.js\" \"\" --x");
  process(8, 0, "ghost");
  EXPECT_FALSE(read_process_command_line(8));
}

TEST_F(FakePlatform, ConsoleWindowComesFromWindowIdOfTheProcessOnlyWhenItsTerminalOwnsIt) {
  env_.set("DISPLAY", ":72");
  window(500, 77, "xterm");
  // 501 lies inside the xterm's window 500. WINDOWID names the inner one, and the lookup answers
  // with the outer: 501 gives 500.
  windows_.add_child(501, 500);
  process(77, 0, "xterm");
  process(40, 77, "claude").environment["WINDOWID"] = "501";
  // The whole value has to be a number, so "12x" is refused and not read as 12. The next one, 999,
  // is a number, but no window has it.
  process(41, 77, "claude").environment["WINDOWID"] = "12x";
  process(42, 77, "claude").environment["WINDOWID"] = "999";
  EXPECT_EQ(console_window_of_pid(40), 500);
  EXPECT_FALSE(console_window_of_pid(41));
  EXPECT_FALSE(console_window_of_pid(42));
  EXPECT_FALSE(console_window_of_pid(43));
  // Inherited from a terminal the process does not run in (an xterm that started a tmux server,
  // say): that window is someone else's.
  process(44, 1, "claude").environment["WINDOWID"] = "501";
  EXPECT_FALSE(console_window_of_pid(44));
  // A window id of another display names another window here, whoever owns the same id.
  auto& other_display = process(45, 77, "claude");
  other_display.environment["WINDOWID"] = "501";
  other_display.environment["DISPLAY"] = ":73.0";
  EXPECT_FALSE(console_window_of_pid(45));
  // "unix:72.0" is the local display 72 with its screen number, the same display as ":72" in our
  // own environment. Pid 40 has no DISPLAY in its row and passed too, so a missing value is no
  // objection.
  table_.row(45)->environment["DISPLAY"] = "unix:72.0";
  EXPECT_EQ(console_window_of_pid(45), 500);
}

TEST_F(FakePlatform, AppExecutableIsKnownByItsStem) {
  EXPECT_FALSE(is_app_executable());
  table_.set_own_executable_path("/opt/mewlark/Mewlark-App");
  EXPECT_TRUE(is_app_executable());
  table_.set_own_executable_path("/opt/mewlark/mewlark-hook");
  EXPECT_FALSE(is_app_executable());
}

TEST(NameTable, MapsLinuxProcessesToWindowsShapedNames) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string name;
  };
  // Interpreters are named by what they run. For node the script counts, found past options such
  // as --no-warnings, by its file name or its package folder. For python a script path counts, but
  // "-m aider" leaves python3.exe. An executable named 2.0.14 is known by its first argument
  // instead. bash maps to cmd.exe and kitty to conhost.exe, while mewlark-hook comes back
  // unchanged.
  const Case cases[] = {
      {"node", {"node", "/usr/local/bin/claude", "--resume"}, "claude.exe"},
      {"node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, "claude.exe"},
      {"node", {"node", "--no-warnings", "/x/@openai/codex/bin/codex.js"}, "codex.exe"},
      {"node", {"node", "server.js"}, "node.exe"},
      {"python3.12", {"python3", "-m", "aider"}, "python3.exe"},
      {"python3.12", {"/usr/bin/python3", "/home/u/.local/bin/aider"}, "aider.exe"},
      {"2.0.14", {"claude"}, "claude.exe"},
      {"code", {}, "Code.exe"},
      {"wezterm-gui", {}, "wezterm-gui.exe"},
      {"bash", {}, "cmd.exe"},
      {"pwsh", {}, "pwsh.exe"},
      {"kitty", {}, "conhost.exe"},
      {"java", {"java", "-Didea.paths.selector=IntelliJIdea2024.1", "com.intellij.idea.Main"}, "idea64.exe"},
      {"Code.exe", {}, "Code.exe"},
      {"mewlark-hook", {}, "mewlark-hook"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::windows_exe_name(c.exe, &c.args), c.name) << c.exe;
  EXPECT_EQ(platform::windows_exe_name("node", nullptr), "node.exe");
}

TEST(NameTable, TerminalsAndEditorsKeepTheNamesTheirUsersKnow) {
  // `panes`: what tells which terminal of a window a key reaches.
  using enum platform::TerminalPanes;
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::optional<std::string> shown;
    // Rows that leave this out expect Unknown, which covers the editors and the processes that are
    // no terminals.
    platform::TerminalPanes panes = Unknown;
  };
  const Case cases[] = {
      {"xterm", {}, "xterm", OnePerWindow},
      {"gnome-terminal-server", {}, "GNOME Terminal", ActiveInTitle},
      {"konsole", {}, "Konsole", Unknown},  // its window shows its own tab names
      {"kitty", {}, "kitty", ActiveInTitle},
      {"alacritty", {}, "Alacritty", OnePerWindow},
      {"wezterm-gui", {}, "WezTerm", ActiveInTitle},
      {"tilix", {}, "Tilix", ActiveInTitle},
      {"python3.11", {"/usr/bin/python3", "/usr/bin/terminator", "-e", "bash"}, "Terminator", Unknown},
      {"code", {}, "VS Code"},
      {"cursor", {}, "Cursor"},
      {"pycharm.sh", {}, "PyCharm"},
      // Not terminals: shells, agents, interpreters running something else, Windows rows.
      {"bash", {}, std::nullopt},
      {"claude", {}, std::nullopt},
      {"node", {"node", "server.js"}, std::nullopt},
      {"python3.11", {"python3", "-m", "http.server"}, std::nullopt},
      {"WindowsTerminal.exe", {}, std::nullopt},
      {"conhost.exe", {}, std::nullopt},
  };
  const auto entry_of = [](platform::FakeProcessTable& table, const std::string& exe,
                           std::optional<std::vector<std::string>> args) {
    table.add({.pid = 10, .parent_pid = 1, .name = exe, .command_line = std::move(args)});
    return *table.entry(10);
  };
  for (const auto& c : cases) {
    platform::FakeProcessTable table;
    const auto entry = entry_of(table, c.exe, c.args);
    EXPECT_EQ(platform::program_display_name_of(table, entry), c.shown) << c.exe;
    EXPECT_EQ(platform::terminal_panes_of(table, entry), c.panes) << c.exe;
  }
  platform::FakeProcessTable unreadable;
  // A python3 whose command line cannot be read might be running Terminator or something else, so
  // it gets no name.
  EXPECT_EQ(platform::program_display_name_of(unreadable, entry_of(unreadable, "python3", std::nullopt)), std::nullopt);
}

// A real process tree: this test program, a shell, and the shell's `sleep`.
TEST(RealProcesses, ChainWalksUpThroughTheShellToUs) {
  pid_t shell = 0;
  // The trailing "true" keeps the shell alive as a process of its own. With the sleep alone a
  // shell may exec it in its own place, and the chain would lack the link under test.
  std::string script = "sleep 30; true";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&shell, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  platform::LinuxProcessTable table;
  std::optional<Pid> sleeper;
  // The shell needs time to start its child, so the table is read up to 400 times with 5 ms
  // between, about two seconds of waiting.
  for (int i = 0; i < 400 && !sleeper; ++i) {
    for (const auto& e : table.snapshot())
      if (e.parent_pid == static_cast<Pid>(shell) && e.name == "sleep") sleeper = e.pid;
    if (!sleeper) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sleeper);
  auto chain = ancestor_pid_chain(*sleeper);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], *sleeper);
  EXPECT_EQ(chain[1], static_cast<Pid>(shell));
  EXPECT_EQ(chain[2], static_cast<Pid>(::getpid()));
  EXPECT_LE(chain.size(), 33u);
  EXPECT_TRUE(process_times(*sleeper));
  auto names = exe_names_of_pids(PidChain{*sleeper, static_cast<Pid>(shell)});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "sleep");
  EXPECT_EQ(names[1], "cmd.exe");  // a POSIX shell counts as the plain shell
  ::kill(shell, SIGKILL);
  ::kill(static_cast<pid_t>(*sleeper), SIGKILL);
  ::waitpid(shell, nullptr, 0);
}

// A real tmux: an agent in one of its panes shows as in "tmux" (the shell of the pane has no
// terminal emulator of its own), and the key stays the plain console host's.
TEST(RealProcesses, AnAgentInATmuxPaneShowsTmux) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  const mewlark::testing::TempDir tmp("mk-tmux");
  const std::string folder = tmp.path().string();
  // A socket in the temporary folder and /dev/null as configuration give the test a tmux server of
  // its own, so kill-server at the end stops that one and not the user's.
  const std::string socket = std::string(folder) + "/s";
  const auto tmux = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"tmux", "-S", socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of "all", so that vector is complete before the first pointer
    // is taken and outlives the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/tmux", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  // -d starts the session without attaching, so no terminal is needed, and the command returns
  // while the server runs on. The "true" serves as in the test above.
  ASSERT_EQ(tmux({"new-session", "-d", "bash -c 'sleep 60; true'"}), 0);
  platform::LinuxProcessTable table;
  std::optional<Pid> sleeper;
  for (int i = 0; i < 400 && !sleeper; ++i) {
    for (const auto& e : table.snapshot()) {
      if (e.name != "sleep") continue;
      auto chain = ancestor_pid_chain(e.pid);
      auto names = exe_names_of_pids(chain);
      // Other sleeps may be running on the machine. Ours has tmux among its ancestors and "60" as
      // its one argument; the test above uses 30.
      if (std::find(names.begin(), names.end(), "tmux") != names.end()) {
        auto line = table.command_line(e.pid);
        if (line && line->size() == 2 && (*line)[1] == "60") sleeper = e.pid;
      }
    }
    if (!sleeper) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // No ASSERT before kill-server: it would return at once and leave the tmux server running. A
  // missing sleeper is reported after the clean-up.
  if (sleeper) {
    const HostDetection host = detect_terminal_host(ancestor_pid_chain(*sleeper));
    EXPECT_EQ(host.kind, TerminalHostKind::Console);
    EXPECT_EQ(host_display_name(host.kind, host.pid), "tmux");
  }
  tmux({"kill-server"});
  ASSERT_TRUE(sleeper) << "the pane's sleep was not found";
}

}  // namespace
}  // namespace mewlark::terminal
