// Enrichment of the hook payload: process context, title stamp, key order, wrapper object.

#include <gtest/gtest.h>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/hooks/context.h"
#include "mewlark/hooks/enrich.h"
#include "mewlark/platform/consoles_fake.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/platform/windows_fake.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::hooks {
namespace {

using nlohmann::json;
using platform::FakeProcessTable;

FakeProcessTable::Row row(platform::Pid pid, platform::Pid parent, std::string name) {
  FakeProcessTable::Row r;
  r.pid = pid;
  r.parent_pid = parent;
  r.name = std::move(name);
  return r;
}

// Fakes for every facility.
class Enrich : public ::testing::Test {
 protected:
  // The ancestor chain is 100, 90, 80, 4, and window 777 belongs to process 80, the terminal. The
  // scoped members are already installed when this body fills the fakes, because members are
  // initialised before it runs.
  Enrich() {
    table.set_own_pid(100);
    table.add(row(100, 90, "claude-hook"));
    table.add(row(90, 80, "bash"));
    table.add(row(80, 4, "WindowsTerminal.exe"));
    table.add(row(4, 0, "explorer.exe"));
    // The blanks on both sides are deliberate input: the expected titles show them trimmed before
    // the stamp goes in front.
    console.title = "  C:\\tools  ";
    console.window = 5555;
    windows.add({.handle = 777, .pid = 80, .title = "Terminal", .visible = true});
    windows.set_foreground(777);
    env.set("WEZTERM_PANE", "3");
    // Set but empty counts as no socket: a socket already in the payload survives, and the wrapper
    // object reports null.
    env.set("WEZTERM_UNIX_SOCKET", "");
  }

  // Runs a payload through with the fixed request id "r1" and checks that the result is a single
  // line, since a newline inside it would split the message.
  json enrich(const json& payload, AgentKind source = AgentKind::Claude, const json* mirror = nullptr) {
    auto line = enrich_payload(payload.dump(), "r1", mirror, source);
    EXPECT_TRUE(line.has_value());
    EXPECT_EQ(line->find('\n'), std::string::npos);
    return parse_json(*line).value_or(json());
  }

