// Unicode text helpers and ids.

#include <gtest/gtest.h>

#include <set>

#include "mewlark/base/ids.h"
#include "mewlark/base/text.h"
#include "mewlark/base/ids_fake.h"

namespace mewlark {
namespace {

TEST(Text, FirstLineTruncated) {
  const std::string ninety(90, 'a');
  const struct {
    std::string input;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"", 80, ""},
      {"  hello  \nsecond", 80, "hello"},
      {"line\r\nnext", 80, "line"},
      {ninety, 80, std::string(80, 'a') + "\xE2\x80\xA6"},
      {std::string(80, 'b'), 80, std::string(80, 'b')},
      // Counted in characters, not bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      // U+3000 ideographic space and U+00A0 are white space and get trimmed.
      {"\xE3\x80\x80 x\xC2\xA0", 80, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_truncated(c.input, c.limit), c.expected) << c.input;
}

TEST(Text, TrimmingAndByteOrderMarks) {
  EXPECT_EQ(trim_ws("\t\n x \r\n"), "x");
  // A byte-order mark is not white space.
  EXPECT_EQ(trim_ws("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(trim_line_text("\xEF\xBB\xBF\xEF\xBB\xBF  {\"a\":1}  \r"), "{\"a\":1}");
  EXPECT_EQ(trim_line_text(" \t "), "");
  // Invalid bytes are kept, not eaten.
  EXPECT_EQ(trim_ws(" \xFF "), "\xFF");

  EXPECT_EQ(trimmed_non_empty(std::string(" \u3000 ")), std::nullopt);
  EXPECT_EQ(trimmed_non_empty(std::string(" a b ")), "a b");
  EXPECT_EQ(trimmed_non_empty(std::optional<std::string>()), std::nullopt);
  const std::string* none = nullptr;
  EXPECT_EQ(trimmed_non_empty(none), std::nullopt);
}

TEST(Text, WholeDecimalNumbers) {
  EXPECT_EQ(parse_decimal<uint32_t>("42"), 42u);
  EXPECT_EQ(parse_decimal<int64_t>("-1"), -1);
  for (std::string_view bad : {"", " 42", "42x", "-1", "4 2"}) EXPECT_FALSE(parse_decimal<uint32_t>(bad)) << bad;
  EXPECT_FALSE(parse_decimal<uint8_t>("256"));
}

TEST(Text, Utf8AndCase) {
  EXPECT_TRUE(is_valid_utf8("J\xC3\xB6rg"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_lower("\xC3\x84PFEL WezTerm"), "\xC3\xA4pfel wezterm");
  EXPECT_EQ(ascii_lower("\xC3\x84X"), "\xC3\x84x");
  EXPECT_EQ(char_count("a\xE2\x80\xA6"), 2u);
}

TEST(Text, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a 4-byte character stays
      {"\xE1\x80", r},                          // a cut sequence is one subpart
      {"\xE1\x80x", r + "x"},
      {"\xE0\x80\x80", r + r + r},                // overlong: the lead alone is the subpart
      {"\xED\xA0\x80", r + r + r},                // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xC0\xAF", r + r},                        // never-valid lead bytes
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(Text, TerminalTextLosesEveryControlCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string title;  // terminal_title_text
    std::string lines;  // terminal_safe_text keeping line breaks
  } cases[] = {
      {"[mk-\x07\x1b" "c]", "[mk-c]", "[mk-c]"},                     // BEL ends a title; ESC c resets the terminal
      {"a\tb\r\nc\x7f", "abc", "a\tb\r\nc"},
      {"x\xC2\x9B" "2J\xC2\x9Dy\xC2\x80\xC2\x9F", "x2Jy", "x2Jy"},  // CSI, OSC and the C1 range as UTF-8
      {"x\x9B" "2J\x9D", "x" + r + "2J" + r, "x" + r + "2J" + r},       // lone C1 bytes are not UTF-8
      {"\xC2\xA0J\xC3\xB6rg \xC2", "\xC2\xA0J\xC3\xB6rg " + r, "\xC2\xA0J\xC3\xB6rg " + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_title_text(c.input), c.title) << ::testing::PrintToString(c.input);
    EXPECT_EQ(terminal_safe_text(c.input, true), c.lines) << ::testing::PrintToString(c.input);
  }
}

TEST(Text, WhiteSpaceIsTheUnicodePropertyExactly) {
  // Trimmed: every White_Space code point, ASCII and beyond.
  for (const char* ws : {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                         "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                         "\xE2\x81\x9F", "\xE3\x80\x80"})
    EXPECT_EQ(trim_ws(std::string(ws) + "x" + ws), "x") << ::testing::PrintToString(ws);
  // Kept: look-alikes without the property (zero width space, Mongolian vowel separator,
  // word joiner, byte-order mark, a control byte).
  for (const char* other : {"\xE2\x80\x8B", "\xE1\xA0\x8E", "\xE2\x81\xA0", "\xEF\xBB\xBF", "\x1F"})
    EXPECT_EQ(trim_ws(std::string(other) + "x" + other), std::string(other) + "x" + other)
        << ::testing::PrintToString(other);
}

TEST(Ids, FormatsAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_request_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    EXPECT_TRUE(seen.insert(id).second);
    const std::string nonce = new_nonce();
    ASSERT_EQ(nonce.size(), 16u);
    EXPECT_EQ(nonce[12], '4');
  }
  EXPECT_EQ(new_uuid_v4_hyphenated().size(), 36u);
}

TEST(Ids, FakeRandomIsRepeatable) {
  FakeRandom a(7), b(7);
  std::string first, second;
  {
    ScopedRandom scope(a);
    first = new_request_id();
  }
  {
    ScopedRandom scope(b);
    second = new_request_id();
  }
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace mewlark
