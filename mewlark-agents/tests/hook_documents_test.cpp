/*
 * Checks the document and command helpers that the agents' hook code builds on: reading JSON with
 * defaults and strict rules, writing it back in a fixed layout, and normalising, quoting and
 * locating the relay command. The file tests work in a temporary folder of their own, while the
 * text helpers are called directly, mostly from tables. Reads and writes report failure through
 * their result, so a test looks at that before it touches the value or the error.
 */
#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/launcher_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace mewlark::agents {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

Json J(const std::string& text) { return Json::parse(text); }

TEST(HookDocumentRead, DefaultsForMissingAndBlankFiles) {
  TempDir dir;
  const auto missing = dir.path() / "none.json";
  // A missing file is a success, not an error, and each reader supplies its own starting document:
  // Cursor's carries a version, Claude's has not even a hooks member.
  EXPECT_EQ(read_hooks_document(missing), J(R"({"hooks":{}})"));
  EXPECT_EQ(read_cursor_hooks(missing), J(R"({"hooks":{},"version":1})"));
  EXPECT_EQ(read_claude_settings(missing), J("{}"));
  spit(dir.path() / "blank.json", " \n\t\u3000 ");  // ideographic space is white space too
  EXPECT_EQ(read_cursor_hooks(dir.path() / "blank.json"), J(R"({"hooks":{},"version":1})"));
}

TEST(HookDocumentRead, StrictParse) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The last two rows sit on either side of the nesting limit: 128 open brackets are read, 129 are
  // refused.
  const Case cases[] = {
      {R"({"a":1})", true},
      {"\xEF\xBB\xBF{}", false},                 // byte-order mark
      {"{\"a\":1 // note\n}", false},            // comment
      {R"({"a":[1,2,],"b":1})", false},          // trailing comma
      {R"({"a":1} {"b":2})", false},             // content after the value
      {"[1]", true},                             // any kind of value; callers check the shape
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    spit(dir.path() / "doc.json", c.text);
    auto read = read_hooks_document(dir.path() / "doc.json");
    // The nested rows run to more than 250 characters, so a failure shows only the first 40.
    EXPECT_EQ(read.has_value(), c.ok) << c.text.substr(0, 40);
    if (!read) {
      EXPECT_EQ(read.error().kind, HookConfigError::Kind::Json);
      EXPECT_TRUE(display_hook_config_error(read.error()).starts_with("invalid JSON: "));
      EXPECT_NE(display_hook_config_error(read.error()).find("line"), std::string::npos);
    }
  }
}

TEST(HookDocumentRead, LastDuplicateWinsAndNumbersKeepTheirKind) {
  auto value = parse_hooks_text(R"({"a":1,"a":2,"big":18446744073709551615,"neg":-5,"f":1.5})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], 2);
  // 18446744073709551615 is the largest unsigned 64-bit number: it does not fit a signed one, and
  // a double would lose its last digits. Keys come out sorted, which puts "neg" last.
  EXPECT_EQ(to_json_compact(*value), R"({"a":2,"big":18446744073709551615,"f":1.5,"neg":-5})");
}

TEST(HookDocumentRead, UnreadableFileIsAnIoError) {
  TempDir dir;
  // A folder in the file's place exists, so the default for missing files does not apply, yet it
  // cannot be read as a file. This fails for any user, where taking away permissions would not
  // stop root.
  std::filesystem::create_directories(dir.path() / "folder.json");
  auto read = read_claude_settings(dir.path() / "folder.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(display_hook_config_error(read.error()).starts_with("io error: "));
}

TEST(HookDocumentWrite, PrettySortedWithoutFinalNewline) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "doc.json";
  // Covers the cases where layout could drift: unsorted keys, empty containers that stay on one
  // line, control characters that are escaped, and an é that is written as it is.
  Json doc = J(R"({"z":{"y":[],"x":{}},"a":"tab\t\u0001\"q\" é","n":[1,{"k":true}]})");
  ASSERT_TRUE(write_hooks_document(path, doc, true));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"a\": \"tab\\t\\u0001\\\"q\\\" é\",\n"
            "  \"n\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"z\": {\n"
            "    \"x\": {},\n"
            "    \"y\": []\n"
            "  }\n"
            "}");
  // Without folder creation a missing folder is an error and nothing is written.
  auto refused = write_hooks_document(dir.path() / "missing" / "doc.json", doc, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HookConfigError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(HookDocumentWrite, ReplacesThroughALinkAndKeepsPermissions) {
  TempDir dir;
  const auto real = dir.path() / "dotfiles" / "settings.json";
  const auto link = dir.path() / ".claude" / "settings.json";
  spit(real, "{}");
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(real, link);
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // the real one stale. The checks below need both: the link still a link, and the new text in its
  // target.
  ASSERT_TRUE(write_hooks_document(link, J(R"({"a":1})"), true));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(real), "{\n  \"a\": 1\n}");
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The mode was set before the
  // write, so a replacement file has to take it over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
}