  // The fakes are declared before the scoped objects that refer to them, so they are built first
  // and destroyed last. Swapping the two groups would leave the scoped objects pointing at dead
  // fakes.
  FakeProcessTable table;
  platform::FakeConsoles console;
  platform::FakeWindows windows;
  FakeEnv env;
  platform::ScopedProcessTable scoped_table{table};
  platform::ScopedConsoles scoped_console{console};
  platform::ScopedWindows scoped_windows{windows};
  ScopedEnv scoped_env{env};
};

// Covers what wins when the payload already has a key: "request_id" and "mewlark_wt_pid" are
// overwritten by the relay's own values, while "zeta" and the socket with no replacement are kept.
TEST_F(Enrich, ObjectGetsContextKeysInByteOrder) {
  json payload{{"hook_event_name", "Stop"}, {"session_id", "sess1234567"}, {"request_id", "theirs"},
               {"mewlark_wt_pid", 1}, {"mewlark_wezterm_socket", "kept"}, {"zeta", 1}};
  json mirror{{"opened", false}};
  auto line = enrich_payload(payload.dump(), "r1", &mirror, AgentKind::Claude);
  ASSERT_TRUE(line);
  // Keys come out in ascending byte order.
  EXPECT_TRUE(line->starts_with("{\"agent\":\"Claude\",\"cwd\":")) << *line;
  json m = *parse_json(*line);
  EXPECT_EQ(m["request_id"], "r1");
  EXPECT_EQ(m["mewlark_pid_chain"], (json{100, 90, 80, 4}));
  EXPECT_EQ(m["mewlark_wt_pid"], 80);
  EXPECT_EQ(m["mewlark_wt_hwnd"], 777);
  EXPECT_EQ(m["mewlark_console_hwnd"], 5555);
  // The session id "sess1234567" is cut to its first eight characters, "sess1234", inside the
  // stamp.
  EXPECT_EQ(m["mewlark_console_title"], "[mk-sess1234] C:\\tools");
  EXPECT_EQ(m["mewlark_wezterm_pane"], "3");
  EXPECT_EQ(m["mewlark_wezterm_socket"], "kept");
  EXPECT_EQ(m["mewlark_console_mirror_diag"], mirror);
  // Compared as a whole object, so a key added to the stamp diagnostics fails here until it is
  // listed.
  EXPECT_EQ(m["mewlark_stamp_diag"],
            (json{{"before", "C:\\tools"}, {"attempted", "[mk-sess1234] C:\\tools"}, {"stderr_osc", false},
                  {"stdout_osc", false}, {"setconsoletitle", true}, {"after_local_get", "[mk-sess1234] C:\\tools"}}));
  EXPECT_EQ(m["zeta"], 1);
}

// With the variables unset the keys are left out of an object payload altogether, not written as
// null.
TEST_F(Enrich, TheDisplayAndTheTmuxPaneOfTheRunAreReported) {
  json m = enrich(json{{"hook_event_name", "Stop"}, {"session_id", "s1"}});
  EXPECT_FALSE(m.contains("mewlark_display"));
  EXPECT_FALSE(m.contains("mewlark_tmux_pane"));
  env.set("DISPLAY", ":72.0");
  env.set("TMUX", "/tmp/tmux-1000/default,4242,0");
  env.set("TMUX_PANE", "%7");
  m = enrich(json{{"hook_event_name", "Stop"}, {"session_id", "s1"}});
  EXPECT_EQ(m["mewlark_display"], ":72.0");
  EXPECT_EQ(m["mewlark_tmux"], "/tmp/tmux-1000/default,4242,0");
  EXPECT_EQ(m["mewlark_tmux_pane"], "%7");
}

// The application knows the session's agent by the process that ran the hook: the relay's
// nearest ancestor that is not the shell the agent ran the hook command in, with its start time
// and program as they are now.
TEST_F(Enrich, TheProcessThatRanTheHookIsReported) {
  // Puts two processes between the relay and bash, making the chain 100, 95 (sh), 92 (node), 90.
  // The shell at 95 is skipped, so 92 is the agent, although the pid chain still lists all of
  // them.
  table.row(100)->parent_pid = 95;
  table.add(row(95, 92, "sh"));
  FakeProcessTable::Row agent = row(92, 90, "node");
  agent.start_time_ms = 1'700'000'123'456;
  agent.executable_path = "/usr/bin/node";
  table.add(std::move(agent));
  const json m = enrich(json{{"hook_event_name", "PreToolUse"}, {"session_id", "s1"}});
  EXPECT_EQ(m["mewlark_pid_chain"], (json{100, 95, 92, 90, 80, 4}));
  EXPECT_EQ(m["mewlark_agent"], (json{{"pid", 92}, {"start_ms", 1'700'000'123'456}, {"program", "/usr/bin/node"}}));
}

// An array cannot take extra keys, so it is moved under "raw" in a new object. Unlike the object
// case, this one has a fixed key set, and values that are not known appear as null.
TEST_F(Enrich, NonObjectIsWrappedWithFourteenKeys) {
  console.window.reset();
  json m = enrich(json{1, 2});
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "mewlark_console_hwnd", "mewlark_console_mirror_diag",
                                            "mewlark_console_title", "mewlark_pid_chain", "mewlark_stamp_diag",
                                            "mewlark_wezterm_pane", "mewlark_wezterm_socket", "mewlark_wt_hwnd",
                                            "mewlark_wt_pid", "raw", "request_id", "source", "terminal"}));
  EXPECT_EQ(m["raw"], (json{1, 2}));
  EXPECT_EQ(m["terminal"], "Windows Terminal");
  EXPECT_TRUE(m["mewlark_stamp_diag"].is_null());
  EXPECT_TRUE(m["mewlark_console_mirror_diag"].is_null());
  EXPECT_TRUE(m["mewlark_console_hwnd"].is_null());
  EXPECT_TRUE(m["mewlark_wezterm_socket"].is_null());
  // An array carries no session id, so there is nothing to stamp and the title must stay
  // untouched.
  EXPECT_EQ(console.set_title_calls, 0);
}

