#include <gtest/gtest.h>

#include <set>

#include "mewlark/base/ids.h"
#include "mewlark/base/text.h"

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
