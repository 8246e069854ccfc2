// Terminal identity stamping from hook messages, the display names of hosts, and the title stamp.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "mewlark/terminal/identity.h"

namespace mewlark::terminal {
namespace {

using nlohmann::json;
using testing::FakePlatform;
using testing::LogCapture;

// Keeps one identity across calls of stamp(), so a test can replay a session's hook messages in
// order and check what each leaves behind. gtest builds a new fixture for each test, so neither
// the identity nor the counters carry over.
class Stamping : public FakePlatform {
 protected:
  // Takes raw JSON rather than a parsed context, so key names and wrongly typed values go through
  // read_terminal_context too. id_ is updated in place, which makes the order of calls part of
  // what a test checks.
  void stamp(const json& message) { stamp_terminal_identity(id_, "sess-1", read_terminal_context(message), captures_); }
  TerminalIdentity id_;
  TabCaptures captures_;
  // Counted by the callbacks that the capture tests install in captures_. The count tells a
  // repeated capture from a tab identity that was merely kept.
  int ide_captures_ = 0;
  int wt_captures_ = 0;
};

TEST_F(Stamping, WindowsTerminalPidIsKeptUntilAPromptRefreshesIt) {
  LogCapture logs;
  stamp({{"hook_event_name", "SessionStart"}, {"mewlark_wt_pid", 1234}});
  EXPECT_EQ(id_.wt_pid, 1234u);
  EXPECT_EQ(id_.host_kind, TerminalHostKind::WindowsTerminal);
  EXPECT_EQ(id_.host_pid, 1234u);
  EXPECT_EQ(logs.count("stamped WT session wt_pid"), 1u);

  // A tool event leaves the known pid alone, while the prompt below replaces it and moves host_pid
  // along with it.
  stamp({{"hook_event_name", "PreToolUse"}, {"mewlark_wt_pid", 5678}});
  EXPECT_EQ(id_.wt_pid, 1234u);
  stamp({{"hook_event_name", "UserPromptSubmit"}, {"mewlark_wt_pid", 5678}});
  EXPECT_EQ(id_.wt_pid, 5678u);
  EXPECT_EQ(id_.host_pid, 5678u);
  // Still 1 after the pid changed from 1234 to 5678: the refresh does not log this line a second
  // time.
  EXPECT_EQ(logs.count("stamped WT session wt_pid"), 1u);
}

TEST_F(Stamping, CurrentKeyDecidesEvenWithABadValue) {
  const json bad_values[] = {"1234", -5, 12.5};
  for (const auto& bad : bad_values) {
    TerminalIdentity fresh;
    // The mewlark key is present, so its bad value gives no pid at all instead of falling back to
    // 42. Each round uses a fresh identity, so an earlier result cannot hide a failure.
    stamp_terminal_identity(fresh, "s", read_terminal_context(json{{"mewlark_wt_pid", bad}, {"tindrel_wt_pid", 42}}));
    EXPECT_FALSE(fresh.wt_pid) << bad.dump();
  }
  // With the mewlark key absent, the tindrel key is read. A negative window handle is accepted
  // here, although a negative pid was refused above.
  stamp({{"tindrel_wt_pid", 42}, {"tindrel_console_hwnd", -5}});
  EXPECT_EQ(id_.wt_pid, 42u);
  EXPECT_EQ(id_.console_hwnd, -5);
  // This message has no mewlark_pid_chain. One that has it does replace the handle, as
  // TheLatestRunDecidesWindowAndPanes shows.
  stamp({{"mewlark_console_hwnd", 77}});
  EXPECT_EQ(id_.console_hwnd, -5);  // never overwritten
  TerminalIdentity low_bits;
  // The value is 2^32 + 7. The pid keeps the low 32 bits, which leaves 7.
  stamp_terminal_identity(low_bits, "s", read_terminal_context(json{{"mewlark_wt_pid", 0x100000007ull}}));
  EXPECT_EQ(low_bits.wt_pid, 7u);
}

TEST_F(Stamping, ChainHostReplacesWindowsTerminalFactsOnce) {
  LogCapture logs;
  chain(10, {"mewlark-hook", "claude.exe", "pwsh.exe", "Code.exe", "explorer.exe"});
  // These must be the pids of the process table above. Code.exe is the fourth name counting from
  // 10, hence host pid 13 below.
  id_.pid_chain = {10, 11, 12, 13, 14};
  // Windows Terminal facts as if from earlier stamps. All four have to go once the chain shows VS
  // Code as the host, even though the message still brings wt_pid 99.
  id_.wt_pid = 99;
  id_.wt_hwnd = 500;
  id_.tab_name = "old tab";
  id_.tab_index = 2;
  stamp({{"hook_event_name", "Stop"}, {"mewlark_wt_pid", 99}});
  EXPECT_EQ(id_.host_kind, TerminalHostKind::VsCode);
  EXPECT_EQ(id_.host_pid, 13u);
  EXPECT_FALSE(id_.wt_pid);
  EXPECT_FALSE(id_.wt_hwnd);
  EXPECT_FALSE(id_.tab_name);
  EXPECT_FALSE(id_.tab_index);
  EXPECT_EQ(logs.count("stamped non-WT terminal host"), 1u);

  // A marker to detect a second clearing. The host is already VS Code at the next stamp, so the
  // tab facts must survive; clearing them on every message would lose each captured tab.
  id_.tab_name = "captured meanwhile";
  stamp({{"hook_event_name", "Stop"}, {"mewlark_wt_pid", 99}, {"mewlark_wt_hwnd", 4}});
  EXPECT_EQ(logs.count("stamped non-WT terminal host"), 1u);
  EXPECT_EQ(id_.tab_name, "captured meanwhile");
  EXPECT_FALSE(id_.wt_pid);  // an IDE session never takes Windows Terminal values
  EXPECT_FALSE(id_.wt_hwnd);
}

TEST_F(Stamping, ConsoleSessionTakesAWindowsTerminalPidOnlyWithTheKey) {
  chain(10, {"mewlark-hook", "claude", "bash", "xterm"});
  id_.pid_chain = {10, 11, 12, 13};
  stamp({{"hook_event_name", "SessionStart"}});
  EXPECT_EQ(id_.host_kind, TerminalHostKind::Console);
  EXPECT_EQ(id_.host_pid, 13u);
  // A console host gives way to a Windows Terminal pid, unlike the VS Code host in the test
  // before. host_pid moves from xterm's 13 to 300.
  stamp({{"hook_event_name", "PreToolUse"}, {"tindrel_wt_pid", 300}});
  EXPECT_EQ(id_.host_kind, TerminalHostKind::WindowsTerminal);
  EXPECT_EQ(id_.wt_pid, 300u);
  EXPECT_EQ(id_.host_pid, 300u);
  stamp({{"hook_event_name", "PreToolUse"}});  // the console no longer overrides a known terminal
  EXPECT_EQ(id_.host_kind, TerminalHostKind::WindowsTerminal);
}

TEST_F(Stamping, WezTermPaneIsFirstValueOnlyAndClosesTheGate) {
  id_.host_kind = TerminalHostKind::Unknown;
  // The WezTerm key settles the host kind first, so the Windows Terminal pid in the same message
  // is refused. The blank socket is not recorded.
  stamp({{"mewlark_wezterm_pane", ""}, {"mewlark_wezterm_socket", "   "}, {"mewlark_wt_pid", 5}});
  EXPECT_EQ(id_.wezterm_pane, "");
  EXPECT_FALSE(id_.wezterm_socket);
  EXPECT_EQ(id_.host_kind, TerminalHostKind::WezTerm);
  EXPECT_FALSE(id_.host_pid);
  EXPECT_FALSE(id_.wt_pid);
  // The pane already has a value, so "9" is ignored. The socket is still unset after the blank
  // one, so it is taken now, with its surrounding spaces kept.
  stamp({{"mewlark_wezterm_pane", "9"}, {"mewlark_wezterm_socket", " /tmp/sock "}, {"mewlark_wt_pid", 5}});
  EXPECT_EQ(id_.wezterm_pane, "");
  EXPECT_EQ(id_.wezterm_socket, " /tmp/sock ");
  EXPECT_FALSE(id_.wt_pid);
}

TEST_F(Stamping, KittyWindowFollowsTheLatestRelayMessage) {
  const json chain = json::array({10, 11, 12});
  // The pid chain is what marks a message as coming from a relay, and so lets it replace or clear
  // the kitty pair. The Stop message below has none and changes nothing.
  stamp({{"mewlark_pid_chain", chain}, {"mewlark_kitty_listen_on", "unix:/run/kitty-7"}, {"mewlark_kitty_window_id", "3"}});
  EXPECT_EQ(id_.kitty_listen_on, "unix:/run/kitty-7");
  EXPECT_EQ(id_.kitty_window_id, "3");
  stamp({{"hook_event_name", "Stop"}});  // not from a relay: says nothing about the terminal
  EXPECT_EQ(id_.kitty_window_id, "3");
  // Resumed in kitty's other window, then outside kitty; half a pair is no target.
  stamp({{"mewlark_pid_chain", chain}, {"mewlark_kitty_listen_on", "unix:/run/kitty-7"}, {"mewlark_kitty_window_id", "5"}});
  EXPECT_EQ(id_.kitty_window_id, "5");
  // The window id comes without a listen address, so both fields are cleared, including the "5"
  // stored just before.
  stamp({{"mewlark_pid_chain", chain}, {"mewlark_kitty_window_id", "5"}});
  EXPECT_FALSE(id_.kitty_listen_on);
  EXPECT_FALSE(id_.kitty_window_id);
}

TEST_F(Stamping, TheLatestRunDecidesWindowAndPanes) {
  // The session ran in xterm P (window 0x500001, tmux pane %1), then was resumed in xterm Q with no
  // tmux: what P's run recorded must not survive, or dismissing the card would close P.
  env_.set("DISPLAY", ":72");
  stamp({{"mewlark_pid_chain", {1, 2, 3}}, {"mewlark_console_hwnd", 0x500001}, {"mewlark_display", ":72.0"},
         {"mewlark_tmux", "/tmp/tmux-0/default,77,0"}, {"mewlark_tmux_pane", "%1"}, {"mewlark_wezterm_pane", "4"}});
  EXPECT_EQ(id_.console_hwnd, 0x500001);
  EXPECT_EQ(id_.tmux_pane, "%1");
  EXPECT_EQ(id_.tmux_socket, "/tmp/tmux-0/default");
  EXPECT_EQ(id_.wezterm_pane, "4");
  // The new run reports a window but no tmux or WezTerm values. The handle is replaced, and the
  // missing values erase the old ones.
  stamp({{"mewlark_pid_chain", {9, 8, 7}}, {"mewlark_console_hwnd", 0x600001}, {"mewlark_display", ":72"}});
  EXPECT_EQ(id_.console_hwnd, 0x600001);
  EXPECT_FALSE(id_.tmux_pane);
  EXPECT_FALSE(id_.tmux_socket);
  EXPECT_FALSE(id_.wezterm_pane);
  // A run that reports no window of its own leaves none behind.
  stamp({{"mewlark_pid_chain", {9, 8, 7}}});
  // The chain is the same as in the message before, so a chain need not change for missing values
  // to clear old ones.
  EXPECT_FALSE(id_.console_hwnd);

  // A window id of another X display names another window here: it is never recorded.
  stamp({{"mewlark_pid_chain", {9, 8, 7}}, {"mewlark_console_hwnd", 0x600001}, {"mewlark_display", ":73.0"}});
  EXPECT_FALSE(id_.console_hwnd);
  // The same handle as in the refused message, now with a matching display: the display alone made
  // the difference.
  stamp({{"mewlark_pid_chain", {9, 8, 7}}, {"mewlark_console_hwnd", 0x600001}, {"mewlark_display", "unix:72"}});
  EXPECT_EQ(id_.console_hwnd, 0x600001);
  // A malformed tmux pane or socket records no pane.
  for (const auto& [tmux, pane] : {std::pair{"/tmp/tmux-0/default,77,0", "1"}, std::pair{"relative,77,0", "%1"},
                                   std::pair{"/tmp/tmux-0/default", "%1"}}) {
    // The bad parts are, in order: a pane id without "%", a socket path that is not absolute, and
    // a tmux value without its two trailing fields.
    stamp({{"mewlark_pid_chain", {9, 8, 7}}, {"mewlark_tmux", tmux}, {"mewlark_tmux_pane", pane}});
    EXPECT_FALSE(id_.tmux_pane) << tmux << " " << pane;
  }
  // The two trailing fields are split off from the right, so the comma inside the path survives.
  // Cutting at the first comma would give "/tmp/a".
  stamp({{"mewlark_pid_chain", {9, 8, 7}}, {"mewlark_tmux", "/tmp/a,b/sock,12,3"}, {"mewlark_tmux_pane", "%12"}});
  EXPECT_EQ(id_.tmux_socket, "/tmp/a,b/sock");
}

TEST_F(Stamping, IdeCaptureRunsOnFirstEventsAndEveryPrompt) {
  LogCapture logs;
  chain(10, {"mewlark-hook", "claude", "bash", "cursor"});
  id_.pid_chain = {10, 11, 12, 13};
  // Returns its own call count as the tab index, so index 2 after the prompt proves that the
  // second capture was stored.
  captures_.ide_terminal_tab = [this](Pid host) -> std::optional<WtTabIdentity> {
    ++ide_captures_;
    EXPECT_EQ(host, 13u);
    return WtTabIdentity{std::nullopt, "zsh", static_cast<uint64_t>(ide_captures_)};
  };
  // The spelling with a small "s" also counts as a session start.
  stamp({{"hook_event_name", "sessionStart"}});
  EXPECT_EQ(ide_captures_, 1);
  EXPECT_EQ(id_.tab_name, "zsh");
  EXPECT_EQ(id_.tab_index, 1u);
  stamp({{"hook_event_name", "SessionStart"}});
  EXPECT_EQ(ide_captures_, 1);  // a tab identity exists
  stamp({{"hook_event_name", "UserPromptSubmit"}});
  EXPECT_EQ(ide_captures_, 2);
  EXPECT_EQ(id_.tab_index, 2u);
  EXPECT_EQ(logs.count("captured/updated VS Code/Cursor terminal tab identity"), 2u);

  // The kind is known but no pid is, so there is nothing to hand to the callback. The skip is
  // logged instead of passing silently.
  TerminalIdentity no_pid{.host_kind = TerminalHostKind::VsCode};
  stamp_terminal_identity(no_pid, "s", read_terminal_context(json{{"hook_event_name", "UserPromptSubmit"}}), captures_);
  EXPECT_EQ(logs.count("VS Code/Cursor tab identity capture skipped: no host_pid"), 1u);
}

TEST_F(Stamping, WindowsTerminalTabCaptureAndItsMiss) {
  LogCapture logs;
  // Misses as long as no window handle is known. The first message brings just a pid and fails;
  // the prompt adds handle 70 and succeeds.
  captures_.wt_selected_tab = [this](uint32_t wt_pid, std::optional<int64_t> hwnd) -> std::optional<WtTabIdentity> {
    ++wt_captures_;
    if (!hwnd) return std::nullopt;
    return WtTabIdentity{"tab-1", "pwsh", 0};
  };
  stamp({{"hook_event_name", "SessionStart"}, {"mewlark_wt_pid", 7}});
  EXPECT_EQ(wt_captures_, 1);
  EXPECT_EQ(logs.count("WT tab identity capture returned no selected TabItem"), 1u);
  stamp({{"hook_event_name", "UserPromptSubmit"}, {"mewlark_wt_pid", 7}, {"mewlark_wt_hwnd", 70}});
  EXPECT_EQ(id_.wt_hwnd, 70);
  EXPECT_EQ(id_.tab_automation_id, "tab-1");
  EXPECT_EQ(id_.tab_index, 0u);
  EXPECT_EQ(logs.count("captured/updated WT tab identity"), 1u);
  // Outside a prompt, a new handle does not replace 70 and no capture runs, so the count stays at
  // 2.
  stamp({{"hook_event_name", "PreToolUse"}, {"mewlark_wt_hwnd", 71}});
  EXPECT_EQ(id_.wt_hwnd, 70);
  EXPECT_EQ(wt_captures_, 2);
}

TEST_F(Stamping, NothingInTheChainEndsAsUnknownAndNonObjectsOnlyUseTheChain) {
  LogCapture logs;
  chain(10, {"mewlark-hook", "node.exe", "explorer.exe"});
  id_.pid_chain = {10, 11, 12};
  // An array holds no hook keys, but the chain already in id_ is still searched. Finding no
  // terminal there is recorded as Unknown, without a pid, and logged.
  stamp(json::array({1, 2}));
  EXPECT_EQ(id_.host_kind, TerminalHostKind::Unknown);
  EXPECT_FALSE(id_.host_pid);
  EXPECT_EQ(logs.count("detected terminal host"), 1u);

  TerminalIdentity empty;
  // With neither keys nor a chain, the identity must stay exactly as it was built.
  stamp_terminal_identity(empty, "s", read_terminal_context(json("text")));
  EXPECT_EQ(empty, TerminalIdentity{});
}

// What the user sees: the real program behind the host pid; the kind's name where the host is a
// Windows program or not a known terminal.
TEST_F(FakePlatform, HostDisplayNameShowsTheProgramTheUserRuns) {
  process(10, 1, "xterm");
  process(11, 1, "gnome-terminal-server");
  process(12, 1, "code");
  process(13, 1, "bash");
  process(14, 1, "WindowsTerminal.exe");
  process(15, 1, "Code.exe");
  process(16, 1, "tmux");
  process(17, 16, "bash");
  process(18, 1, "screen");
  process(19, 18, "zsh");
  struct Case {
    TerminalHostKind kind;
    std::optional<Pid> pid;
    std::optional<std::string> shown;
  };
  // Kind and program both matter: VsCode shows "VS Code" for pid 12 (code) but "VS Code Terminal"
  // for pid 15 (Code.exe). Pid 17 is a bash whose parent is tmux, so the parent's name is shown.
  const Case cases[] = {
      {TerminalHostKind::Console, 10, "xterm"},
      {TerminalHostKind::Console, 11, "GNOME Terminal"},
      {TerminalHostKind::VsCode, 12, "VS Code"},
      {TerminalHostKind::Console, 13, "Console"},  // a shell with no terminal window of its own
      {TerminalHostKind::Console, 17, "tmux"},     // ...but in a multiplexer's pane: the multiplexer
      {TerminalHostKind::Console, 19, "GNU Screen"},
      {TerminalHostKind::WindowsTerminal, 14, "Windows Terminal"},
      {TerminalHostKind::VsCode, 15, "VS Code Terminal"},
      {TerminalHostKind::Console, 99, "Console"},  // the host is gone
      {TerminalHostKind::WezTerm, std::nullopt, "WezTerm"},
      {TerminalHostKind::Unknown, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_display_name(c.kind, c.pid), c.shown) << host_kind_key(c.kind) << " " << c.pid.value_or(0);
}

TEST(IdentityHelpers, NamesAndDisplays) {
  EXPECT_EQ(terminal_host_display_name(TerminalHostKind::Console), "Console");
  EXPECT_EQ(terminal_host_display_name(TerminalHostKind::VsCode), "VS Code Terminal");
  EXPECT_FALSE(terminal_host_display_name(TerminalHostKind::Unknown));
  // A host not yet determined counts as compatible, so a missing kind must not be treated like a
  // foreign terminal.
  EXPECT_TRUE(is_wt_compatible_host(std::nullopt));
  EXPECT_FALSE(is_wt_compatible_host(TerminalHostKind::WezTerm));


  // The screen number after the dot is ignored, and "unix" equals an empty host part. Any other
  // host part counts, so "localhost:0" and ":0" differ.
  EXPECT_TRUE(same_x_display(":0", "unix:0.1"));
  EXPECT_TRUE(same_x_display("localhost:10.0", "localhost:10"));
  EXPECT_FALSE(same_x_display(":72", ":73"));
  EXPECT_FALSE(same_x_display("localhost:0", ":0"));
}

// The one rule by which a stamp is written into a terminal's title and looked for there.
TEST(TitleStamps, StrippedIdCutToEightCharacters) {
  // "codex:" and "aider-live:" are stripped, but just one prefix per id: "codex:aider-live:1"
  // leaves "aider-li". "cursor:" stays and uses up seven of the eight places. The cut counts
  // characters, not bytes: the eight accented letters take 16 bytes in UTF-8 and are all kept.
  const std::pair<const char*, const char*> cases[] = {
      {"codex:0123456789", "[mk-01234567]"},
      {"aider-live:4242", "[mk-4242]"},
      {"aider-live:12345678901", "[mk-12345678]"},
      {"cursor:abcdefgh", "[mk-cursor:a]"},
      {"", "[mk-]"},
      {"ab", "[mk-ab]"},
      {"äöüßéèêëxyz", "[mk-äöüßéèêë]"},
      {"codex:aider-live:1", "[mk-aider-li]"},
  };
  for (auto [id, stamp] : cases) EXPECT_EQ(title_stamp_for_session(id), stamp) << id;
  // Both stamps use the same stripped and cut id and differ in their tag alone, with the mk form
  // first.
  EXPECT_EQ(session_title_stamps("abcdefghij"), std::make_pair(std::string("[mk-abcdefgh]"), std::string("[tn-abcdefgh]")));
  EXPECT_EQ(session_title_stamps("cursor:abcdefgh").second, "[tn-cursor:a]");
}

}  // namespace
}  // namespace mewlark::terminal