// The window id is reported only next to a non-empty KITTY_LISTEN_ON: at the end KITTY_WINDOW_ID
// is still "7", yet the key disappears.
TEST_F(Enrich, KittyWindowIsRecordedWhereTheSessionRunsInOne) {
  EXPECT_FALSE(enrich(json{{"session_id", "s"}}).contains("mewlark_kitty_window_id"));
  env.set("KITTY_LISTEN_ON", "unix:/tmp/kitty-42");
  env.set("KITTY_WINDOW_ID", "7");
  json m = enrich(json{{"session_id", "s"}});
  EXPECT_EQ(m["mewlark_kitty_listen_on"], "unix:/tmp/kitty-42");
  EXPECT_EQ(m["mewlark_kitty_window_id"], "7");
  env.set("KITTY_LISTEN_ON", "");  // half a pair is no target
  EXPECT_FALSE(enrich(json{{"session_id", "s"}}).contains("mewlark_kitty_window_id"));
}

// Input that does not parse gives no line at all, and it must fail before the console title is
// touched.
TEST_F(Enrich, NotJsonChangesNothing) {
  EXPECT_FALSE(enrich_payload("{nope", "r1", nullptr, AgentKind::Claude));
  EXPECT_EQ(console.set_title_calls, 0);
}

// diag lists only the keys to compare, not the full diagnostics. A title of nullopt stands for a
// console that reports none.
struct StampCase {
  std::optional<std::string> title;
  std::string session;
  json diag;
};

TEST_F(Enrich, TitleStampCases) {
  // Leading stamps, "[mk-...]" or "[tn-...]", are removed even when several follow each other, but
  // "[tn-old rest" has no closing bracket and stays as plain title. "[mk-abcd]" is not taken for
  // "[mk-abc]", so the whole stamp has to match. The id with control bytes is cut to eight
  // characters first and stripped afterwards: s, ESC, ], 0, ;, p, w, n leaves "s]0;pwn".
  const StampCase cases[] = {
      // The same session again leaves the title alone; a later session replaces the older stamp.
      {"[mk-abc] shell", "abc", json{{"skipped", "already stamped"}, {"before", "[mk-abc] shell"}}},
      {"[mk-abc]", "abc", json{{"skipped", "already stamped"}}},
      {"[mk-other] shell", "abc", json{{"before", "[mk-other] shell"}, {"attempted", "[mk-abc] shell"}}},
      {"[mk-abcdefgh] [tn-x] shell", "abc", json{{"attempted", "[mk-abc] shell"}}},
      {"[mk-abcd] shell", "abc", json{{"attempted", "[mk-abc] shell"}}},
      // Control bytes from the session id or the old title never reach the terminal.
      {"old\x1b]0;x\x07 title", "s\x1b]0;pwn\x07\x1b[2J",
       json{{"attempted", "[mk-s]0;pwn] old]0;x title"}}},
      {"[tn-old]   rest", "abc", json{{"attempted", "[mk-abc] rest"}}},
      {"[tn-old rest", "abc", json{{"attempted", "[mk-abc] [tn-old rest"}}},
      {"[tn-old]", "abcdefghij", json{{"attempted", "[mk-abcdefgh]"}}},
      {std::nullopt, "", json{{"before", ""}, {"attempted", "[mk-]"}}},
  };
  for (const auto& c : cases) {
    // Each round starts from its own title, because the fake still holds the stamp written by the
    // round before.
    console.title = c.title;
    // The counter runs on across rounds, so each case compares the difference: one write for a
    // stamp, none when it was skipped.
    const int calls = console.set_title_calls;
    json m = enrich(json{{"session_id", c.session}});
    for (const auto& [k, v] : c.diag.items()) EXPECT_EQ(m["mewlark_stamp_diag"][k], v) << c.session << " " << k;
    if (!m["mewlark_stamp_diag"].contains("skipped")) { EXPECT_EQ(console.title, c.diag.value("attempted", "[mk-]")); }
    EXPECT_EQ(console.set_title_calls - calls, m["mewlark_stamp_diag"].contains("skipped") ? 0 : 1);
  }
  // The limit counts characters and not bytes: eight of the ten are kept, although those eight
  // take sixteen bytes in UTF-8. A shorter id is used whole.
  EXPECT_EQ(session_title_stamp("\u00c4\u00d6\u00dc\u00df\u00e9\u00e8\u00e0\u00e7\u00f1x"),
            "[mk-\u00c4\u00d6\u00dc\u00df\u00e9\u00e8\u00e0\u00e7]");
  EXPECT_EQ(session_title_stamp("ab"), "[mk-ab]");
}

