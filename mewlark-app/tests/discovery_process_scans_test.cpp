// The agent process scans over a scripted process table and window list.

#include <gtest/gtest.h>

#include "mewlark/app/discovery/process_scans.h"
#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/base/env_fake.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/platform/windows_fake.h"
#include "mewlark/terminal/host.h"
#include "test_support.h"

namespace mewlark::discovery {
namespace {

// Builds short process chains with made-up pids and checks which of them the Claude, Codex and
// Aider scans report, and with which host, window, pane and resume id. A test fills the tables
// through chain and window, may then edit a row in place, and hands the starting pids to a scan,
// which follows the parent links from there. The scans take no table as an argument, so the scoped
// members put the fakes in place for the life of the fixture. The two command line tests need none
// of this and call the parsers directly.
class Scans : public ::testing::Test {
 protected:
  // The switch outlives the fixture, so the 1 or 2 stored by the WezTerm test is put back to 0
  // here; otherwise it would carry over into later tests.
  void TearDown() override { wezterm_support_override().store(0); }

  // The row is looked up again after the add because the local one has been moved from. The
  // reference is to the stored row, so changes made through it are seen by the scans.
  platform::FakeProcessTable::Row& process(Pid pid, Pid parent, std::string name) {
    platform::FakeProcessTable::Row row;
    row.pid = pid;
    row.parent_pid = parent;
    row.name = std::move(name);
    row.start_time_ms = 1'700'000'000'000;
    row.cpu_time_ms = 250;
    table_.add(std::move(row));
    return *table_.row(pid);
  }
  // A linear chain: names[0] is the innermost process (pid first_pid), each the child of the next.
  void chain(Pid first_pid, const std::vector<std::string>& names) {
    // With first_pid 10 and four names the parents run 10 to 11 to 12 to 13, and 13 gets parent 0,
    // which ends the chain. Chains in one test start ten apart so that their pids do not collide.
    for (size_t i = 0; i < names.size(); ++i) {
      const Pid pid = first_pid + static_cast<Pid>(i);
      process(pid, i + 1 < names.size() ? pid + 1 : 0, names[i]);
    }
  }
  void window(WindowHandle handle, Pid pid, std::string title) {
    windows_.add({.handle = handle, .pid = pid, .title = std::move(title)});
  }

  platform::FakeProcessTable table_;
  platform::FakeWindows windows_;
  FakeEnv env_;
  // Declared after the fakes they refer to: members are destroyed in reverse order, so the fakes
  // are still alive when these go.
  platform::ScopedProcessTable scoped_table_{table_};
  platform::ScopedWindows scoped_windows_{windows_};
  ScopedEnv scoped_env_{env_};
};

// Records whose text holds the fragment.
size_t count(const testing::LogCapture& logs, std::string_view fragment) { return logs.matching(fragment).size(); }

// The claude.exe that rules the session out is pid 12, two steps above codex.exe, so looking at
// the direct parent alone would not find it. The logged chain still runs on to cmd.exe at 13.
TEST_F(Scans, CodexUnderClaudeIsNestedAndSkipped) {
  testing::LogCapture logs;
  chain(10, {"codex.exe", "node.exe", "claude.exe", "cmd.exe"});
  EXPECT_TRUE(next_codex_process({10}).empty());
  EXPECT_EQ(count(logs, "skipping nested codex.exe launched under Claude"), 1u);
  EXPECT_EQ(count(logs, "pid_chain=[10, 11, 12, 13]"), 1u);
}

// With no known terminal in the chain the two scans differ: Codex is reported with an Unknown host
// and empty host fields, while Claude is dropped.
TEST_F(Scans, UnknownHostKeepsCodexButNotClaude) {
  chain(10, {"codex.exe", "explorer.exe"});
  chain(20, {"claude.exe", "explorer.exe"});
  auto codex = next_codex_process({10});
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].host_kind, TerminalHostKind::Unknown);
  EXPECT_FALSE(codex[0].host_pid);
  EXPECT_FALSE(codex[0].wt_hwnd);
  EXPECT_FALSE(codex[0].wezterm_pane);
  EXPECT_EQ(codex[0].pid_chain, (PidChain{10, 11}));
  EXPECT_TRUE(next_claude_process({20}).empty());
}

