/*
 * Pins down the one-line target, the diff text and the risk level shown for a tool call, and the
 * line diff that edits are shown with. Tables give literal inputs and results for the rules and
 * their edge cases. For longer texts the diff is instead replayed: a script is split back into the
 * old and new lines it claims to join, and its length is checked against an independently computed
 * longest common subsequence. The last two tests cover large inputs, one past the search bound and
 * one with a single changed line.
 */
#include "mewlark/agents/tool_summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string_view>

#include "mewlark/base/lines.h"

namespace mewlark::agents {
namespace {

// Malformed JSON throws here, so a typo in a table row fails the test instead of passing as an
// empty input.
Json J(const char* text) { return Json::parse(text); }

// The expected text is an owning string because one row builds its 200 characters at run time.
struct TargetCase {
  const char* tool;
  const char* input;
  std::string expected;
};

// Tool names match by exact case, so "bash" gets the generic "bash call" even with a command
// present. The same fallback serves missing or empty texts and an input that is not an object.
TEST(ToolInputTarget, Table) {
  const std::string long_command(300, 'x');
  // Needs a name of its own: the table keeps only its c_str() pointer, which must stay valid until
  // the loop ends.
  const std::string long_input = Json{{"command", long_command}}.dump();
  const TargetCase cases[] = {
      {"Read", R"({"file_path":"C:\\src\\a.rs"})", "C:\\src\\a.rs"},
      {"Read", R"({})", "Read call"},
      // A present file_path decides even when it is not a string.
      {"Edit", R"({"file_path":5,"notebook_path":"n.ipynb"})", "Edit call"},
      {"NotebookEdit", R"({"notebook_path":"n.ipynb"})", "n.ipynb"},
      {"Write", R"({"file_path":""})", "Write call"},
      {"Bash", R"({})", "Bash call"},
      {"Bash", long_input.c_str(), std::string(200, 'x')},
      {"Glob", R"({"pattern":"**/*.ts"})", "**/*.ts"},
      {"Grep", R"({"pattern":"TODO"})", "TODO"},
      {"Glob", R"("**/*.ts")", "Glob call"},
      {"WebFetch", R"({"file_path":"a","pattern":"b"})", "WebFetch call"},
      {"bash", R"({"command":"ls"})", "bash call"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_input_target(c.tool, J(c.input)), c.expected) << c.tool << " " << c.input;
  }
}

// The input is 250 characters in 500 bytes of UTF-8; a cut by bytes would leave 200 bytes, not
// 400.
TEST(ToolInputTarget, CutsCountCharactersNotBytes) {
  std::string command;
  for (int i = 0; i < 250; ++i) command += "é";
  std::string target = tool_input_target("Bash", Json{{"command", command}});
  EXPECT_EQ(target.size(), 400u);  // 200 two-byte characters
}

// In the expected value, nullopt means there is no diff to show, while an empty string is a diff
// without rows.
struct DiffCase {
  const char* tool;
  const char* input;
  std::optional<std::string> expected;
};

// Written content turns CRLF into a plain newline and loses its final line end, but keeps a lone
// CR. Edits keep the final newline, and "@@" stands between the parts of a MultiEdit, even after
// an empty part. A missing text voids a single Edit, yet counts as empty inside a MultiEdit.
TEST(ToolInputDiff, Table) {
  const DiffCase cases[] = {
      {"Write", R"({"content":"a\r\nb\n"})", "+a\n+b"},
      {"Write", R"({"content":""})", ""},
      {"Write", R"({"content":"\n\nx"})", "+\n+\n+x"},
      {"Write", R"({"content":"a\rb"})", "+a\rb"},
      {"Write", R"({"content":5})", std::nullopt},
      {"Edit", R"({"old_string":"a\nb\n","new_string":"a\nc\n"})", " a\n-b\n+c\n"},
      {"Edit", R"({"old_string":"a"})", std::nullopt},
      {"MultiEdit", R"({"edits":[{"old_string":"x","new_string":"y"},{"old_string":"p","new_string":"p"}]})",
       "-x\n+y\n@@\n p\n"},
      {"MultiEdit", R"({"edits":[]})", ""},
      {"MultiEdit", R"({"edits":{}})", std::nullopt},
      // Elements that are not objects, or miss a text, count those texts as empty.
      {"MultiEdit", R"({"edits":[3,{"old_string":"q"}]})", "@@\n-q\n"},
      {"Bash", R"({"command":"rm -rf build"})", "$ rm -rf build"},
      {"Bash", R"({"command":["ls"]})", std::nullopt},
      {"Read", R"({"file_path":"a","content":"x"})", std::nullopt},
      {"Write", R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_input_diff(c.tool, J(c.input)), c.expected) << c.tool << " " << c.input;
  }
}

// The 200-character cut of the target does not apply here: all 300 characters follow the "$ "
// prefix.
TEST(ToolInputDiff, BashDiffKeepsTheWholeCommand) {
  std::string command(300, 'y');
  EXPECT_EQ(tool_input_diff("Bash", Json{{"command", command}}), "$ " + command);
}

TEST(ToolRisk, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bash", "high"},  {"KillShell", "high"}, {"BashOutput", "high"}, {"Write", "medium"},
      {"Edit", "low"},   {"MultiEdit", "low"},  {"Read", "low"},        {"bash", "low"},
      {"Unknown", "low"}};
  for (const auto& [tool, risk] : cases) EXPECT_EQ(tool_risk(tool), risk) << tool;
}

struct LineDiffCase {
  const char* old_text;
  const char* new_text;
  const char* expected;
};

// Lines are compared together with their endings, and a row whose line does not end in a newline
// gets one added. So "a" against "a\n" gives two rows that look alike, and "a\r" is shown as "
// a\r\n".
TEST(LineDiffText, Table) {
  const LineDiffCase cases[] = {
      {"", "", ""},
      {"a\nb\n", "a\nb\n", " a\n b\n"},
      {"a", "a\n", "-a\n+a\n"},  // the endings differ
      {"", "x\ny", "+x\n+y\n"},
      {"x\ny\n", "", "-x\n-y\n"},
      {"a\r\nb\r\n", "a\r\nc\r\n", " a\r\n-b\r\n+c\r\n"},
      {"a\rb\r", "a\rb\n", " a\r\n-b\r\n+b\n"},  // a lone CR ends a line
      {"a\nb\nc\nd\n", "a\nx\ny\nd\n", " a\n-b\n-c\n+x\n+y\n d\n"},
      {"a\nb\nc\n", "b\nc\nd\n", "-a\n b\n c\n+d\n"},
      {"one\ntwo\nthree\n", "zero\none\nthree\nfour\n", "+zero\n one\n-two\n three\n+four\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_diff_text(c.old_text, c.new_text), c.expected) << c.old_text << " | " << c.new_text;
  }
}

// Replays a script: the " " and "-" lines must give the old text, the " " and "+" lines the
// new one, and within every changed stretch no "-" may follow a "+".
struct Replay {
  std::vector<std::string> old_lines, new_lines;
  size_t changes = 0;
  bool ordered = true;
};

// An empty row has no sign: it joins neither text but still counts as a change, so a stray blank
// row upsets the length check.
Replay replay(const std::string& script) {
  Replay r;
  bool seen_plus = false;
  for (std::string_view row : lines_of(script)) {
    const char sign = row.empty() ? '\0' : row.front();
    const std::string line(row.substr(row.empty() ? 0 : 1));
    // An unchanged row closes the stretch, after which a "-" may follow an earlier "+" again.
    if (sign != '+' && sign != '-') seen_plus = false;
    if (sign == ' ' || sign == '-') r.old_lines.push_back(line);
    if (sign == ' ' || sign == '+') r.new_lines.push_back(line);
    if (sign != ' ') ++r.changes;
    if (sign == '-' && seen_plus) r.ordered = false;
    if (sign == '+') seen_plus = true;
  }
  return r;
}

// Cell t[i][j] holds the longest common subsequence of the first i lines of a and the first j of
// b; the extra zero row and column stand for empty prefixes.
size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(LineDiffText, RandomScriptsAreValidAndShortest) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    auto make = [&] {
      std::vector<std::string> lines(rng() % 25);
      // Only four different lines exist, so repeats are frequent and many alignments compete.
      for (auto& line : lines) line = std::string(1, static_cast<char>('a' + rng() % 4));
      return lines;
    };
    std::vector<std::string> a = make(), b = make();
    std::string old_text, new_text;
    for (auto& l : a) old_text += l + "\n";
    for (auto& l : b) new_text += l + "\n";
    Replay r = replay(line_diff_text(old_text, new_text));
    ASSERT_EQ(r.old_lines, a) << old_text << "|" << new_text;
    ASSERT_EQ(r.new_lines, b) << old_text << "|" << new_text;
    ASSERT_TRUE(r.ordered);
    // Lines outside the common subsequence must be removed or added, which gives the minimum:
    // a,b,c against b,c,d shares two lines, so 3 + 3 - 2 * 2 = 2 changes.
    ASSERT_EQ(r.changes, a.size() + b.size() - 2 * lcs(a, b)) << old_text << "|" << new_text;
  }
}

TEST(LineDiffText, BeyondTheSearchBoundTheStretchIsReplacedWhole) {
  // Shared first and last lines stay; the large middle is shown as all "-" then all "+".
  std::string old_text = "head\n", new_text = "head\n";
  // Two middles of this size together exceed the bound, whether it is even or odd.
  const size_t half = kLineDiffMaxSearchLines / 2 + 1;
  for (size_t i = 0; i < half; ++i) {
    old_text += "o" + std::to_string(i % 3) + "\n";
    // The new middle is the old one shifted by one line, so a search would find a script of just 2
    // changes; counting 2 * half proves that none was used.
    new_text += "o" + std::to_string((i + 1) % 3) + "\n";
  }
  old_text += "tail\n";
  new_text += "tail\n";
  std::string script = line_diff_text(old_text, new_text);
  Replay r = replay(script);
  EXPECT_TRUE(script.starts_with(" head\n-o0\n-o1\n"));
  // The last added line is "o" followed by half % 3, so this expectation also depends on the
  // bound's value: changing the constant can alter the digit.
  EXPECT_TRUE(script.ends_with("+o0\n tail\n"));
  EXPECT_EQ(r.changes, 2 * half);
  EXPECT_TRUE(r.ordered);
}

TEST(LineDiffText, LargeSimilarTextsAreStillSearched) {
  std::string old_text, new_text;
  for (int i = 0; i < 20000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i == 10000 ? "changed\n" : "line " + std::to_string(i) + "\n");
  }
  Replay r = replay(line_diff_text(old_text, new_text));
  EXPECT_EQ(r.changes, 2u);
}

}  // namespace
}  // namespace mewlark::agents