// The title sent is the stamped one the relay wrote, although the terminal has not applied it yet
// when the relay reads the title back; when the write did not go through, it is what the console
// says.
TEST_F(Enrich, SendsTheTitleItWroteNotTheOneReadBack) {
  console.title = "vim notes";
  // Makes the fake hold back the new title, so reading it back still gives "vim notes" after a
  // successful write.
  console.title_applied_later = true;
  json m = enrich(json{{"session_id", "s1"}});
  EXPECT_EQ(m["mewlark_console_title"], "[mk-s1] vim notes");
  EXPECT_EQ(m["mewlark_stamp_diag"]["after_local_get"], "vim notes");
  // Now the write itself fails, and the reported title must not claim a stamp for "s2" that was
  // never shown.
  console.title_settable = false;
  m = enrich(json{{"session_id", "s2"}});
  EXPECT_EQ(m["mewlark_console_title"], "vim notes");
}

// The attempt is recorded even though every way of setting the title reports false. The title key
// is missing rather than empty, since no console title exists to report.
TEST_F(Enrich, NoConsoleStillAttemptsTheStamp) {
  console.has_console = false;
  json m = enrich(json{{"session_id", "s"}});
  EXPECT_EQ(m["mewlark_stamp_diag"], (json{{"before", ""}, {"attempted", "[mk-s]"}, {"stderr_osc", false},
                                           {"stdout_osc", false}, {"setconsoletitle", false}, {"after_local_get", ""}}));
  EXPECT_FALSE(m.contains("mewlark_console_title"));
}

TEST_F(Enrich, UnstampedPayloadsAndTheWindowSearch) {
  // Without a console window of its own the relay has to look for one by the stamp in its title.
  console.window.reset();
  // Matches in spite of the upper case, the stamp's place in mid-title and the negative handle.
  // The other window has the exact stamp but is not visible, so it must not be chosen.
  windows.add({.handle = -42, .pid = 9, .title = "Foo [MK-G1] bar", .visible = true});
  windows.add({.handle = 43, .pid = 9, .title = "[mk-g1] hidden", .visible = false});
  // Gemini is never stamped, but its stamp is still searched for.
  json gemini = enrich(json{{"session_id", "g1"}}, AgentKind::Gemini);
  EXPECT_FALSE(gemini.contains("mewlark_stamp_diag"));
  EXPECT_EQ(gemini["mewlark_console_hwnd"], -42);
  // A numeric session id is no session id.
  json numeric = enrich(json{{"session_id", 5}});
  // With no usable id there is neither a stamp to write nor one to search for, so both keys are
  // missing.
  EXPECT_FALSE(numeric.contains("mewlark_stamp_diag"));
  EXPECT_FALSE(numeric.contains("mewlark_console_hwnd"));
  EXPECT_EQ(console.set_title_calls, 0);
}

TEST_F(Enrich, OscOnStandardOutputWhenAsked) {
  // Being set is enough here, even with an empty value, unlike WEZTERM_UNIX_SOCKET in the fixture.
  env.set("TINDREL_HOOK_OSC_STDOUT", "");
  ::testing::internal::CaptureStdout();
  json m = enrich(json{{"session_id", "s"}});
  std::string out = ::testing::internal::GetCapturedStdout();
  // ESC ] 0 ; text BEL is the terminal sequence that sets the window title. Nothing else may reach
  // standard output.
  EXPECT_EQ(out, "\x1b]0;[mk-s] C:\\tools\x07");
  EXPECT_EQ(m["mewlark_stamp_diag"]["stdout_osc"], true);
}