TEST_F(Scans, OnlyTheUsersOwnAgentsAndTerminalsCount) {
  constexpr uint32_t kOther = platform::FakeProcessTable::kOwnUid + 1;
  chain(10, {"claude.exe", "cmd.exe", "conhost.exe"});
  chain(20, {"codex.exe", "cmd.exe", "conhost.exe"});
  chain(30, {"aider.exe", "cmd.exe", "conhost.exe"});
  chain(40, {"claude.exe", "cmd.exe", "conhost.exe"});
  // Only the agents change account here; their terminals at 12, 22 and 32 stay our own, so the
  // agent's account alone is enough to drop it.
  for (platform::Pid pid : {10, 20, 30}) table_.row(pid)->real_uid = kOther;
  table_.row(41)->real_uid = std::nullopt;  // an account that cannot be read counts as another's
  EXPECT_TRUE(next_claude_process({10}).empty());
  EXPECT_TRUE(next_codex_process({20}).empty());
  EXPECT_TRUE(next_aider_process({{30, "aider.exe"}}).empty());
  // Our own agent in another account's terminal (through su): the terminal is not ours to use.
  table_.row(41)->real_uid = platform::FakeProcessTable::kOwnUid;
  table_.row(42)->real_uid = kOther;
  EXPECT_TRUE(next_claude_process({40}).empty());
  // Pid 20 is ours again and only its terminal at 22 is foreign. Codex is then still reported, but
  // as if no host had been found, where Claude in the same position was dropped.
  table_.row(20)->real_uid = platform::FakeProcessTable::kOwnUid;
  table_.row(22)->real_uid = kOther;
  auto codex = next_codex_process({20});
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].host_kind, TerminalHostKind::Unknown);
  EXPECT_FALSE(codex[0].host_pid);
}

// Both sessions are reported, since a missing window does not cost the session its host. Pid 22
// owns only the untitled window 900, so its wt_hwnd stays empty while host_pid is still set.
TEST_F(Scans, WindowsTerminalHostRecordsItsWindowWhenThereIsOne) {
  chain(10, {"claude.exe", "pwsh.exe", "WindowsTerminal.exe"});
  chain(20, {"claude.exe", "pwsh.exe", "WindowsTerminal.exe"});
  window(900, 22, "");             // untitled: not the terminal's window
  window(901, 12, "PowerShell");
  auto found = next_claude_process({10, 20, 30});  // 30 does not exist
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].host_kind, TerminalHostKind::WindowsTerminal);
  EXPECT_EQ(found[0].host_pid, 12u);
  EXPECT_EQ(found[0].wt_hwnd, 901);
  EXPECT_EQ(found[1].host_pid, 22u);
  EXPECT_FALSE(found[1].wt_hwnd);
  EXPECT_EQ(found[0].created_ms, 1'700'000'000'000u);
}

TEST_F(Scans, WezTermNeedsTheSupportSwitch) {
  testing::LogCapture logs;
  chain(10, {"claude.exe", "pwsh.exe", "wezterm-gui.exe"});
  wezterm_support_override().store(1);
  EXPECT_TRUE(next_claude_process({10}).empty());
  EXPECT_EQ(count(logs, "skipping WezTerm Claude session; support is disabled"), 1u);

  wezterm_support_override().store(2);
  auto without_pane = next_claude_process({10});
  ASSERT_EQ(without_pane.size(), 1u);
  EXPECT_FALSE(without_pane[0].wezterm_pane);
  EXPECT_FALSE(without_pane[0].wezterm_socket);

  // Answers only for host 12 with a chain of three pids (10, 11, 12), so the pane checks below
  // also prove what the scan hands to the callback. Without a callback, as above, the session is
  // reported with no pane or socket.
  PaneInference panes = [](std::span<const Pid> chain, Pid host) -> std::optional<WezTermPaneMatch> {
    if (host != 12 || chain.size() != 3) return std::nullopt;
    return WezTermPaneMatch{"7", "/run/user/1/wezterm/gui-sock-12"};
  };
  auto with_pane = next_claude_process({10}, panes);
  ASSERT_EQ(with_pane.size(), 1u);
  EXPECT_EQ(with_pane[0].wezterm_pane, "7");
  EXPECT_EQ(with_pane[0].wezterm_socket, "/run/user/1/wezterm/gui-sock-12");
}

TEST_F(Scans, ScanIsLazy) {
  chain(10, {"claude.exe", "cmd.exe"});
  chain(20, {"claude.exe", "cmd.exe"});
  // Both pids are handed over while both processes exist. Had the scan read them all up front, the
  // second next() would still return 20 after its removal.
  ClaudeProcessScan scan({10, 20});
  auto first = scan.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, 10u);
  table_.remove(20);  // exits before the scan reaches it
  EXPECT_FALSE(scan.next());
}

