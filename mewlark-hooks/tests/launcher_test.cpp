// The launcher: option parsing, agent names, prompts, program resolution, and real runs.

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "mewlark/hooks/launcher.h"
#include "test_support.h"

namespace mewlark::hooks {
namespace {

using nlohmann::json;
using testing::ScriptedServer;
using testing::TempDir;
namespace fs = std::filesystem;

// A set error means parsing must fail with that text; otherwise the remaining fields are compared.
// Their defaults let a row leave out what it expects to be empty.
struct ParseCase {
  std::vector<std::string> args;
  std::optional<std::string> error;  // the message printed before the usage line
  std::string command = {};
  std::vector<std::string> child_args = {};
  std::optional<std::string> agent = {};
};

TEST(LaunchOptions, Parsing) {
  // Option parsing ends at the first word that is not an option, and everything after it belongs
  // to the child, including "--" and "--agent". An option takes the next word whatever it looks
  // like, so "--agent --title x" names the agent "--title" and runs "x". A repeated option keeps
  // its last value, and the "--agent=Claude" form is refused.
  const ParseCase cases[] = {
      {{}, "missing command"},
      {{"--"}, "missing command"},
      {{"--agent", "A"}, "missing command"},
      {{"-h"}, ""},
      {{"--help", "x"}, ""},
      {{"--", "-h"}, std::nullopt, "-h"},
      {{"--agent"}, "--agent requires a value"},
      {{"--title", "t", "--session-id"}, "--session-id requires a value"},
      {{"--agent=Claude", "x"}, "unknown option: --agent=Claude"},
      {{"--agent", "--title", "x", "--", "y"}, std::nullopt, "x", {"--", "y"}, "--title"},
      {{"-v", "claude"}, std::nullopt, "-v", {"claude"}},
      {{"--agent", "A", "--agent", "B", "cmd"}, std::nullopt, "cmd", {}, "B"},
      {{"claude", "--agent", "X"}, std::nullopt, "claude", {"--agent", "X"}},
      {{"", "a"}, std::nullopt, "", {"a"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_launch_options(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (c.error) {
      ASSERT_FALSE(parsed) << label;
      // Help is an error with empty text, which leaves a blank line before the usage line when
      // printed.
      EXPECT_EQ(parsed.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << label << ": " << parsed.error();
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->args, c.child_args);
    EXPECT_EQ(parsed->agent, c.agent);
  }
  // Pins the length of the usage text, so any rewording has to update this number.
  EXPECT_EQ(kCliUsage.size(), 90u);
}

TEST(AgentName, Table) {
  // The directory and the last extension are dropped before the lookup, so "foo.tar.gz" becomes
  // "Foo.tar", while ".hidden" and ".." count as having no extension. Names not in the list are
  // lowered and get a capital first letter, which turns "ß" into "SS".
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\tools\\claude.cmd", "Claude"}, {"/usr/local/bin/claude", "Claude"}, {"GEMINI-CLI", "Gemini"},
      {"code-buddy", "CodeBuddy"},         {"kimi-code", "Kimi Code"},          {"open-code", "OpenCode"},
      {"github-copilot", "Copilot"},       {"qwen-code", "Qwen"},               {"mytool", "Mytool"},
      {"MyTool", "Mytool"},                {"", "AI CLI"},                      {"foo.tar.gz", "Foo.tar"},
      {".hidden", ".hidden"},              {"..", ".."},                        {"\u00e9clair", "\u00c9clair"},
      {"\u00dfx", "SSx"},                  {"Claude.EXE", "Claude"},            {"aider", "Aider"},
  };
  for (const auto& [command, name] : cases) EXPECT_EQ(infer_agent_name(command), name) << command;
}

TEST(Prompt, Derivation) {
  // Fills only the fields the derivation needs; the command "claude" supplies the name for the
  // last fallback.
  auto prompt = [](std::vector<std::string> args, std::string cwd = "/work/proj",
                   std::optional<std::string> title = std::nullopt) {
    LaunchOptions o;
    o.command = "claude";
    o.args = std::move(args);
    o.title = std::move(title);
    return derive_prompt(o, cwd);
  };
  // Blank arguments are dropped before joining, so no double spaces appear.
  EXPECT_EQ(prompt({"fix", "", "  ", "add tests"}), "fix add tests");
  // Only the first eight words are used, and the cut leaves no mark, unlike the cut at 100
  // characters, which appends "...".
  EXPECT_EQ(prompt({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), "1 2 3 4 5 6 7 8");
  EXPECT_EQ(prompt({"first\r\nsecond"}), "first");
  EXPECT_EQ(prompt({std::string(150, 'a')}), std::string(100, 'a') + "...");
  // The first line is empty here, and it stays the prompt: the directory name steps in only when
  // there are no arguments.
  EXPECT_EQ(prompt({"\nx"}), "");
  EXPECT_EQ(prompt({}), "proj");
  // The root and an empty path have no last component, so the agent's name is used.
  EXPECT_EQ(prompt({}, "/"), "Claude");
  EXPECT_EQ(prompt({}, ""), "Claude");
  // A title wins over the arguments and is kept as given, blanks included.
  EXPECT_EQ(prompt({"ignored"}, "/", "  My title "), "  My title ");
}

void write_script(const fs::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

TEST(ProgramResolution, PosixSearchSkipsEmptyEntries) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  write_script(dir.path() / "bin" / "tool", "exit 0\n");
  std::ofstream(dir.path() / "bin" / "plain") << "not executable";
  // Two empty entries, then a missing directory, then the real one: the search has to get past the
  // first three to find the tool.
  const std::string path = "::" + (dir.path() / "missing").string() + ":" + (dir.path() / "bin").string();
  EXPECT_EQ(resolve_program("tool", path), (dir.path() / "bin" / "tool").string());
  // A file without execute permission is no match, and a failed search returns the name unchanged.
  // A name with a slash is not searched for at all.
  EXPECT_EQ(resolve_program("plain", path), "plain");
  EXPECT_EQ(resolve_program("./tool", path), "./tool");
  EXPECT_EQ(resolve_program("tool", std::nullopt), "tool");
  EXPECT_EQ(clamp_exit_code(300), 255);
  // Negative codes become 0, not 255.
  EXPECT_EQ(clamp_exit_code(-1), 0);
  EXPECT_EQ(clamp_exit_code(3), 3);
}

// Real runs of mewlark-cli with a scripted application.
class LauncherRun : public ::testing::Test {
 protected:
  // The stale MEWLARK_AGENT checks that the launcher replaces an inherited value for its child.
  // The server shares the directory given as LOCALAPPDATA and is started before the launcher, so
  // it is there when the first event is sent.
  testing::ProcessResult run(const std::vector<std::string>& args, bool with_server = true) {
    std::map<std::string, std::string> env{{"LOCALAPPDATA", dir.path().string()},
                                           {"USERNAME", ScriptedServer::kUser},
                                           {"HOME", dir.path().string()},
                                           {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
                                           {"MEWLARK_AGENT", "stale"}};
    if (with_server) server.emplace(dir.path(), nullptr);
    return testing::run_process(MEWLARK_CLI_BIN, args, env, {.cwd = dir.path()});
  }
  // Declared before the server so that the directory outlives it.
  TempDir dir;
  std::optional<ScriptedServer> server;
};

// The error output is compared in full, so a notice about the unreachable application would show
// that a bad command line got too far.
TEST_F(LauncherRun, UsageErrorsExit64WithoutEvents) {
  const std::string usage = std::string(kCliUsage) + "\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing command\n" + usage},
      {{"--help"}, "\n" + usage},
      {{"--agent"}, "--agent requires a value\n" + usage},
      {{"--bogus", "x"}, "unknown option: --bogus\n" + usage},
  };
  for (const auto& [args, err] : cases) {
    auto r = run(args, false);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LauncherRun, RunsTheChildAndAnnouncesStartAndEnd) {
  fs::create_directories(dir.path() / "bin");
  write_script(dir.path() / "bin" / "claude",
               "echo \"id=$MEWLARK_SESSION_ID agent=$MEWLARK_AGENT args=$*\"\nexit 3\n");
  // The line break must reach the child intact, while the prompt in the events stops at it and
  // reads "fix the".
  auto r = run({"--session-id", "S-1", "claude", "fix", "the\nbug"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "id=S-1 agent=Claude args=fix the\nbug\n");
  EXPECT_EQ(r.err, "");
  auto events = server->requests(2);
  ASSERT_EQ(events.size(), 2u);
  const json& start = events[0];
  const json& end = events[1];
  EXPECT_EQ(start["hook_event_name"], "UserPromptSubmit");
  EXPECT_FALSE(start.contains("exit_code"));
  EXPECT_EQ(end["hook_event_name"], "SessionEnd");
  EXPECT_EQ(end["exit_code"], 3);
  // Start and end are separate requests with their own ids; the fields in the loop below tie them
  // to one session and must agree.
  EXPECT_NE(start["request_id"], end["request_id"]);
  for (const char* key : {"source", "session_id", "agent", "terminal", "prompt", "cwd", "cli_command", "cli_args"})
    EXPECT_EQ(start[key], end[key]) << key;
  EXPECT_EQ(start["source"], "mewlark-cli");
  EXPECT_EQ(start["session_id"], "S-1");
  EXPECT_EQ(start["terminal"], "Claude CLI");
  EXPECT_EQ(start["prompt"], "fix the");
  EXPECT_EQ(start["cli_args"], (json{"fix", "the\nbug"}));
  EXPECT_TRUE(start["mewlark_pid_chain"].is_array());
  EXPECT_FALSE(start.contains("mewlark_stamp_diag"));
}

TEST_F(LauncherRun, MissingProgramGives127AndStillEndsTheSession) {
  // An empty agent name counts as given, so none is inferred and the terminal reads " CLI".
  auto r = run({"--agent", "", "no-such-agent-xyz"});
  // 127 is the code shells use for a command that was not found. The end event carries it too, so
  // a failed launch does not leave the session open.
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "mewlark-cli: failed to launch 'no-such-agent-xyz': program not found\n");
  auto events = server->requests(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["exit_code"], 127);
  EXPECT_EQ(events[0]["terminal"], " CLI");
  // A fresh session id in its hyphenated form.
  const std::string id = events[0]["session_id"];
  EXPECT_EQ(id.size(), 36u);
  // In the form 8-4-4-4-12, index 14 is the first digit of the third group, which holds the UUID
  // version.
  EXPECT_EQ(id[14], '4');
}

TEST_F(LauncherRun, WithoutTheApplicationTheChildStillRuns) {
  fs::create_directories(dir.path() / "bin");
  // The script ends itself by a signal, which the launcher reports as shells do: 128 + 15 = 143
  // for SIGTERM.
  write_script(dir.path() / "bin" / "agent", "kill -TERM $$\n");
  auto r = run({"agent"}, false);
  EXPECT_EQ(r.err, "mewlark-cli: Mewlark unavailable (Mewlark nonce not found); launching CLI anyway\n");
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
}

}  // namespace
}  // namespace mewlark::hooks