// The loop 1, 2, 1 must end with each process listed once.
TEST_F(Enrich, PidChainStopsAtLoopsZeroAndThirtyTwoAncestors) {
  FakeProcessTable loop;
  loop.set_own_pid(1);
  loop.add(row(1, 2, "a"));
  loop.add(row(2, 1, "b"));
  {
    // The inner block ends this replacement before the next table is installed, so the two are
    // nested correctly.
    platform::ScopedProcessTable scoped(loop);
    ProcessLookup lookup;
    EXPECT_EQ(pid_chain(lookup), (std::vector<platform::Pid>{1, 2}));
  }
  FakeProcessTable deep;
  deep.set_own_pid(1000);
  // Adds 41 processes, 1000 to 1040, more than the limit. The chain holds the relay and 32
  // ancestors, 33 entries in all, so the last is 1000 + 32 = 1032.
  for (platform::Pid p = 1000; p < 1041; ++p) deep.add(row(p, p + 1, "sh"));
  platform::ScopedProcessTable scoped(deep);
  ProcessLookup lookup;
  auto chain = pid_chain(lookup);
  EXPECT_EQ(chain.size(), 33u);
  EXPECT_EQ(chain.back(), 1032u);
}

// Code.exe at 85 lies between the relay and the terminal at 80, and the plain search gives up
// there. The prompt event still finds the terminal because the fixture made its window 777 the
// foreground one.
TEST_F(Enrich, WindowsTerminalAboveAnIdeOnlyByTheForegroundRule) {
  FakeProcessTable t;
  t.set_own_pid(100);
  t.add(row(100, 90, "node"));
  t.add(row(90, 85, "pwsh.exe"));
  t.add(row(85, 80, "Code.exe"));
  t.add(row(80, 4, "WindowsTerminal.exe"));
  platform::ScopedProcessTable scoped(t);
  ProcessLookup lookup;
  EXPECT_FALSE(find_windows_terminal(false, lookup));
  json stop = enrich(json{{"hook_event_name", "Stop"}});
  EXPECT_FALSE(stop.contains("mewlark_wt_pid"));
  json prompt = enrich(json{{"hook_event_name", "UserPromptSubmit"}});
  EXPECT_EQ(prompt["mewlark_wt_pid"], 80);
  EXPECT_EQ(prompt["mewlark_wt_hwnd"], 777);
  // The event name is compared with case, so a lower-case first letter does not get the foreground
  // rule.
  json cased = enrich(json{{"hook_event_name", "userPromptSubmit"}});
  EXPECT_FALSE(cased.contains("mewlark_wt_pid"));
}

// The relay's search stops at the hosts of its own list and passes the programs only the
// application classifies (the JetBrains launchers without "64", Fleet, Writerside).
TEST_F(Enrich, TheSearchForWindowsTerminalStopsAtTheRelaysOwnHostsOnly) {
  // The flag tells whether the terminal at 80 is found with that program at 90 in between.
  // "idea64.exe" stops the search while "idea.exe" is passed, so the names must match exactly.
  const std::pair<const char*, bool> cases[] = {
      {"Code.exe", false},      {"wezterm-gui.exe", false}, {"idea64.exe", false}, {"conemu64.exe", false},
      {"idea.exe", true},       {"fleet.exe", true},        {"writerside64.exe", true}, {"pycharm.exe", true},
      {"openconsole.exe", true}, {"bash", true},
  };
  for (const auto& [between, found] : cases) {
    FakeProcessTable t;
    t.set_own_pid(100);
    t.add(row(100, 90, "node"));
    t.add(row(90, 80, between));
    t.add(row(80, 4, "WindowsTerminal.exe"));
    platform::ScopedProcessTable scoped(t);
    ProcessLookup lookup;
    const auto host = find_windows_terminal(false, lookup);
    EXPECT_EQ(host.has_value(), found) << between;
    if (host) { EXPECT_EQ(host->pid, 80u) << between; }
  }
}

// Names are lowered and given ".exe" where it is missing, so one host list serves all platforms;
// "pycharm" additionally becomes the "64" launcher name.
TEST(HostNames, WindowsShapedNames) {
  EXPECT_EQ(host_exe_name(platform::ProcessEntry{1, 0, "WindowsTerminal.exe"}), "windowsterminal.exe");
  EXPECT_EQ(host_exe_name(platform::ProcessEntry{1, 0, "code"}), "code.exe");
  EXPECT_EQ(host_exe_name(platform::ProcessEntry{1, 0, "pycharm"}), "pycharm64.exe");
}

}  // namespace
}  // namespace mewlark::hooks
