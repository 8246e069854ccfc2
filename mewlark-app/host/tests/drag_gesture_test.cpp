// A press on the page's drag region becomes a window move only once the pointer goes beyond the
// threshold with the button held, whichever comes first: the page's word or the motion.

#include "mewlark/host/drag_gesture.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mewlark::host {
namespace {

using Start = DragGesture::Start;

// One step of a gesture: press at (x, y); the page says "drag region"; motion to (x, y) with the
// button held or not; release.
struct Step {
  enum Kind { Press, Region, Move, MoveReleased, Release } kind;
  double x = 0, y = 0;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::optional<Start> expected;  // the one move started, if any
};

TEST(DragGesture, StartsAMoveOnlyForAHeldPressOnADragRegionBeyondTheThreshold) {
  const std::vector<Case> cases = {
      {"the page's word, then motion beyond the threshold",
       {{Step::Press, 100, 10}, {Step::Region}, {Step::Move, 105, 14}, {Step::Move, 115, 30}},
       Start{{100, 10}, 4}},
      {"motion beyond the threshold before the page's word: the move starts at the word",
       {{Step::Press, 100, 10}, {Step::Move, 100, 30}, {Step::Region}},
       Start{{100, 10}, 2}},
      {"a click on a drag region (no motion beyond the threshold) stays a click",
       {{Step::Press, 100, 10}, {Step::Region}, {Step::Move, 108, 18}, {Step::Release}},
       std::nullopt},
      {"the page's word after the release: a quick tap is never a move",
       {{Step::Press, 100, 10}, {Step::Release}, {Step::Region}, {Step::Move, 200, 200}},
       std::nullopt},
      {"a press the page does not call a drag region (a button) never moves the window",
       {{Step::Press, 100, 10}, {Step::Move, 150, 60}, {Step::Move, 250, 160}},
       std::nullopt},
      {"a release the view did not see (the button is up at the next motion)",
       {{Step::Press, 100, 10}, {Step::Region}, {Step::MoveReleased, 150, 60}, {Step::Move, 250, 160}},
       std::nullopt},
      {"a new press forgets the page's word for the previous one",
       {{Step::Press, 100, 10}, {Step::Region}, {Step::Release}, {Step::Press, 100, 10}, {Step::Move, 150, 60}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DragGesture gesture(8);
    std::vector<Start> started;
    uint32_t time = 0;
    for (const Step& step : c.steps) {
      ++time;
      std::optional<Start> start;
      switch (step.kind) {
        case Step::Press: gesture.pressed({step.x, step.y}, time); break;
        case Step::Region: start = gesture.on_drag_region(); break;
        case Step::Move: start = gesture.moved({step.x, step.y}, true, time); break;
        case Step::MoveReleased: start = gesture.moved({step.x, step.y}, false, time); break;
        case Step::Release: gesture.released(); break;
      }
      if (start) started.push_back(*start);
    }
    ASSERT_LE(started.size(), 1u) << "one gesture, one move at most";
    EXPECT_EQ(started.empty() ? std::nullopt : std::optional<Start>(started.front()), c.expected);
  }
}

}  // namespace
}  // namespace mewlark::host
