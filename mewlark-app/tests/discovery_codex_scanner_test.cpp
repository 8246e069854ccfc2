// The Codex session scanner: pairing rollouts with processes, the merge rules with hook stop
// times and running events, removal of unbacked sessions, terminal identity, and a pass with a
// renamed `sleep` as codex on the real process table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/codex_scanner.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/base/account.h"

namespace mewlark::discovery {

// What the scanner keeps between passes: the rollout files its cache holds (at most the eight
// newest) and the watched listing of the sessions folder (its metadata reads tell what a pass cost).
struct CodexScannerProbe {
  static size_t cache_size(const CodexSessionScanner& scanner) { return scanner.cache_.size(); }
  static const WatchedJsonlTree& rollout_tree(const CodexSessionScanner& scanner) { return scanner.tree_; }
};

namespace {

using terminal::TerminalHostKind;
using testing::DiscoveryFixture;
using ::testing::SizeIs;

CodexRolloutSummary rollout(std::string id, int64_t started, SessionStatus status = SessionStatus::Active) {
  CodexRolloutSummary s;
  s.file_name = "rollout-2026-12-15T13-06-30-" + id + ".jsonl";
  s.id = std::move(id);
  s.title = "title of " + s.id;
  s.status = status;
  s.you_say = "prompt";
  s.agent_says = "reply";
  s.started_at = started;
  s.last_event_at = started + 1000;
  s.working = s.status == SessionStatus::Active;
  return s;
}

// A Codex process that writes the rollouts of `writes` (it holds their files open).
DetectedCodexProcess codex(uint32_t pid, int64_t created, std::vector<std::string> writes = {}, uint64_t cpu = 1000) {
  DetectedCodexProcess p;
  p.pid = pid;
  p.created_ms = static_cast<uint64_t>(created);
  p.cpu_ms = cpu;
  p.pid_chain = {pid, 900};
  p.host_kind = TerminalHostKind::Console;
  p.host_pid = 900;
  p.open_rollouts.emplace();
  for (const auto& id : writes) p.open_rollouts->push_back(rollout(id, 0).file_name);
  return p;
}

using Pairs = std::vector<std::tuple<size_t, size_t, int64_t>>;
Pairs pairs_of(const std::vector<CodexRolloutSummary>& s, const std::vector<DetectedCodexProcess>& p) {
  Pairs out;
  for (const auto& pair : match_rollouts_to_processes(s, p)) out.emplace_back(pair.summary, pair.process, pair.distance_ms);
  return out;
}

TEST(CodexPairingTest, OnlyEvidenceTiesARolloutToAProcess) {
  const int64_t t = 1'000'000'000;
  // Start times alone tie nothing: a `codex exec` that has finished (its rollout stays) and a
  // Codex started right after it, before its first prompt.
  EXPECT_THAT(pairs_of({rollout("exec", t)}, {codex(1, t + 10'000)}), SizeIs(0));
  // Each process with the rollouts it writes, whatever their start times.
  EXPECT_EQ(pairs_of({rollout("exec", t), rollout("tui", t + 20'000)}, {codex(1, t + 10'000, {"tui"})}),
            (Pairs{{1, 0, 10'000}}));
  // After /new one process writes two conversations: each is paired with it.
  EXPECT_EQ(pairs_of({rollout("first", t), rollout("second", t + 60'000)}, {codex(1, t, {"first", "second"})}),
            (Pairs{{0, 0, 0}, {1, 0, 60'000}}));
  // Started to resume a conversation, it runs it even far from its start.
  auto resumed = codex(1, t + 1000);
  resumed.resume_session_id = "old";
  EXPECT_EQ(pairs_of({rollout("near", t), rollout("old", t - 3'600'000)}, {resumed, codex(2, t + 2000, {"near"})}),
            (Pairs{{0, 1, 2000}, {1, 0, 3'601'000}}));
  // ...unless it has gone on to write another one (/new after the resume): the files decide.
  resumed.open_rollouts = {rollout("near", 0).file_name};
  EXPECT_EQ(pairs_of({rollout("near", t), rollout("old", t - 3'600'000)}, {resumed}), (Pairs{{0, 0, 1000}}));
  EXPECT_THAT(pairs_of({rollout("a", t)}, {}), SizeIs(0));
}

TEST(CodexPairingTest, AHookEventFromInsideTheProcessTiesItsConversation) {
  const int64_t t = 1'000'000'000;
  auto quiet = codex(7, t);
  quiet.open_rollouts.reset();  // its open files cannot be read
  const CodexHookChains hooks{{"a", {7000, 7, 900}}, {"b", {7001, 7, 555}}};
  // "b"'s event names pid 7 under another parent: a process that had the pid before.
  EXPECT_EQ(match_rollouts_to_processes({rollout("b", t), rollout("a", t)}, {quiet}, hooks).size(), 1u);
  EXPECT_EQ(match_rollouts_to_processes({rollout("b", t), rollout("a", t)}, {quiet}, hooks).front().summary, 1u);
}

TEST(CodexPairingTest, OnlyAFileHeldOpenAWhileIsEvidence) {
  HeldRollouts held;
  auto open_now = [](const std::vector<DetectedCodexProcess>& ps) {
    std::vector<std::vector<std::string>> out;
    for (const auto& p : ps) out.push_back(p.open_rollouts.value_or(std::vector<std::string>{}));
    return out;
  };
  const std::string a = rollout("a", 0).file_name, b = rollout("b", 0).file_name;
  using Files = std::vector<std::vector<std::string>>;
  // Codex starting: every recent rollout open at once.
  EXPECT_EQ(open_now(held.held({codex(1, 500, {"a", "b"})}, 10'000)), (Files{{}}));
  // Its start-up look is over; it goes on with "b" alone.
  EXPECT_EQ(open_now(held.held({codex(1, 500, {"b"})}, 10'400)), (Files{{}}));
  EXPECT_EQ(open_now(held.held({codex(1, 500, {"b"})}, 10'000 + HeldRollouts::kHeldOpenMs - 1)), (Files{{}}));
  EXPECT_EQ(open_now(held.held({codex(1, 500, {"b"})}, 10'000 + HeldRollouts::kHeldOpenMs)), (Files{{b}}));
  // "a" opened again later counts from then, not from the start-up look.
  EXPECT_EQ(open_now(held.held({codex(1, 500, {"a", "b"})}, 11'500)), (Files{{b}}));
  // A later process under the same pid starts over; a pass without it forgets it.
  EXPECT_EQ(open_now(held.held({codex(1, 900, {"b"})}, 12'000)), (Files{{}}));
  EXPECT_TRUE(held.held({}, 20'000).empty());
  EXPECT_EQ(open_now(held.held({codex(1, 900, {"b"})}, 20'500)), (Files{{}}));
  // Unreadable open files stay unknown.
  auto quiet = codex(2, 500);
  quiet.open_rollouts.reset();
  EXPECT_FALSE(held.held({quiet}, 30'000).front().open_rollouts);
}

class CodexScannerTest : public ::testing::Test {
 protected:
  CodexScannerTest() : scanner(fx.shared_state(), fx.emitter(), services_for_test()) {}
  ScannerServices services_for_test() {
    ScannerServices s;
    s.wt_tab_ordinals_by_name = [this](uint32_t, std::optional<int64_t>, std::string_view) { return ordinals; };
    s.infer_wt_tab_by_name = [this](uint32_t, std::optional<int64_t>, std::string_view name) -> std::optional<std::string> {
      ++infer_calls;
      return inferred;
    };
    s.capture_ide_terminal_tab = [this](uint32_t) {
      ++capture_calls;
      return captured;
    };
    return s;
  }
  std::optional<Session> get(const std::string& id) { return fx.session(id); }
  bool pass(std::vector<CodexRolloutSummary> s, std::vector<DetectedCodexProcess> p) {
    return scanner.merge(std::move(s), p);
  }

  DiscoveryFixture fx;
  std::vector<uint64_t> ordinals;
  std::optional<std::string> inferred;
  std::optional<terminal::WtTabIdentity> captured;
  int infer_calls = 0;
  int capture_calls = 0;
  CodexSessionScanner scanner;
};

TEST_F(CodexScannerTest, PairedRolloutBecomesASessionUnbackedOnesGo) {
  const int64_t t = fx.now() - 60'000;
  Session hook;
  hook.id = "codex:gone";
  (*fx.state().sessions->lock())["codex:gone"] = hook;
  (*fx.state().codex_stop_times->lock())["codex:gone"] = fx.now();
  EXPECT_TRUE(pass({rollout("a", t)}, {codex(11, t + 2000, {"a"})}));
  EXPECT_FALSE(get("codex:gone"));
  EXPECT_TRUE(fx.state().codex_stop_times->lock()->empty());
  auto record = get("codex:a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->agent, "Codex");
  EXPECT_EQ(record->terminal, "Codex TUI");
  EXPECT_EQ(record->user, account_display_name());
  EXPECT_EQ(record->title, "title of a");
  EXPECT_EQ(record->status, SessionStatus::Active);
  EXPECT_EQ(record->created_at, t);
  EXPECT_EQ(record->last_event_at, t + 1000);
  EXPECT_EQ(record->last_running_event_at, t + 1000);
  EXPECT_EQ(record->identity.pid_chain, (std::vector<uint32_t>{11, 900}));
  EXPECT_EQ(record->identity.host_kind, TerminalHostKind::Console);
  EXPECT_EQ(fx.session_events(), 1u);

  // Unchanged: no sequence change and no event.
  const uint64_t seq = record->last_event_seq;
  EXPECT_FALSE(pass({rollout("a", t)}, {codex(11, t + 2000, {"a"})}));
  EXPECT_EQ(get("codex:a")->last_event_seq, seq);
  EXPECT_EQ(fx.session_events(), 1u);

  // The process exits.
  EXPECT_TRUE(pass({rollout("a", t)}, {}));
  EXPECT_FALSE(get("codex:a"));
  EXPECT_TRUE(fx.state().codex_live_activity->lock()->empty());
}

// A conversation with no title yet (Codex started, nothing asked) is named after its folder, and
// a pass that finds it unchanged writes and announces nothing.
TEST_F(CodexScannerTest, AnUntitledConversationIsNamedAfterItsFolderOnce) {
  const int64_t t = fx.now() - 60'000;
  auto untitled = rollout("a", t, SessionStatus::Idle);
  untitled.title.clear();
  untitled.you_say.reset();
  untitled.agent_says.reset();
  untitled.cwd = "/home/me/projects/garden";
  EXPECT_TRUE(pass({untitled}, {codex(11, t + 2000, {"a"})}));
  ASSERT_TRUE(get("codex:a"));
  EXPECT_EQ(get("codex:a")->title, "garden");
  const uint64_t seq = get("codex:a")->last_event_seq;
  const size_t events = fx.session_events();
  EXPECT_FALSE(pass({untitled}, {codex(11, t + 2000, {"a"})}));
  EXPECT_EQ(get("codex:a")->title, "garden");
  EXPECT_EQ(get("codex:a")->last_event_seq, seq);
  EXPECT_EQ(fx.session_events(), events);
}

TEST_F(CodexScannerTest, EachConversationOfOneProcessKeepsItsCard) {
  const int64_t t = fx.now() - 60'000;
  Session hook;
  hook.agent = "Codex";
  hook.title = "resumed";
  hook.identity.pid_chain = {7000, 11, 900};  // the relay, its codex, the shell
  (*fx.state().sessions->lock())["codex:old"] = hook;
  // Its codex runs and no rollout pairs with it: the card stays, pass after pass.
  EXPECT_FALSE(pass({rollout("elsewhere", t - 500'000)}, {codex(11, t)}));
  EXPECT_FALSE(pass({}, {codex(11, t)}));
  ASSERT_TRUE(get("codex:old"));
  EXPECT_EQ(get("codex:old")->title, "resumed");
  // The same process writes a new conversation (/new): it gets its card, and the old one stays.
  EXPECT_TRUE(pass({rollout("new", t)}, {codex(11, t + 2000, {"new"})}));
  EXPECT_TRUE(get("codex:old"));
  EXPECT_TRUE(get("codex:new"));
  // A conversation started with /new that no listed rollout backs: its hook card stays too.
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"session_id", "codex:newer"}, {"agent", "Codex"},
                                                      {"hook_event_name", "UserPromptSubmit"}, {"prompt", "next"},
                                                      {"mewlark_pid_chain", Json::array({7001u, 11u, 900u})}}));
  pass({rollout("new", t)}, {codex(11, t + 2000, {"new"})});
  EXPECT_TRUE(get("codex:newer"));
  // All go with their process.
  EXPECT_TRUE(pass({rollout("new", t)}, {}));
  EXPECT_FALSE(get("codex:old"));
  EXPECT_FALSE(get("codex:new"));
  EXPECT_FALSE(get("codex:newer"));
}

TEST_F(CodexScannerTest, AFinishedRunNeverTakesTheIdentityOfACodexStartedNextToIt) {
  const int64_t t = fx.now() - 30'000;
  // `codex exec` ran in terminal A (shell 800) and finished; its hook card still shows.
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"session_id", "codex:exec"}, {"agent", "Codex"},
                                                      {"hook_event_name", "Stop"},
                                                      {"mewlark_pid_chain", Json::array({7000u, 10u, 800u})}}));
  // A Codex TUI starts in terminal B (shell 900) seconds later, before its first prompt.
  auto tui = codex(11, t + 5000);
  EXPECT_TRUE(pass({rollout("exec", t)}, {tui}));
  EXPECT_FALSE(get("codex:exec")) << "its own process has ended";
  // Its first prompt: the TUI writes its own rollout, and that is the only card with B's identity.
  tui.open_rollouts = {rollout("tui", 0).file_name};
  pass({rollout("exec", t), rollout("tui", t + 6000)}, {tui});
  EXPECT_FALSE(get("codex:exec"));
  ASSERT_TRUE(get("codex:tui"));
  EXPECT_EQ(get("codex:tui")->identity.pid_chain, (std::vector<uint32_t>{11, 900}));
}

TEST_F(CodexScannerTest, AConversationCodexLooksAtWhileStartingNeverBecomesItsCard) {
  const int64_t old_start = fx.now() - 3'600'000;
  HeldRollouts held;
  const auto look = [&](std::vector<CodexRolloutSummary> s, DetectedCodexProcess p) {
    return pass(std::move(s), held.held({std::move(p)}, fx.clock().monotonic_ms()));
  };
  // A new Codex opens the hour-old rollout for a moment while it starts, then closes it.
  EXPECT_FALSE(look({rollout("old", old_start, SessionStatus::Idle)}, codex(11, fx.now() - 100, {"old"})));
  fx.clock().advance_ms(250);
  EXPECT_FALSE(look({rollout("old", old_start, SessionStatus::Idle)}, codex(11, fx.now() - 350)));
  EXPECT_FALSE(get("codex:old"));
  // Its own conversation, held open: its card, and only that one.
  const int64_t started = fx.now() - 350;
  for (int i = 0; i < 5; ++i) {
    look({rollout("old", old_start, SessionStatus::Idle), rollout("new", started)}, codex(11, started, {"new"}));
    fx.clock().advance_ms(250);
  }
  EXPECT_TRUE(get("codex:new"));
  EXPECT_FALSE(get("codex:old"));
}

TEST_F(CodexScannerTest, ACardTheScannerMadeIsNoEvidenceForItself) {
  const int64_t t = fx.now() - 60'000;
  EXPECT_TRUE(pass({rollout("a", t)}, {codex(11, t, {"a"})}));
  ASSERT_EQ(get("codex:a")->identity.pid_chain, (std::vector<uint32_t>{11, 900}));
  // The process no longer holds the file: the card's own chain does not pair the rollout again
  // (its newer texts are not taken); the card stays while its codex runs.
  auto moved_on = rollout("a", t);
  moved_on.title = "moved on";
  moved_on.last_event_at = fx.now();
  pass({moved_on}, {codex(11, t)});
  ASSERT_TRUE(get("codex:a"));
  EXPECT_EQ(get("codex:a")->title, "title of a");
  // A hook event from inside the process is evidence, and stays so after the scanner rewrites
  // the chain with the process's own.
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"session_id", "codex:a"}, {"agent", "Codex"},
                                                      {"hook_event_name", "UserPromptSubmit"}, {"prompt", "next"},
                                                      {"mewlark_pid_chain", Json::array({7000u, 11u, 900u})}}));
  moved_on.last_event_at = fx.now() + 1;
  pass({moved_on}, {codex(11, t)});
  EXPECT_EQ(get("codex:a")->title, "moved on");
  EXPECT_EQ(get("codex:a")->identity.pid_chain, (std::vector<uint32_t>{11, 900}));
  moved_on.title = "still paired";
  moved_on.last_event_at = fx.now() + 2;
  pass({moved_on}, {codex(11, t)});
  EXPECT_EQ(get("codex:a")->title, "still paired");
}

TEST_F(CodexScannerTest, DismissedKeyGetsNoSessionAndKeepsItsEntries) {
  const int64_t t = fx.now() - 60'000;
  fx.state().dismissed_sessions->lock()->insert("codex:a");
  (*fx.state().codex_live_activity->lock())["codex:a"] = ProcessActivity{5, 0, 11};
  EXPECT_FALSE(pass({rollout("a", t)}, {codex(11, t, {"a"})}));
  EXPECT_FALSE(get("codex:a"));
  EXPECT_TRUE(fx.state().codex_live_activity->lock()->contains("codex:a"));
}

TEST_F(CodexScannerTest, StopHookForcesIdleForTwelveSeconds) {
  const int64_t t = fx.now() - 60'000;
  (*fx.state().codex_stop_times->lock())["codex:a"] = fx.now() - 5000;
  pass({rollout("a", t)}, {codex(11, t, {"a"})});
  EXPECT_EQ(get("codex:a")->status, SessionStatus::Idle);
  EXPECT_EQ(get("codex:a")->last_running_event_at, 0);
  EXPECT_TRUE(fx.state().codex_stop_times->lock()->contains("codex:a"));

  fx.clock().advance_ms(7000);  // 12 s after the Stop: removed, still idle in this pass
  pass({rollout("a", t)}, {codex(11, t, {"a"})});
  EXPECT_EQ(get("codex:a")->status, SessionStatus::Idle);
  EXPECT_FALSE(fx.state().codex_stop_times->lock()->contains("codex:a"));

  fx.clock().advance_ms(250);
  EXPECT_TRUE(pass({rollout("a", t)}, {codex(11, t, {"a"})}));
  EXPECT_EQ(get("codex:a")->status, SessionStatus::Active);
}

TEST_F(CodexScannerTest, RecentHookRunningEventKeepsAnIdleRolloutActive) {
  const int64_t t = fx.now() - 120'000;
  pass({rollout("a", t, SessionStatus::Idle)}, {codex(11, t, {"a"})});
  EXPECT_EQ(get("codex:a")->status, SessionStatus::Idle);
  const int64_t hook_time = fx.now() - 10'000;
  fx.state().sessions->lock()->at("codex:a").last_running_event_at = hook_time;
  EXPECT_TRUE(pass({rollout("a", t, SessionStatus::Idle)}, {codex(11, t, {"a"})}));
  EXPECT_EQ(get("codex:a")->status, SessionStatus::Active);
  EXPECT_EQ(get("codex:a")->last_running_event_at, hook_time);
  fx.clock().advance_ms(20'000);
  EXPECT_TRUE(pass({rollout("a", t, SessionStatus::Idle)}, {codex(11, t, {"a"})}));
  EXPECT_EQ(get("codex:a")->status, SessionStatus::Idle);
  EXPECT_EQ(get("codex:a")->last_running_event_at, 0);
}

TEST_F(CodexScannerTest, CpuActivityReopensOnlyAnUnfinishedTurn) {
  const int64_t t = fx.now() - 120'000;
  auto open = rollout("open", t, SessionStatus::Idle);
  auto done = rollout("done", t + 1, SessionStatus::Idle);
  done.task_complete = true;
  pass({open, done}, {codex(11, t, {"open"}), codex(12, t + 1, {"done"})});
  EXPECT_EQ(get("codex:open")->status, SessionStatus::Idle);  // a new process is never active in its first pass
  fx.clock().advance_ms(250);
  pass({open, done}, {codex(11, t, {"open"}, 1020), codex(12, t + 1, {"done"}, 1020)});
  EXPECT_EQ(get("codex:open")->status, SessionStatus::Active);
  EXPECT_EQ(get("codex:done")->status, SessionStatus::Idle);
}

TEST_F(CodexScannerTest, NewerHookTextsStayUntilTheRolloutMovesOn) {
  const int64_t t = fx.now() - 120'000;
  pass({rollout("a", t)}, {codex(11, t, {"a"})});
  {
    auto sessions = fx.state().sessions->lock();
    Session& s = sessions->at("codex:a");
    s.agent_says = "hook reply";
    s.last_event_at = t + 5000;
  }
  pass({rollout("a", t)}, {codex(11, t, {"a"})});
  EXPECT_EQ(get("codex:a")->agent_says, "hook reply");
  EXPECT_EQ(get("codex:a")->last_event_at, t + 5000);
  auto moved = rollout("a", t);
  moved.last_event_at = t + 6000;
  moved.agent_says = "rollout reply";
  pass({moved}, {codex(11, t, {"a"})});
  EXPECT_EQ(get("codex:a")->agent_says, "rollout reply");
}

TEST_F(CodexScannerTest, WindowsTerminalTabsByOrdinalOrInferredName) {
  const int64_t t = fx.now() - 60'000;
  auto wt = [&](uint32_t pid, int64_t created, std::optional<int64_t> hwnd = 0x77) {
    auto p = codex(pid, created, {std::string(1, static_cast<char>('a' + pid - 11))});
    p.host_kind = TerminalHostKind::WindowsTerminal;
    p.wt_hwnd = hwnd;
    return p;
  };
  auto a = rollout("a", t), b = rollout("b", t + 30'000);
  a.cwd = b.cwd = "/w/shop";
  ordinals = {4, 2};
  pass({b, a}, {wt(11, t), wt(12, t + 30'000)});
  EXPECT_EQ(get("codex:a")->identity.tab_index, 2u);
  EXPECT_EQ(get("codex:b")->identity.tab_index, 4u);
  EXPECT_EQ(get("codex:a")->identity.wt_pid, 900u);
  EXPECT_EQ(infer_calls, 0);

  // Three matching tabs for two sessions: no ordinals, one log per pass, the tabs stay.
  ordinals = {1, 2, 3};
  testing::LogCapture logs(log::Level::Debug);
  EXPECT_FALSE(pass({b, a}, {wt(11, t), wt(12, t + 30'000)}));
  EXPECT_THAT(logs.matching("Codex duplicate WT tab names could not be mapped to ordinals"), SizeIs(1));
  EXPECT_EQ(get("codex:a")->identity.tab_index, 2u);

  // A single session infers its tab by name; it keeps a tab it has in the same window.
  DiscoveryFixture other;
  CodexSessionScanner single(other.shared_state(), other.emitter(), services_for_test());
  inferred = "shop";
  single.merge({a}, {wt(11, t)});
  EXPECT_EQ(other.state().sessions->lock()->at("codex:a").identity.tab_name, "shop");
  EXPECT_EQ(infer_calls, 1);
  EXPECT_FALSE(single.merge({a}, {wt(11, t)}));
  EXPECT_EQ(infer_calls, 1);
  // Moved to another window: inferred again.
  inferred = "shop (2)";
  EXPECT_TRUE(single.merge({a}, {wt(11, t, 0x88)}));
  EXPECT_EQ(infer_calls, 2);
  EXPECT_EQ(other.state().sessions->lock()->at("codex:a").identity.tab_name, "shop (2)");
}

TEST_F(CodexScannerTest, IdeTabIsCapturedOnceWhenTheWindowHoldsOneSessionOrTheProcessIsFresh) {
  const int64_t old_start = fx.now() - 60'000;
  auto ide = [&](uint32_t pid, int64_t created) {
    auto p = codex(pid, created, {std::string(1, static_cast<char>('a' + pid - 11))});
    p.host_kind = TerminalHostKind::VsCode;
    return p;
  };
  captured = terminal::WtTabIdentity{"tab-7", "codex", 1};
  // Two sessions in one window, both processes older than 30 s: no capture.
  pass({rollout("a", old_start), rollout("b", old_start + 1)}, {ide(11, old_start), ide(12, old_start + 1)});
  EXPECT_EQ(capture_calls, 0);
  // A fresh, active process is captured even with company, and only once.
  const int64_t fresh = fx.now() - 10'000;
  pass({rollout("a", old_start), rollout("b", old_start + 1), rollout("c", fresh)},
       {ide(11, old_start), ide(12, old_start + 1), ide(13, fresh)});
  EXPECT_EQ(capture_calls, 1);
  EXPECT_EQ(get("codex:c")->identity.tab_automation_id, "tab-7");
  EXPECT_EQ(get("codex:c")->identity.tab_index, 1u);
  pass({rollout("a", old_start), rollout("b", old_start + 1), rollout("c", fresh)},
       {ide(11, old_start), ide(12, old_start + 1), ide(13, fresh)});
  EXPECT_EQ(capture_calls, 1);
}

TEST_F(CodexScannerTest, WezTermPaneLostByTheScanIsKept) {
  const int64_t t = fx.now() - 60'000;
  auto wez = codex(11, t, {"a"});
  wez.host_kind = TerminalHostKind::WezTerm;
  wez.wezterm_pane = "3";
  wez.wezterm_socket = "/run/wez.sock";
  pass({rollout("a", t)}, {wez});
  wez.wezterm_pane.reset();
  wez.wezterm_socket.reset();
  EXPECT_FALSE(pass({rollout("a", t)}, {wez}));
  EXPECT_EQ(get("codex:a")->identity.wezterm_pane, "3");
  EXPECT_EQ(get("codex:a")->identity.wezterm_socket, "/run/wez.sock");
  wez.wezterm_pane = "5";
  EXPECT_TRUE(pass({rollout("a", t)}, {wez}));
  EXPECT_EQ(get("codex:a")->identity.wezterm_pane, "5");
  EXPECT_EQ(get("codex:a")->identity.wezterm_socket, std::nullopt);
}

TEST(CodexScannerProcessTest, RenamedSleepAsCodexPairsWithItsRolloutUntilItEnds) {
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  // The rollout Codex writes while it runs (it holds the file open).
  const time_t seconds = static_cast<time_t>(fx.now() / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const auto file = fx.home() / ".codex" / "sessions" / "2026" / "12" / "rollout-x-live.jsonl";
  const int64_t written_at = fx.now() - 1000;
  fx.write(file,
           std::string(R"({"type":"session_meta","payload":{"id":"live","cwd":"/w/shop","timestamp":")") + stamp +
               "\"}}\n" + R"({"type":"event_msg","payload":{"type":"user_message","message":"build it"}})" + "\n",
           written_at);
  testing::FakeAgentProcess process(fx.home() / "bin", "codex", file);
  ASSERT_NE(process.pid(), 0u);
  // A tree of older rollouts that are never read.
  for (int i = 0; i < 12; ++i)
    fx.write(fx.home() / ".codex" / "sessions" / "old" / ("rollout-" + std::to_string(i) + ".jsonl"), "{}\n",
             fx.now() - 10'000'000 - i);

  // The WezTerm switches are read in a pass only while a codex runs to be placed.
  int syncs = 0;
  ScannerServices services = default_scanner_services(nullptr);
  services.sync_wezterm = [&] { ++syncs; };
  CodexSessionScanner scanner(fx.shared_state(), fx.emitter(), services);
  // Open once is no evidence yet (Codex opens every recent rollout while it starts); held open
  // a while later, it is.
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_EQ(syncs, 1);
  fx.clock().advance_ms(HeldRollouts::kHeldOpenMs);
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(syncs, 2);
  {
    auto sessions = fx.state().sessions->lock();
    ASSERT_TRUE(sessions->contains("codex:live"));
    const Session& record = sessions->at("codex:live");
    EXPECT_EQ(record.title, "build it");
    EXPECT_EQ(record.identity.pid_chain.front(), process.pid());
  }
  EXPECT_EQ(CodexScannerProbe::cache_size(scanner), 8u);
  // Unchanged tree: the cached summary is served (a content change without a new time is not
  // seen) and nothing is emitted.
  const size_t events = fx.session_events();
  std::ofstream(file, std::ios::app) << R"({"type":"event_msg","payload":{"type":"user_message","message":"unseen"}})" "\n";
  fx.set_mtime(file, written_at);
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_EQ(fx.session_events(), events);
  EXPECT_EQ(fx.state().sessions->lock()->at("codex:live").title, "build it");
  // A pass over the unchanged tree reads no file metadata.
  const uint64_t reads = CodexScannerProbe::rollout_tree(scanner).metadata_reads();
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_EQ(CodexScannerProbe::rollout_tree(scanner).metadata_reads(), reads);

  process.stop();
  const int syncs_while_running = syncs;
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_FALSE(fx.state().sessions->lock()->contains("codex:live"));
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_EQ(syncs, syncs_while_running);
}

TEST(CodexScannerProcessTest, ARolloutCodexOpensOnlyWhileStartingIsNotItsConversation) {
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  // An hour-old conversation among the newest rollouts.
  const auto old = fx.home() / ".codex" / "sessions" / "2026" / "12" / "rollout-x-old.jsonl";
  fx.write(old,
           R"({"type":"session_meta","payload":{"id":"old","cwd":"/w/shop","timestamp":"2026-12-15T12:00:00Z"}})" "\n"
           R"({"type":"event_msg","payload":{"type":"user_message","message":"an old question"}})" "\n",
           fx.now() - 3'600'000);
  // A program named codex that, as Codex does while it starts, holds the rollout open a moment
  // (until told to go on) and then closes it.
  const auto bin = fx.home() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/sh", bin / "codex");
  const auto go_on = fx.home() / "go-on";
  ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
  const std::string script = "exec 3<'" + old.string() + "'; read x < '" + go_on.string() + "'; exec 3<&-; " +
                             "read y < '" + go_on.string() + "'";
  const std::string program = (bin / "codex").string();
  const char* argv[] = {"codex", "-c", script.c_str(), nullptr};
  pid_t codex = 0;
  ASSERT_EQ(posix_spawn(&codex, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  struct Ends {
    pid_t pid;
    ~Ends() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ends{codex};
  const auto holds_old = [&] {
    auto files = platform::process_table().open_files(static_cast<uint32_t>(codex));
    return files && std::find(files->begin(), files->end(), old.string()) != files->end();
  };
  const auto say_go_on = [&] { std::ofstream(go_on) << "\n"; };
  const auto within_seconds = [](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };

  CodexSessionScanner scanner(fx.shared_state(), fx.emitter(), default_scanner_services(nullptr));
  ASSERT_TRUE(within_seconds(holds_old));
  scanner.run_pass();
  say_go_on();
  ASSERT_TRUE(within_seconds([&] { return !holds_old(); }));
  for (int i = 0; i < 4; ++i) {
    fx.clock().advance_ms(HeldRollouts::kHeldOpenMs);
    scanner.run_pass();
  }
  EXPECT_FALSE(fx.session("codex:old")) << "the start-up look made the old conversation this codex's card";
}

TEST(CodexScannerProcessTest, HookMadeCardWithoutARolloutStaysUntilItsCodexEnds) {
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  testing::FakeAgentProcess process(fx.home() / "bin", "codex");
  ASSERT_NE(process.pid(), 0u);
  // A session resumed through the picker reports through its hook: relay, codex, shell.
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"session_id", "codex:resumed"},
                                                      {"agent", "Codex"},
                                                      {"hook_event_name", "UserPromptSubmit"},
                                                      {"prompt", "carry on"},
                                                      {"mewlark_pid_chain", Json::array({3'000'000u, process.pid(), process.shell()})}}));
  CodexSessionScanner scanner(fx.shared_state(), fx.emitter(), default_scanner_services(nullptr));

  // No sessions folder under this profile (CODEX_HOME is elsewhere): the card stays.
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_FALSE(scanner.run_pass());
  ASSERT_TRUE(fx.session("codex:resumed"));
  EXPECT_EQ(fx.session("codex:resumed")->you_say, "carry on");

  // A rollout that does not pair with the process (started long before it): still there.
  fx.write(fx.home() / ".codex" / "sessions" / "2026" / "rollout-other.jsonl",
           R"({"type":"session_meta","payload":{"id":"other","cwd":"/w","timestamp":"2020-01-01T00:00:00Z"}})" "\n",
           fx.now() - 1000);
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_TRUE(fx.session("codex:resumed"));

  // Its codex ends: the card goes in the next pass.
  process.stop();
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_FALSE(fx.session("codex:resumed"));
}

}  // namespace
}  // namespace mewlark::discovery
