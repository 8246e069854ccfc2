// The console mirror: its texts, its writes and the reminder task.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "mewlark/base/env.h"
#include "mewlark/hooks/mirror.h"
#include "mewlark/platform/consoles_fake.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::hooks {
namespace {

using nlohmann::json;

// Puts CRLF between elements and none after the last, so a text that ends in a line break needs a
// final empty element: {"", "a", ""} gives "\r\na\r\n". An empty list gives an empty string.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

json pre_tool(const std::string& tool, json input) {
  return {{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_input", std::move(input)}};
}

TEST(MirrorText, SingleQuestionWithOptions) {
  // The question is trimmed. An option may be a plain string or an object with value and detail.
  // The object whose label is 5 is dropped although its value is a string, and so is the blank
  // option, so the numbering stops at 2. allowFreeform false removes the Other line.
  json p = pre_tool("AskUserQuestion", {{"question", " Deploy now? "},
                                        {"options", {"Yes", {{"value", "No"}, {"detail", "stop here"}}, {{"label", 5}, {"value", "x"}}, "  "}},
                                        {"allowFreeform", false}});
  EXPECT_EQ(build_console_mirror_text(&p),
            crlf({"", "[Mewlark] Claude asks:", "", "Deploy now?", "  1. Yes", "  2. No - stop here", "",
                  "Answer in Mewlark to continue.", ""}));
}

TEST(MirrorText, SeveralQuestionsAreNumberedAndOfferOther) {
  // A freeform that is the string "no" leaves the Other line in place, and a blank description
  // adds no suffix. prompt stands in for a missing question, not for one of the wrong type: the
  // third entry has the number 3 as its question, so it is skipped.
  json p = pre_tool("AskUserQuestion",
                    {{"questions",
                      {{{"question", "A?"}, {"options", {{{"label", "x"}, {"description", "   "}}}}, {"freeform", "no"}},
                       {{"prompt", "B?"}},
                       {{"question", 3}, {"prompt", "skipped"}}}}});
  const std::string text = *build_console_mirror_text(&p);
  EXPECT_EQ(text, crlf({"", "[Mewlark] Claude asks:", "", "1. A?", "  1. x", "  Other: type a custom answer in Mewlark",
                        "", "2. B?", "  Other: type a custom answer in Mewlark", "", "Answer in Mewlark to continue.", ""}));
  EXPECT_EQ(build_mirror_reminder(text), "\r\n[Mewlark] Claude asks: Claude needs an answer\r\nAnswer in Mewlark to continue.\r\n");
}

TEST(MirrorText, NoTextCases) {
  // In order: an empty question list, a question of the wrong type that prompt does not rescue, a
  // tool that has no mirror text, a question under an event other than PreToolUse, a missing
  // tool_input, and a payload that is not an object.
  const json cases[] = {
      pre_tool("AskUserQuestion", {{"questions", json::array()}}),
      pre_tool("AskUserQuestion", {{"question", 7}, {"prompt", "p"}}),
      pre_tool("Read", {{"file_path", "/a"}}),
      json{{"hook_event_name", "PermissionRequest"}, {"tool_name", "AskUserQuestion"}, {"tool_input", {{"question", "q"}}}},
      json{{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}},
      json::array(),
  };
  for (const auto& c : cases) EXPECT_EQ(build_console_mirror_text(&c), std::nullopt) << c;
  EXPECT_EQ(build_console_mirror_text(nullptr), std::nullopt);
}

// name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores; lines are the expected text before crlf joins them.
struct PermCase {
  const char* name;
  json payload;
  std::vector<std::string> lines;
};

class MirrorPermission : public ::testing::TestWithParam<PermCase> {};

TEST_P(MirrorPermission, Lines) {
  const auto& c = GetParam();
  EXPECT_EQ(build_console_mirror_text(&c.payload), crlf(c.lines));
}

// Builds the frame the permission texts share. middle holds whatever follows the Target line, so a
// caller supplies the blank line before "Preview:" itself and passes {} when neither a CWD nor a
// preview is expected.
std::vector<std::string> perm(std::string risk, std::string tool, std::string target, std::vector<std::string> middle) {
  std::vector<std::string> lines{"", "[Mewlark] Claude needs permission:", "", "Risk: " + risk, "Tool: " + tool,
                                 "Target: " + target};
  lines.insert(lines.end(), middle.begin(), middle.end());
  lines.push_back("");
  lines.push_back("Use Mewlark buttons to continue: Deny / Allow / Always allow " + tool + ".");
  lines.push_back("");
  return lines;
}

// Without a path the target falls back to the tool name and "call". Edit shows no preview when
// new_string is missing, while MultiEdit shows one with only old_string. Edit marks just the first
// line of a string, so "a\nb" gives "-a" and "b"; Write marks each line, and "a\r\nb\n" gives "+a"
// and "+b" with no empty third line. Empty Write content still prints the "Preview:" heading. ESC,
// BEL and U+0085 are removed from the command, but the tab stays.
INSTANTIATE_TEST_SUITE_P(
    Tools, MirrorPermission,
    ::testing::Values(
        PermCase{"bash_with_cwd",
                 json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"cwd", " C:\\work "},
                      {"tool_input", {{"command", "npm test"}}}},
                 perm("HIGH", "Bash", "npm test", {"CWD: C:\\work", "", "Preview:", "$ npm test"})},
        PermCase{"edit_without_path_or_new_string", pre_tool("Edit", {{"old_string", "a"}}),
                 perm("LOW", "Edit", "Edit call", {})},
        PermCase{"edit_preview", pre_tool("Edit", {{"file_path", "/f"}, {"old_string", "a\nb"}, {"new_string", "c"}}),
                 perm("LOW", "Edit", "/f", {"", "Preview:", "-a", "b", "+c"})},
        PermCase{"multiedit_only_old", pre_tool("MultiEdit", {{"edits", {{{"old_string", "x"}}}}}),
                 perm("LOW", "MultiEdit", "MultiEdit call", {"", "Preview:", "@@ edit 1", "-x"})},
        PermCase{"multiedit_empty", pre_tool("MultiEdit", {{"edits", json::array()}}),
                 perm("LOW", "MultiEdit", "MultiEdit call", {})},
        PermCase{"write_empty_content", pre_tool("Write", {{"file_path", "/w"}, {"content", ""}}),
                 perm("MEDIUM", "Write", "/w", {"", "Preview:"})},
        PermCase{"write_lines", pre_tool("Write", {{"file_path", "/w"}, {"content", "a\r\nb\n"}}),
                 perm("MEDIUM", "Write", "/w", {"", "Preview:", "+a", "+b"})},
        PermCase{"notebook", pre_tool("NotebookEdit", {{"notebook_path", "/n.ipynb"}, {"source", "x=1"}}),
                 perm("LOW", "NotebookEdit", "/n.ipynb", {"", "Preview:", "x=1"})},
        PermCase{"blank_cwd_and_control_characters",
                 json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"cwd", "  "},
                      {"tool_input", {{"command", "echo \x1b]0;evil\x07\tok\u0085"}}}},
                 perm("HIGH", "Bash", "echo ]0;evil\tok", {"", "Preview:", "$ echo ]0;evil\tok"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirrorText, LongPreviewIsCut) {
  std::string command;
  for (int i = 0; i < 30; ++i) command += "line\n";
  // Makes 31 lines, seven more than the preview keeps, so this one falls in the part that is cut.
  command += std::string(200, 'x');
  json p = pre_tool("Bash", {{"command", command}});
  const std::string text = *build_console_mirror_text(&p);
  EXPECT_NE(text.find("\r\n... preview truncated after 24 lines\r\n"), std::string::npos);
  // One long line meets three separate limits. The target keeps 200 characters with no ellipsis;
  // the preview line keeps 180 including its "$ ", hence 178 y, then adds an ellipsis; the
  // reminder keeps 120 of the target and adds one too.
  json wide = pre_tool("Bash", {{"command", std::string(300, 'y')}});
  const std::string wide_text = *build_console_mirror_text(&wide);
  EXPECT_NE(wide_text.find("Target: " + std::string(200, 'y') + "\r\n"), std::string::npos);
  EXPECT_NE(wide_text.find("$ " + std::string(178, 'y') + "\u2026\r\n"), std::string::npos);
  EXPECT_EQ(build_mirror_reminder(wide_text),
            "\r\n[Mewlark] Permission required: Bash -> " + std::string(120, 'y') +
                "\u2026\r\nUse Mewlark Allow / Deny / Always allow to continue.\r\n");
}

TEST(MirrorReminder, QuestionTextMentioningPermissionUsesDefaults) {
  // The phrase "Claude needs permission:" inside a question is enough to choose the permission
  // wording. The text has no Tool or Target line, so the reminder falls back to the words "Tool"
  // and "target".
  EXPECT_EQ(build_mirror_reminder("\r\n[Mewlark] Claude asks:\r\n\r\nWhy Claude needs permission: now?\r\n"),
            "\r\n[Mewlark] Permission required: Tool -> target\r\nUse Mewlark Allow / Deny / Always allow to continue.\r\n");
  // The first label has an empty value and is passed over; the second is used, with its spaces and
  // the CR trimmed.
  EXPECT_EQ(value_after_label("Tool:\nTool:  Bash \r\n", "Tool"), "Bash");
  EXPECT_EQ(value_after_label("tool: x", "Tool"), std::nullopt);
}

TEST(MirrorSwitch, Values) {
  // Off words match regardless of case but are not trimmed, so " off" leaves the mirror on, as
  // does an empty or unknown value. TINDREL_CONSOLE_MIRROR counts when the MEWLARK one is unset;
  // with both set, the MEWLARK value wins.
  const std::pair<std::vector<std::pair<std::string, std::string>>, bool> cases[] = {
      {{}, true},
      {{{"MEWLARK_CONSOLE_MIRROR", "OFF"}}, false},
      {{{"MEWLARK_CONSOLE_MIRROR", "False"}}, false},
      {{{"MEWLARK_CONSOLE_MIRROR", " off"}}, true},
      {{{"MEWLARK_CONSOLE_MIRROR", ""}}, true},
      {{{"MEWLARK_CONSOLE_MIRROR", "disabled"}}, true},
      {{{"TINDREL_CONSOLE_MIRROR", "0"}}, false},
      {{{"MEWLARK_CONSOLE_MIRROR", "1"}, {"TINDREL_CONSOLE_MIRROR", "0"}}, true},
  };
  for (const auto& [vars, enabled] : cases) {
    FakeEnv env;
    for (const auto& [k, v] : vars) env.set(k, v);
    ScopedEnv scoped(env);
    EXPECT_EQ(console_mirror_enabled(), enabled) << (vars.empty() ? "unset" : vars[0].second);
  }
}

TEST(MirrorWrite, DiagnosticsShapes) {
  platform::FakeConsoles console;
  platform::ScopedConsoles scoped(console);
  const std::string text = "h\u00e9\U0001F600";  // 1 + 2 + 4 bytes, 3 chars, 4 UTF-16 units

  // The byte write takes all 7 bytes, so the console text write is not tried and its counters stay
  // 0.
  json full = write_console_mirror(text);
  EXPECT_EQ(full, (json{{"opened", true}, {"path", "std CONOUT$"}, {"write_file_ok", true},
                        {"write_file_written", 7}, {"write_file_expected", 7}, {"write_console_ok", false},
                        {"write_console_written", 0}, {"write_console_expected", 0}, {"text_chars", 3},
                        {"text_bytes", 7}}));

  console.output.clear();
  // Three bytes cover h and the two-byte é. After that short write the whole text is sent again
  // through the console text interface, counted in UTF-16 units: 4 of 4.
  console.output_byte_limit = 3;
  json partial = write_console_mirror(text);
  EXPECT_EQ(partial["path"], "win32 CONOUT$");
  EXPECT_EQ(partial["write_file_written"], 3);
  EXPECT_EQ(partial["write_console_ok"], true);
  EXPECT_EQ(partial["write_console_written"], 4);
  EXPECT_EQ(partial["write_console_expected"], 4);
  EXPECT_EQ(console.output, "h\xC3\xA9" + text);  // the start appears twice

  console.has_console = false;
  EXPECT_EQ(write_console_mirror(text), (json{{"opened", false}, {"text_chars", 3}, {"text_bytes", 7}}));

  // A terminal (no console text interface) takes one write only: what it took is the outcome,
  // and nothing is written a second time.
  console.has_console = true;
  console.text_interface = false;
  console.output.clear();
  // The 3-byte limit set earlier is still in force, hence 3 of 7 bytes.
  EXPECT_EQ(write_console_mirror(text), (json{{"opened", true}, {"path", "std CONOUT$"}, {"write_file_ok", false},
                                              {"write_file_written", 3}, {"write_file_expected", 7},
                                              {"write_console_ok", false}, {"write_console_written", 0},
                                              {"write_console_expected", 0}, {"text_chars", 3}, {"text_bytes", 7}}));
  EXPECT_EQ(console.output, "h\xC3\xA9");
  console.has_console = false;
  EXPECT_EQ(write_console_mirror(text), (json{{"opened", false}, {"text_chars", 3}, {"text_bytes", 7}}));
}

TEST(MirrorStart, OffOrNoTextWritesNothing) {
  platform::FakeConsoles console;
  platform::ScopedConsoles scoped_console(console);
  json p = pre_tool("Bash", {{"command", "ls"}});
  {
    FakeEnv env{{"MEWLARK_CONSOLE_MIRROR", "no"}};
    ScopedEnv scoped(env);
    auto off = start_console_mirror(&p);
    EXPECT_FALSE(off.diagnostics || off.text);
  }
  // An empty environment leaves the mirror on, so the missing text below comes from the tool, not
  // from the switch.
  FakeEnv env;
  ScopedEnv scoped(env);
  json read = pre_tool("Read", {});
  auto none = start_console_mirror(&read);
  EXPECT_FALSE(none.diagnostics || none.text);
  EXPECT_EQ(console.output, "");
  auto on = start_console_mirror(&p);
  ASSERT_TRUE(on.text && on.diagnostics);
  EXPECT_EQ(console.output, *on.text);
}

TEST(MirrorRefresh, RemindsOnAGridUntilStopped) {
  platform::FakeConsoles console;
  platform::ScopedConsoles scoped(console);
  asio::io_context context;
  // The limit of 120 reminders is out of reach here; the stop signal is what ends the task.
  auto signal = start_console_mirror_refresh(context.get_executor(), "\r\nDeploy?\r\n", {std::chrono::milliseconds(200), 120});
  // Falls between the reminders due at 400 and 600 ms, which leaves 100 ms of slack on both sides.
  asio::steady_timer wait(context, std::chrono::milliseconds(500));
  wait.async_wait([&](std::error_code) { stop_console_mirror_refresh(signal); });
  context.run();  // returns once the task has ended
  const std::string reminder = "\r\n[Mewlark] Claude asks: Deploy?\r\nAnswer in Mewlark to continue.\r\n";
  EXPECT_EQ(console.output, reminder + reminder + reminder);  // at 0, 200 and 400 ms
}

TEST(MirrorRefresh, EndsAfterTheWriteLimit) {
  platform::FakeConsoles console;
  platform::ScopedConsoles scoped(console);
  asio::io_context context;
  // Nothing stops this task, so run() returns only because the fifth write ends it.
  auto signal = start_console_mirror_refresh(context.get_executor(), "Tool: Bash\r\nClaude needs permission:", {std::chrono::milliseconds(1), 5});
  context.run();
  // The expected text comes from the function itself, so this test checks the count and not the
  // wording.
  const std::string reminder = build_mirror_reminder("Tool: Bash\r\nClaude needs permission:");
  std::string five;
  for (int i = 0; i < 5; ++i) five += reminder;
  EXPECT_EQ(console.output, five);
  stop_console_mirror_refresh(signal);  // after the end: nothing to wake
}

}  // namespace
}  // namespace mewlark::hooks