TEST(NormalizeCommandText, Table) {
  // Blanks and quotes are stripped from the ends, backslashes become slashes and ASCII letters are
  // lowered. Quotes need not pair up: three before x and two after it all go, and a leading one
  // goes even when its partner stays in the middle. The Ä keeps its case.
  const std::pair<const char*, const char*> cases[] = {
      {"  'C:\\Program Files\\Mewlark\\MEWLARK-HOOK.EXE'  ", "c:/program files/mewlark/mewlark-hook.exe"},
      {"\"'C:\\A\\hook.exe'\"", "c:/a/hook.exe"},
      {"\"C:\\A\\mewlark-hook.exe\" --source cursor", "c:/a/mewlark-hook.exe\" --source cursor"},
      {"a'b\"c", "a'b\"c"},
      {"\"\"\"x\"\"", "x"},
      {"ÄB", "Äb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_command_text(in), out) << in;
}

TEST(HelperPath, BesideTheProgram) {
  EXPECT_EQ(helper_path_for("C:\\Program Files\\Mewlark\\mewlark-app.exe", CommandStyle::Windows),
            "C:\\Program Files\\Mewlark\\mewlark-hook.exe");
  // With no program path, or one without a folder, only the bare file name is left, and
  // helper_path_known answers false for such a name.
  EXPECT_EQ(helper_path_for(std::nullopt, CommandStyle::Windows), "mewlark-hook.exe");
  EXPECT_EQ(helper_path_for("mewlark-app.exe", CommandStyle::Windows), "mewlark-hook.exe");
  EXPECT_EQ(helper_path_for("/opt/mewlark/bin/mewlark-app", CommandStyle::Posix), "/opt/mewlark/bin/mewlark-hook");
  EXPECT_EQ(helper_path_for(std::nullopt, CommandStyle::Posix), "mewlark-hook");
  EXPECT_TRUE(helper_path_known("/opt/mewlark/bin/mewlark-hook"));
  EXPECT_FALSE(helper_path_known("mewlark-hook.exe"));
  // The running test program has a path, so the native value names a folder.
  EXPECT_TRUE(helper_path_known(helper_path()));
  EXPECT_TRUE(helper_path().ends_with("/mewlark-hook"));
}

TEST(CommandQuoting, Forms) {
  EXPECT_EQ(quote_double(R"(C:\a "b"\h.exe)"), R"("C:\a \"b\"\h.exe")");
  EXPECT_EQ(quote_single_doubled(R"(C:\O'Neil\h.exe)"), R"('C:\O''Neil\h.exe')");
  // Nothing can be escaped inside Posix single quotes, so the apostrophe closes the string,
  // follows as \' and opens a new one.
  EXPECT_EQ(quote_posix("/home/o'neil/h"), R"('/home/o'\''neil/h')");
}

// One doubling quoter serves cmd ("") and PowerShell (''): the other quote passes untouched.
TEST(CommandQuoting, DoublingTheChosenQuote) {
  struct Case {
    std::string_view text;
    char quote;
    std::string_view quoted;
  };
  // In the last row each of the two apostrophes is doubled, making four, and the enclosing pair
  // brings it to six. Empty text still gives a pair of quotes, so it stays an argument.
  for (const Case& c : {Case{R"(a "b" 'c')", '"', R"("a ""b"" 'c'")"}, Case{R"(a "b" 'c')", '\'', R"('a "b" ''c''')"},
                        Case{"", '"', R"("")"}, Case{"''", '\'', "''''''"}}) {
    EXPECT_EQ(quote_doubling(c.text, c.quote), c.quoted) << c.text << " in " << c.quote;
  }
  EXPECT_EQ(cmd_double_quote(R"(say "hi")"), R"("say ""hi""")");
}

}  // namespace
}  // namespace mewlark::agents
