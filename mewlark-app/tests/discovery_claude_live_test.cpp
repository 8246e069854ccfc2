// Live Claude processes: placeholders and their life cycle, duplicate hook sessions, Windows
// Terminal enrichment and tab pairing, and a renamed `sleep` as claude on the real process table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/claude_live.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/base/account.h"
#include "mewlark/platform/process_table_fake.h"

namespace mewlark::discovery {
namespace {

using terminal::TerminalHostKind;
using testing::DiscoveryFixture;
using ::testing::SizeIs;

// Builds a detected Claude process hosted by pid 900. The start time grows with the pid, so a
// smaller pid means an older process: pid 10 starts at kStart - 59,990 and pid 30 at kStart -
// 59,970. The tab pairing tests depend on that order. The window handle is set for Windows
// Terminal alone.
DetectedAgentProcess process(uint32_t pid, uint64_t cpu = 1000, TerminalHostKind kind = TerminalHostKind::Console) {
  DetectedAgentProcess p;
  p.pid = pid;
  p.created_ms = DiscoveryFixture::kStart - 60'000 + pid;
  p.cpu_ms = cpu;
  p.pid_chain = {pid, 900, 1};
  p.host_kind = kind;
  p.host_pid = 900;
  if (kind == TerminalHostKind::WindowsTerminal) p.wt_hwnd = 0x5000;
  return p;
}

// Runs the scanner on hand-made process lists against a fixed process table and a stubbed tab
// lookup. The stub notes the title it was asked for and answers with whatever `ordinals` holds at
// the time of the call, so a test can set them at any point before merge.
class ClaudeLiveTest : public ::testing::Test {
 protected:
  ClaudeLiveTest() {
    services.wt_tab_ordinals_by_name = [this](uint32_t wt_pid, std::optional<int64_t> hwnd, std::string_view title) {
      queried_titles.emplace_back(title);
      return ordinals;
    };
  }
  // Gives a new scanner over the fixture's shared state. Cards and activity live in that state, so
  // a second scanner goes on from the cards the first one left.
  ClaudeLiveScanner scanner() { return ClaudeLiveScanner(fx.shared_state(), fx.emitter(), services); }
  std::optional<Session> get(const std::string& id) { return fx.session(id); }
  // Writes the id into the record as well as using it as the map key, so that the two agree.
  void put(const std::string& id, Session record) {
    record.id = id;
    (*fx.state().sessions->lock())[id] = std::move(record);
  }
  DiscoveryFixture fx;
  // The hosts' programs, as the processes' records name them (none unless a test adds it).
  platform::FakeProcessTable hosts;
  // Must stay declared after `hosts`: members are built in declaration order and destroyed in
  // reverse, so the table exists for as long as it is installed.
  platform::ScopedProcessTable hosts_scope{hosts};
  ScannerServices services;
  std::vector<uint64_t> ordinals;
  std::vector<std::string> queried_titles;
};

TEST_F(ClaudeLiveTest, PlaceholderIsBornActiveTurnsIdleAndGoesWithItsProcess) {
  auto live = scanner();
  EXPECT_TRUE(live.merge({process(4242)}));
  auto record = get("claude-live:4242");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, SessionStatus::Active);
  EXPECT_EQ(record->agent_says, "Claude Code is running");
  EXPECT_EQ(record->title, "Claude Code session");
  EXPECT_EQ(record->agent, "Claude");
  EXPECT_EQ(record->user, account_display_name());
  EXPECT_EQ(record->terminal, "Console");
  EXPECT_EQ(record->identity.host_kind, TerminalHostKind::Console);
  EXPECT_EQ(record->identity.pid_chain, (std::vector<uint32_t>{4242, 900, 1}));
  // The creation time is the process's own start, here kStart - 55,758, while the event times
  // below come from the clock of the scan.
  EXPECT_EQ(record->created_at, DiscoveryFixture::kStart - 60'000 + 4242);
  EXPECT_EQ(record->last_event_at, fx.now());
  EXPECT_EQ(record->last_running_event_at, fx.now());
  EXPECT_GT(record->last_event_seq, 0u);
  EXPECT_EQ(fx.session_events(), 1u);

  // Nothing new: no event.
  fx.clock().advance_ms(5000);
  // A CPU rise of 14 ms, from 1000 to 1014, is too small to count as activity, so the 15,000 ms
  // until idle still run from the first scan.
  EXPECT_FALSE(live.merge({process(4242, 1014)}));
  fx.clock().advance_ms(10'000);
  EXPECT_FALSE(live.merge({process(4242, 1014)}));  // 15,000 ms after the start: still active
  fx.clock().advance_ms(1);
  EXPECT_TRUE(live.merge({process(4242, 1014)}));
  record = get("claude-live:4242");
  EXPECT_EQ(record->status, SessionStatus::Idle);
  EXPECT_EQ(record->agent_says, "Claude Code detected");
  EXPECT_EQ(fx.session_events(), 2u);

  // A CPU rise of 15 ms makes it active again.
  fx.clock().advance_ms(5000);
  // From 1014 to 1029 is exactly 15 ms, the smallest rise that counts.
  EXPECT_TRUE(live.merge({process(4242, 1029)}));
  EXPECT_EQ(get("claude-live:4242")->status, SessionStatus::Active);

  // An empty list means the process has ended. The card and its entry in the activity table have
  // to go together, or entries of ended processes would pile up.
  EXPECT_TRUE(live.merge({}));
  EXPECT_FALSE(get("claude-live:4242"));
  EXPECT_TRUE(fx.state().claude_live_activity->lock()->empty());
}

// The card names the terminal the user runs; the stored host kind stays the plain console host's.
TEST_F(ClaudeLiveTest, TheCardNamesTheTerminalTheUserRuns) {
  // Pid 900 is the parent in the chain that process() builds, so the name of this table entry
  // decides what the card shows.
  hosts.add({.pid = 900, .parent_pid = 1, .name = "gnome-terminal-server"});
  EXPECT_TRUE(scanner().merge({process(4242)}));
  EXPECT_EQ(get("claude-live:4242")->terminal, "GNOME Terminal");
  EXPECT_EQ(get("claude-live:4242")->identity.host_kind, TerminalHostKind::Console);
  // A shell in a tmux pane (tmux shown in an xterm): tmux.
  hosts.add({.pid = 800, .parent_pid = 1, .name = "tmux"});
  // Pid 900 now is a bash whose parent is 800. The detected chain is still 4242, 900, 1 without
  // 800, so the name tmux has to come from the process table.
  hosts.add({.pid = 900, .parent_pid = 800, .name = "bash"});
  // The card exists already from the merge above, so this also checks that a later scan renames
  // the terminal of an existing card.
  scanner().merge({process(4242)});
  EXPECT_EQ(get("claude-live:4242")->terminal, "tmux");
  EXPECT_EQ(get("claude-live:4242")->identity.host_kind, TerminalHostKind::Console);
}

TEST_F(ClaudeLiveTest, DismissedPlaceholderIsNotRecreated) {
  // Dismissed before the first scan: merge must report no change and also leave no activity entry
  // for a card that is not shown.
  fx.state().dismissed_sessions->lock()->insert("claude-live:4242");
  EXPECT_FALSE(scanner().merge({process(4242)}));
  EXPECT_FALSE(get("claude-live:4242"));
  EXPECT_TRUE(fx.state().claude_live_activity->lock()->empty());
}

// A hook session covers a process when its pid chain leads to it. The placeholder then goes, the
// hook session stays as it was, and the next merge finds nothing left to do.
TEST_F(ClaudeLiveTest, HookSessionCoveringTheProcessReplacesThePlaceholder) {
  auto live = scanner();
  live.merge({process(4242)});
  Session hook;
  hook.title = "hook";
  hook.identity.pid_chain = {4242, 900};
  put("hook-1", hook);
  const size_t before = fx.session_events();
  EXPECT_TRUE(live.merge({process(4242)}));
  EXPECT_FALSE(get("claude-live:4242"));
  EXPECT_EQ(get("hook-1")->title, "hook");
  // The swap is announced by a single event, however many records the pass touched.
  EXPECT_EQ(fx.session_events(), before + 1);
  EXPECT_FALSE(live.merge({process(4242)}));
}

// Among hook sessions of one process the later created_at wins, then the later last_event_at, then
// the greater last_event_seq. Each case has its own state, so no session carries over to the next.
TEST_F(ClaudeLiveTest, KeepsOneHookSessionPerProcess) {
  struct Case {
    int64_t created_a, created_b, last_a, last_b;
    std::string kept;
  };
  // The first two cases differ in creation time (20 beats 10, whichever record has it). The last
  // two tie at 10 and are settled by the last event, 5 against 3.
  for (const Case& c : std::vector<Case>{{10, 20, 0, 0, "b"}, {20, 10, 0, 0, "a"}, {10, 10, 5, 3, "a"}, {10, 10, 3, 5, "b"}}) {
    DiscoveryFixture local;
    Session a, b;
    a.identity.pid_chain = b.identity.pid_chain = {4242};
    a.created_at = c.created_a;
    b.created_at = c.created_b;
    a.last_event_at = c.last_a;
    b.last_event_at = c.last_b;
    a.id = "a";
    b.id = "b";
    (*local.state().sessions->lock())["a"] = a;
    (*local.state().sessions->lock())["b"] = b;
    testing::LogCapture logs;
    ClaudeLiveScanner live(local.shared_state(), local.emitter(), services);
    EXPECT_TRUE(live.merge({process(4242)}));
    auto sessions = local.state().sessions->lock();
    // One record in all: the duplicate is gone, and the kept session covers pid 4242, so no
    // placeholder was added beside it.
    EXPECT_THAT(*sessions, SizeIs(1));
    EXPECT_TRUE(sessions->contains(c.kept)) << c.kept;
    EXPECT_THAT(logs.matching("removed duplicate Claude session for same live process"), SizeIs(1));
  }
  // Equal records: the greater sequence wins.
  SessionMap map;
  map["x"].last_event_seq = 9;
  map["y"].last_event_seq = 3;
  EXPECT_EQ(keep_one_session_per_process(map, {"x", "y"}), "x");
  // Now the records tie in everything compared, and y, the later of the two, is kept.
  map["y"].last_event_seq = 9;
  EXPECT_EQ(keep_one_session_per_process(map, {"x", "y"}), "y");
}

TEST_F(ClaudeLiveTest, WindowsTerminalIdentityFillsCompatibleHookSessionsOnly) {
  Session console, vscode;
  console.identity.pid_chain = {1};
  console.identity.host_kind = TerminalHostKind::Console;
  vscode.identity.pid_chain = {2};
  vscode.identity.host_kind = TerminalHostKind::VsCode;
  put("console", console);
  put("vscode", vscode);
  ordinals = {3, 7};
  auto p1 = process(1, 1000, TerminalHostKind::WindowsTerminal);
  auto p2 = process(2, 1000, TerminalHostKind::WindowsTerminal);
  // The chains are replaced because process() ends them with pid 1, which is a Claude process in
  // this test. With the default chain, process 2 would look as if it were nested in process 1.
  p1.pid_chain = {1, 900};
  p2.pid_chain = {2, 900};
  EXPECT_TRUE(scanner().merge({p1, p2}));
  auto enriched = get("console");
  EXPECT_EQ(enriched->identity.host_kind, TerminalHostKind::WindowsTerminal);
  EXPECT_EQ(enriched->identity.wt_pid, 900u);
  EXPECT_EQ(enriched->identity.host_pid, 900u);
  EXPECT_EQ(enriched->identity.wt_hwnd, 0x5000);
  EXPECT_EQ(enriched->identity.tab_index, 3u);  // the older process
  EXPECT_EQ(enriched->last_event_at, fx.now());
  // put() set the id on its own copy, so the local record needs it too before the whole records
  // are compared. Equality shows that no field of the VS Code session was touched.
  vscode.id = "vscode";
  EXPECT_EQ(get("vscode"), vscode);
  // Both processes sit in the same window, so one lookup of the title serves them both.
  EXPECT_EQ(queried_titles, std::vector<std::string>{"Claude Code"});
}

TEST_F(ClaudeLiveTest, TabOrdinalsNeedOneTabPerProcess) {
  std::vector<DetectedAgentProcess> list = {process(30, 1000, TerminalHostKind::WindowsTerminal),
                                            process(10, 1000, TerminalHostKind::WindowsTerminal),
                                            process(20, 1000, TerminalHostKind::WindowsTerminal)};
  // Ordinals and processes both arrive unsorted. Sorted ordinals 0, 2, 5 are paired with the
  // processes from oldest to newest, 10, 20, 30, so the first process in the list gets the last
  // tab.
  ordinals = {5, 0, 2};
  EXPECT_TRUE(scanner().merge(list));
  EXPECT_EQ(get("claude-live:10")->identity.tab_index, 0u);
  EXPECT_EQ(get("claude-live:20")->identity.tab_index, 2u);
  EXPECT_EQ(get("claude-live:30")->identity.tab_index, 5u);
  EXPECT_EQ(get("claude-live:30")->identity.wt_pid, 900u);

  DiscoveryFixture other;
  // Two tabs for three processes: nobody can tell which process lacks one, so no tab index is
  // given and the mismatch is logged with both counts.
  ordinals = {5, 0};
  testing::LogCapture logs(log::Level::Debug);
  ClaudeLiveScanner live(other.shared_state(), other.emitter(), services);
  live.merge(list);
  auto lines = logs.matching("Claude duplicate WT tab names could not be mapped to ordinals");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("candidate_count=3"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("ordinal_count=2"));
  // This guard lives until the test ends. Another merge into the same state would need the lock
  // this thread already holds, so the part below uses a fixture of its own.
  auto sessions = other.state().sessions->lock();
  EXPECT_FALSE(sessions->at("claude-live:10").identity.tab_index);

  // A single process gets its one tab too.
  DiscoveryFixture single;
  ordinals = {4};
  ClaudeLiveScanner one(single.shared_state(), single.emitter(), services);
  one.merge({process(10, 1000, TerminalHostKind::WindowsTerminal)});
  EXPECT_EQ(single.state().sessions->lock()->at("claude-live:10").identity.tab_index, 4u);
}

// The placeholder's terminal follows its process as the other scanners' cards do: a WezTerm pane
// named once stays while the host and chain do, and a host other than Windows Terminal takes the
// Terminal's pid and window away.
TEST_F(ClaudeLiveTest, PlaceholderTerminalFollowsTheProcessAsTheOtherScannersDo) {
  auto live = scanner();
  auto wez = process(4242, 1000, TerminalHostKind::WezTerm);
  wez.wezterm_pane = "4";
  wez.wezterm_socket = "/run/w.sock";
  live.merge({wez});
  // The next scan no longer reports the pane or the socket. Host and chain are unchanged, so the
  // values learned before must survive.
  wez.wezterm_pane.reset();
  wez.wezterm_socket.reset();
  live.merge({wez});
  EXPECT_EQ(get("claude-live:4242")->identity.wezterm_pane, "4");
  EXPECT_EQ(get("claude-live:4242")->identity.wezterm_socket, "/run/w.sock");

  live.merge({process(4343, 1000, TerminalHostKind::WindowsTerminal)});
  EXPECT_EQ(get("claude-live:4343")->identity.wt_pid, 900u);
  // The same pid comes back under another host. The old Terminal pid and window have to be
  // cleared, or the card would still point to a window the process is not in.
  live.merge({process(4343, 1000, TerminalHostKind::Console)});
  EXPECT_EQ(get("claude-live:4343")->identity.host_kind, TerminalHostKind::Console);
  EXPECT_FALSE(get("claude-live:4343")->identity.wt_pid);
  EXPECT_FALSE(get("claude-live:4343")->identity.wt_hwnd);
}

TEST_F(ClaudeLiveTest, ClaudeNestedInClaudeKeepsBothSessions) {
  // The inner claude runs in the outer one's shell tool: its hook chain passes through both.
  auto outer = process(10), inner = process(20);
  inner.pid_chain = {20, 30, 10, 900, 1};
  Session outer_hook, inner_hook;
  outer_hook.agent = inner_hook.agent = "Claude";
  // A hook session belongs to the first Claude process met in its chain: 10 for this one and 20
  // for the inner one, although the inner chain reaches 10 further on. If the inner session
  // counted for 10 as well, it would win as the newer one and the outer session would be removed
  // as a duplicate.
  outer_hook.identity.pid_chain = {5001, 10, 900, 1};
  inner_hook.identity.pid_chain = {5002, 20, 30, 10, 900, 1};
  inner_hook.created_at = 99;  // the newer one; its chain passes the outer process, which it must not cover
  put("outer", outer_hook);
  put("inner", inner_hook);
  testing::LogCapture logs;
  auto live = scanner();
  live.merge({outer, inner});
  // The second pass checks that the result is stable once both hook sessions are matched.
  live.merge({outer, inner});
  EXPECT_TRUE(get("outer"));
  EXPECT_TRUE(get("inner"));
  EXPECT_FALSE(get("claude-live:10"));
  EXPECT_FALSE(get("claude-live:20"));
  EXPECT_THAT(logs.matching("removed duplicate Claude session for same live process"), SizeIs(0));
}

// An id goes stale when its pid is no longer live, or is live but covered by a hook session. An id
// that does not parse as a placeholder of this prefix is left alone.
TEST(StaleLiveIdTest, OnlyParsablePlaceholderIdsGoStale) {
  const PidSet live = {1, 2}, covered = {2};
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "claude-live:1"), std::nullopt);
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "claude-live:2"), "claude-live:2");
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "claude-live:3"), "claude-live:3");
  // A leading plus sign still parses, as pid 3, which is not live. The id is returned as it was
  // written, since it is the key to remove.
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "claude-live:+3"), "claude-live:+3");
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "claude-live:3x"), std::nullopt);
  // 12345678901 is above 4,294,967,295, the largest 32-bit pid, so it does not parse and is kept.
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "claude-live:12345678901"), std::nullopt);
  EXPECT_EQ(stale_live_id(kClaudeLivePrefix, live, covered, "aider-live:3"), std::nullopt);
}

