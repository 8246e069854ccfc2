#include "mewlark/host/crash_restart.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace mewlark::host {
namespace {

using namespace std::chrono_literals;
using Policy = CrashRestartPolicy;

// A crash soon after the start counts in a row and makes the next start wait longer (at most two
// seconds); one after a run that lasted starts the count over; past the most in a row the crash is
// let through.
TEST(CrashRestartPolicy, CountsCrashesAtStartInARowWaitsLongerAndGivesUpOnlyOnALoop) {
  struct Case {
    unsigned in_a_row;
    std::chrono::milliseconds ran_for;
    unsigned next;
  };
  for (const Case& c : {Case{0, 1s, 1}, Case{0, 1h, 1}, Case{4, 3s, 5}, Case{4, Policy::kQuick, 1},
                        Case{Policy::kMostInARow - 1, 1s, Policy::kMostInARow}, Case{Policy::kMostInARow, 1s, 0},
                        Case{Policy::kMostInARow, Policy::kQuick, 1}}) {
    EXPECT_EQ(Policy::after_crash(c.in_a_row, c.ran_for), c.next) << c.in_a_row << " " << c.ran_for.count();
  }
  std::vector<long> waits;
  for (unsigned n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 30u}) waits.push_back(Policy::wait_before_start(n).count());
  EXPECT_EQ(waits, (std::vector<long>{0, 0, 250, 500, 750, 1000, 1000, 1000}));
}

// The note a crashed run leaves is read once and removed, so that nothing the application starts
// inherits it; one that does not read whole is no note.
TEST(CrashNote, IsTakenFromTheEnvironmentOnceAndOnlyWhenWhole) {
  struct Case {
    const char* value;
    std::optional<std::pair<unsigned, int>> note;
  };
  for (const Case& c : {Case{"3:11", std::pair{3u, 11}}, Case{"1:6", std::pair{1u, 6}}, Case{"", std::nullopt},
                        Case{"3", std::nullopt}, Case{"3:11x", std::nullopt}, Case{"-1:6", std::nullopt},
                        Case{"a:6", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(::setenv("MEWLARK_CRASH_RESTART", c.value, 1), 0);
    const auto note = take_crash_note();
    EXPECT_EQ(::getenv("MEWLARK_CRASH_RESTART"), nullptr);
    ASSERT_EQ(note.has_value(), c.note.has_value());
    if (note) {
      EXPECT_EQ(note->in_a_row, c.note->first);
      EXPECT_EQ(note->signal, c.note->second);
    }
  }
  EXPECT_FALSE(take_crash_note());
}

}  // namespace
}  // namespace mewlark::host
