#include "mewlark/host/page_watch.h"

#include <gtest/gtest.h>

namespace mewlark::host {
namespace {

using namespace std::chrono_literals;
using Action = PageWatch::Action;

// Turns the watch every `step` until `until` has passed (the page answering each beat at once
// when `answering`); the first Silent seen, with the time it came at, or nullopt.
struct Watched {
  PageWatch watch;
  PageWatch::Clock::time_point now{};
  int beats = 0;
  // What the page's process waited for a processor in each turn.
  std::chrono::milliseconds waited{0};

  Watched() { watch.turn(now); }  // the host's first turn: its time counts from here

  std::optional<std::chrono::milliseconds> turn_for(std::chrono::milliseconds until, bool answering,
                                                    std::chrono::milliseconds step = PageWatch::kTurnEvery) {
    for (auto elapsed = 0ms; elapsed < until; elapsed += step) {
      now += step;
      switch (watch.turn(now, waited)) {
        case Action::Beat:
          ++beats;
          if (answering) watch.answered(watch.beat());
          break;
        case Action::Silent:
          return elapsed + step;
        case Action::None:
          break;
      }
    }
    return std::nullopt;
  }
};

// A loaded page is asked every kBeatEvery; while it answers it is never silent, and once it stops
// it is silent kSilentLimit after the first beat it left unanswered, once, with how long it had not
// answered.
TEST(PageWatch, ALoadedPageThatStopsAnsweringIsSilentAfterTheLimit) {
  Watched run;
  run.watch.loaded();
  EXPECT_EQ(run.turn_for(60s, true), std::nullopt);
  EXPECT_EQ(run.beats, 60s / PageWatch::kBeatEvery);
  const auto silent = run.turn_for(60s, false);
  ASSERT_TRUE(silent);
  // The first unanswered beat went out within a beat's interval; the limit counts from it.
  EXPECT_GE(*silent, PageWatch::kSilentLimit);
  EXPECT_LE(*silent, PageWatch::kSilentLimit + PageWatch::kBeatEvery);
  EXPECT_GE(run.watch.silent_for(), PageWatch::kSilentLimit);
  EXPECT_EQ(run.turn_for(60s, false), std::nullopt) << "silent once, then gone until it loads again";
}

// What counts as an answer and what counts as the host's time.
TEST(PageWatch, OnlyTheHostsOwnRunningTimeCountsAndAnyLaterAnswerClearsTheEarlierBeats) {
  {
    // The host's loop stopped for a minute (the host stopped or starved): its late turns add
    // little, and the answer read right after them still comes in time.
    Watched run;
    run.watch.loaded();
    run.turn_for(PageWatch::kBeatEvery, false);
    ASSERT_EQ(run.beats, 1);
    for (int i = 0; i < 3; ++i) {
      run.now += 60s;
      EXPECT_NE(run.watch.turn(run.now), Action::Silent) << "late turn " << i;
    }
    run.watch.answered(run.watch.beat());
    EXPECT_EQ(run.turn_for(30s, true), std::nullopt);
  }
  {
    // A loaded machine: the page's process waited for a processor most of each turn. Twenty
    // seconds of such silence are four of the page's own, not enough; once it waits for nothing
    // (stopped) it is silent within the limit, the starved time not counted against it either.
    Watched run;
    run.watch.loaded();
    run.waited = PageWatch::kTurnEvery * 4 / 5;
    EXPECT_EQ(run.turn_for(20s, false), std::nullopt);
    run.waited = 0ms;
    const auto silent = run.turn_for(30s, false);
    ASSERT_TRUE(silent);
    EXPECT_LE(*silent, PageWatch::kSilentLimit);
    EXPECT_GE(run.watch.silent_for(), PageWatch::kSilentLimit);
  }
  {
    // A slow page answering each beat a little late, and only its latest: never silent.
    Watched run;
    run.watch.loaded();
    for (int i = 0; i < 20; ++i) {
      run.turn_for(PageWatch::kSilentLimit - 1s, false);
      run.watch.answered(run.watch.beat());
    }
    EXPECT_EQ(run.turn_for(4s, true), std::nullopt);
  }
  {
    // An answer to an old beat while later ones wait: the later ones still count.
    Watched run;
    run.watch.loaded();
    run.turn_for(PageWatch::kBeatEvery, false);
    const uint64_t first = run.watch.beat();
    run.turn_for(PageWatch::kBeatEvery, false);
    run.watch.answered(first);
    const auto silent = run.turn_for(10s, false);
    // Silent the limit after the second beat went out (as this run began), not after a later one.
    EXPECT_EQ(silent, std::optional(PageWatch::kSilentLimit));
  }
}

// A loading page is not asked for beats; a load that does not finish in kLoadLimit is silence.
// A page that is gone is neither asked nor judged until it loads again.
TEST(PageWatch, LoadsHaveTheirOwnLimitAndAGonePageIsNotJudged) {
  Watched run;
  EXPECT_EQ(run.turn_for(120s, false), std::nullopt) << "gone from the start: nothing expected";
  EXPECT_EQ(run.beats, 0);
  run.watch.loading();
  const auto silent = run.turn_for(120s, false);
  ASSERT_TRUE(silent);
  EXPECT_EQ(run.beats, 0);
  EXPECT_EQ(*silent, PageWatch::kLoadLimit);
  EXPECT_EQ(run.watch.silent_for(), PageWatch::kLoadLimit);

  run.watch.loading();
  run.turn_for(PageWatch::kLoadLimit - 1s, false);
  run.watch.loaded();
  EXPECT_EQ(run.turn_for(60s, true), std::nullopt) << "loaded in time";
  run.watch.gone();
  EXPECT_EQ(run.turn_for(60s, false), std::nullopt);
  // Answers that come after the page went are not for the next one.
  run.watch.answered(run.watch.beat());
  run.watch.loaded();
  EXPECT_TRUE(run.turn_for(60s, false));
}

}  // namespace
}  // namespace mewlark::host