// A plain TEST, since the ClaudeLiveTest fixture installs a fake process table and this one has to
// find a real process.
TEST(ClaudeLiveProcessTest, RenamedSleepAsClaudeGetsAPlaceholderUntilItEnds) {
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  testing::FakeAgentProcess claude(fx.home() / "bin", "claude");
  ASSERT_NE(claude.pid(), 0u);
  ClaudeLiveScanner live(fx.shared_state(), fx.emitter(), default_scanner_services(nullptr));
  EXPECT_TRUE(live.run_pass());
  const std::string id = "claude-live:" + std::to_string(claude.pid());
  {
    // The block ends the guard before the next run_pass, which needs the same lock to remove the
    // card.
    auto sessions = fx.state().sessions->lock();
    ASSERT_TRUE(sessions->contains(id));
    const Session& record = sessions->at(id);
    EXPECT_EQ(record.identity.pid_chain.front(), claude.pid());
    EXPECT_EQ(record.identity.pid_chain.at(1), claude.shell());
    EXPECT_EQ(record.status, SessionStatus::Active);
  }
  claude.stop();
  EXPECT_TRUE(live.run_pass());
  EXPECT_FALSE(fx.state().sessions->lock()->contains(id));
}

TEST(ClaudeLiveProcessTest, OtherAgentsStartedFromClaudesShellLeaveItsCardAlone) {
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  testing::FakeAgentProcess claude(fx.home() / "bin", "claude");
  ASSERT_NE(claude.pid(), 0u);
  ClaudeLiveScanner live(fx.shared_state(), fx.emitter(), default_scanner_services(nullptr));
  const std::string placeholder = "claude-live:" + std::to_string(claude.pid());
  // Sends a prompt event through the hook handling itself, so the sessions get their chains the
  // way real reports do.
  auto hook_event = [&](const std::string& id, const std::string& agent, Json chain) {
    apply_hook_event(fx.state(), agents::HookEvent(Json{{"session_id", id},
                                                        {"agent", agent},
                                                        {"hook_event_name", "UserPromptSubmit"},
                                                        {"prompt", "work in " + agent},
                                                        {"mewlark_pid_chain", std::move(chain)}}));
  };
  // Hooks of other agents run from inside Claude's shell tool: relay, agent, bash, then claude.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"gemini-1", "Gemini"}, {"cursor-1", "Cursor"}, {"codex:r1", "Codex"}};
  // Made-up pids for the relay, agent and bash of each hook. Every use counts up, so the three
  // sessions take 3,000,000 to 3,000,008 and share nothing but Claude's pid and its shell.
  uint32_t fake_pid = 3'000'000;
  for (const auto& [id, agent] : others)
    hook_event(id, agent, Json::array({fake_pid++, fake_pid++, fake_pid++, claude.pid(), claude.shell()}));

  // All three chains contain Claude's pid, yet none of these sessions is Claude's, so the process
  // still counts as uncovered and gets its placeholder.
  EXPECT_TRUE(live.run_pass());
  EXPECT_TRUE(fx.session(placeholder)) << "another agent's session took Claude's card";
  for (const auto& [id, agent] : others) EXPECT_TRUE(fx.session(id)) << id;

  // Claude's own hook reports: its session covers the process, the placeholder goes, the
  // other agents' cards stay, and the next passes change nothing.
  hook_event("claude-1", "Claude", Json::array({fake_pid++, claude.pid(), claude.shell()}));
  EXPECT_TRUE(live.run_pass());
  EXPECT_FALSE(fx.session(placeholder));
  EXPECT_TRUE(fx.session("claude-1"));
  for (const auto& [id, agent] : others) EXPECT_TRUE(fx.session(id)) << id;
  EXPECT_FALSE(live.run_pass());
  EXPECT_FALSE(live.run_pass());
  // The three other agents' sessions and claude-1.
  EXPECT_THAT(*fx.state().sessions->lock(), SizeIs(4));
}