TEST_F(Scans, ConsoleWindowIsRecorded) {
  chain(10, {"claude", "bash", "xterm"});
  // The handle comes from the agent's own environment, as decimal text: "4242" is expected back as
  // console_hwnd 4242.
  table_.row(10)->environment["WINDOWID"] = "4242";
  window(4242, 12, "bash");
  auto found = next_claude_process({10});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].host_kind, TerminalHostKind::Console);
  EXPECT_EQ(found[0].host_pid, 12u);
  EXPECT_EQ(found[0].console_hwnd, 4242);
}

TEST(ResumeSessionId, TakesTheTokenAfterResume) {
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string line;
    std::optional<std::string> id;
  };
  // The word resume matches in either case, and quotes and the codex:codex: prefix are stripped
  // before the token is judged. The two short cases each break one rule: 15 hex digits are too
  // few, and the other has a g in it. An id without resume before it does not count.
  const Case cases[] = {
      {"codex resume " + id, id},
      {"codex RESUME 'codex:codex:" + id + "'", id},
      {"codex resume --last", std::nullopt},
      {"codex resume 0123456789abcde", std::nullopt},   // 15 characters
      {"codex resume 0123456789abcdefg", std::nullopt},  // a letter beyond f
      {"codex resume \"\" " + id, std::nullopt},          // the empty token ends the flag
      {"codex " + id, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_session_id_in(c.line), c.id) << c.line;
}

TEST_F(Scans, ResumeIdComesFromTheFirstThreeChainEntries) {
  const std::string id = "0123456789abcdef0123";
  chain(10, {"codex.exe", "node.exe", "cmd.exe", "pwsh.exe"});
  // The chain is 10, 11, 12, 13, so pid 12 is the third and last entry consulted. Pid 13 names a
  // different, equally well formed id, which shows up in the result if the search goes one step
  // too far.
  table_.row(12)->command_line = std::vector<std::string>{"cmd", "/c", "codex", "resume", id};
  table_.row(13)->command_line = std::vector<std::string>{"codex", "resume", "ffffffffffffffffffff"};
  auto found = next_codex_process({10});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].resume_session_id, id);

  table_.row(12)->command_line.reset();  // only the great-grandparent names one: never looked at
  found = next_codex_process({10});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].resume_session_id);
}

TEST(AiderCommandLine, ModuleAndScriptRules) {
  struct Case {
    const char* line;
    bool aider;
  };
  // The -m flag is accepted in either case, and a submodule or a trailing dot after aider still
  // counts. A script path counts with either kind of slash, but the uvx launcher with a package
  // name does not.
  const Case cases[] = {
      {"python -m aider", true},
      {"python.exe -M aider.main", true},
      {"python.exe -m aider.", true},
      {"python.exe -m aider.", true},
      {"python.exe C:/tools/aider/__main__.py", true},
      {"uvx.exe aider-chat@0.80", false},
      {"/usr/bin/python3 /home/u/.local/bin/aider --model x", true},
      {"py.exe \"C:\\Python\\Scripts\\aider-script.py\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_aider_command_line(c.line), c.aider) << c.line;
}

TEST_F(Scans, AiderRecognitionAndNesting) {
  testing::LogCapture logs;
  chain(10, {"aider.exe", "cmd.exe"});        // no command line needed
  chain(20, {"py.exe", "cmd.exe"});           // command line unreadable
  chain(30, {"python.exe", "codex.exe", "cmd.exe"});
  table_.row(30)->command_line = std::vector<std::string>{"python", "-m", "aider"};
  chain(40, {"python3.11", "bash", "konsole"});
  table_.row(40)->command_line = std::vector<std::string>{"/usr/bin/python3", "-m", "aider"};
  // The names passed in differ from the table for 10 and 40, and both are still found. Pid 20 is
  // dropped because py.exe alone says nothing about what it runs. Pid 30 does run aider, but its
  // parent is codex.exe, so it accounts for the single nesting record checked below.
  auto found = next_aider_process({{10, "AIDER.EXE"}, {20, "py.exe"}, {30, "python.exe"}, {40, "python3.exe"}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 10u);
  EXPECT_EQ(found[1].pid, 40u);
  EXPECT_EQ(found[1].host_kind, TerminalHostKind::Console);
  EXPECT_EQ(found[1].host_pid, 42u);
  EXPECT_EQ(count(logs, "skipping Aider process nested under another agent"), 1u);
}

}  // namespace
}  // namespace mewlark::discovery
