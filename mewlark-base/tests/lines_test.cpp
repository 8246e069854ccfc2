/*
 * Checks splitting text into lines from either end, and taking just the first line. The line-end
 * mode decides which "\r" is dropped: none, one before "\n", or one at the end of any line. A
 * final "\n" closes the last line and does not open an empty one.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/lines.h"

namespace mewlark {
namespace {

// Copies each view into a string so that the results can be compared as vectors, whichever
// direction the range runs.
template <class Range>
std::vector<std::string> collect(Range range) {
  std::vector<std::string> out;
  for (std::string_view line : range) out.emplace_back(line);
  return out;
}

TEST(Lines, SplitsForwardAndBackward) {
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    LineEnds ends;
    V lines;
  } cases[] = {
      {"", LineEnds::Lf, {}},
      {"a", LineEnds::Lf, {"a"}},
      {"a\n", LineEnds::Lf, {"a"}},
      {"a\nb", LineEnds::Lf, {"a", "b"}},
      {"\n", LineEnds::Lf, {""}},
      {"a\n\n", LineEnds::Lf, {"a", ""}},
      {"\n\na\n\n b \n", LineEnds::Lf, {"", "", "a", "", " b "}},
      // Without CrLf a "\r" is text like any other.
      {"a\r\nb\r", LineEnds::Lf, {"a\r", "b\r"}},
      {"a\r\nb\r\n", LineEnds::CrLf, {"a", "b"}},
      {"a\r\r\n\r\n", LineEnds::CrLf, {"a\r", ""}},
      {"a\rb\n", LineEnds::CrLf, {"a\rb"}},
      // A last "\r" without "\n" stays with CrLf and goes with TrailingCr; one "\r" per line.
      {"a\r\nb\r", LineEnds::CrLf, {"a", "b\r"}},
      {"a\r\nb\r", LineEnds::TrailingCr, {"a", "b"}},
      {"a\r\r\nb\r\r", LineEnds::TrailingCr, {"a\r", "b\r"}},
      {"\r", LineEnds::TrailingCr, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(lines_of(c.text, c.ends)), c.lines) << c.text;
    // Walking backward must give exactly the forward lines in reverse, so each case also tests the
    // other direction, including empty lines and an unterminated end.
    V reversed(c.lines.rbegin(), c.lines.rend());
    EXPECT_EQ(collect(lines_backward(c.text, c.ends)), reversed) << c.text;
  }
}

TEST(Lines, FirstLine) {
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("one"), "one");
  // Without a mode argument only "\n" ends the line, so the "\r" stays.
  EXPECT_EQ(first_line("one\r\ntwo"), "one\r");
  EXPECT_EQ(first_line("one\r\ntwo", LineEnds::CrLf), "one");
  EXPECT_EQ(first_line("one\r", LineEnds::CrLf), "one\r");
  EXPECT_EQ(first_line("one\r", LineEnds::TrailingCr), "one");
  // A leading "\n" means an empty first line; it is not skipped to reach "second".
  EXPECT_EQ(first_line("\nsecond"), "");
}

TEST(Lines, StopsEarlyAndCopiesAsAnIterator) {
  const std::string text = "first\nsecond\nthird";
  auto it = lines_of(text).begin();
  // The copy keeps the old position while the original moves on, and the two become equal once the
  // copy has advanced as well.
  auto copy = it++;
  EXPECT_EQ(*copy, "first");
  EXPECT_EQ(*it, "second");
  EXPECT_FALSE(it == copy);
  ++copy;
  EXPECT_TRUE(it == copy);
  // Views point into the text: nothing is copied.
  EXPECT_EQ((*it).data(), text.data() + 6);
}

}  // namespace
}  // namespace mewlark