TEST(ClaudeLiveProcessTest, AnotherAccountsClaudeGetsNoCard) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process for another account needs root";
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  // A folder the other account can reach, for its copy of the program.
  testing::TempDir shared;
  // Mode 0755: the other account needs read and execute rights on the folder to reach and start
  // its copy.
  std::filesystem::permissions(shared.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
  constexpr uid_t kNobody = 65534;
  testing::FakeAgentProcess theirs(shared.path() / "bin", "claude", std::nullopt, kNobody);
  // The counterpart that must get a card: without it, a scan that found nothing at all would pass
  // the check on the other account's process.
  testing::FakeAgentProcess ours(fx.home() / "bin", "claude");
  ASSERT_NE(theirs.pid(), 0u);
  ASSERT_NE(ours.pid(), 0u);
  // Makes sure the process really runs under the other account before its missing card is taken as
  // proof.
  ASSERT_EQ(platform::process_table().real_uid(theirs.pid()), kNobody);

  ClaudeLiveScanner live(fx.shared_state(), fx.emitter(), default_scanner_services(nullptr));
  EXPECT_TRUE(live.run_pass());
  EXPECT_TRUE(fx.session("claude-live:" + std::to_string(ours.pid())));
  EXPECT_FALSE(fx.session("claude-live:" + std::to_string(theirs.pid()))) << "another account's claude became a card";
  EXPECT_THAT(*fx.state().sessions->lock(), SizeIs(1));
}

}  // namespace
}  // namespace mewlark::discovery
