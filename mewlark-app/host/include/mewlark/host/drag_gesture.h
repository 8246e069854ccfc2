#pragma once
// How a press on one of the page's drag regions becomes a move of its window. The host sees the
// press and the pointer's motion; the page tells it whether the press landed on a drag region
// (its own style decides, see ui/src/dragRegions.ts), which arrives a moment after the press. The
// move starts once the pointer has gone beyond the drag threshold with the button still held,
// from where the button went down, so the window keeps its place under the pointer; a click on a
// drag region stays a click, and a press already released never starts a move.

#include <cstdint>
#include <optional>

namespace mewlark::host {

class DragGesture {
 public:
  struct Point {
    double x = 0, y = 0;  // on the screen
    bool operator==(const Point&) const = default;
  };
  struct Start {
    Point from;         // where the button went down
    uint32_t time = 0;  // of the event that started it
    bool operator==(const Start&) const = default;
  };

  explicit DragGesture(int threshold) : threshold_(threshold) {}

  // The left button went down on the view.
  void pressed(Point at, uint32_t time);
  // The left button went up.
  void released() { state_ = State::Idle; }
  // The page: the press lies on a drag region. A move when the pointer is already beyond the
  // threshold.
  std::optional<Start> on_drag_region();
  // The pointer moved; a move when it is the one that takes a drag-region press beyond the
  // threshold with the button held.
  std::optional<Start> moved(Point at, bool button_held, uint32_t time);

 private:
  enum class State { Idle, Pressed, OnDragRegion };
  bool beyond_threshold() const;

  int threshold_;
  State state_ = State::Idle;
  Point press_, last_;
  uint32_t last_time_ = 0;
};

}  // namespace mewlark::host
