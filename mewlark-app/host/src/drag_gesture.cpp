/*
 * Turns a press into at most one drag start, once the press is known to be on a drag region and
 * the pointer has passed the threshold, in either order.
 */
#include "mewlark/host/drag_gesture.h"

#include <cmath>

namespace mewlark::host {

void DragGesture::pressed(Point at, uint32_t time) {
  state_ = State::Pressed;
  press_ = last_ = at;
  last_time_ = time;
}

bool DragGesture::beyond_threshold() const {
  // Strict and per axis: with a threshold of 4, moving 4 across and 4 down is not enough, 5 across
  // is.
  return std::abs(last_.x - press_.x) > threshold_ || std::abs(last_.y - press_.y) > threshold_;
}

std::optional<DragGesture::Start> DragGesture::on_drag_region() {
  if (state_ != State::Pressed) return std::nullopt;  // released already, or told twice
  state_ = State::OnDragRegion;
  // Movement may have passed the threshold before this report; otherwise moved() makes the start
  // later.
  if (!beyond_threshold()) return std::nullopt;
  state_ = State::Idle;
  return Start{press_, last_time_};
}

std::optional<DragGesture::Start> DragGesture::moved(Point at, bool button_held, uint32_t time) {
  if (state_ == State::Idle) return std::nullopt;
  if (!button_held) {
    state_ = State::Idle;  // the release went elsewhere
    return std::nullopt;
  }
  last_ = at;
  last_time_ = time;
  // While still Pressed, the position is only kept for on_drag_region() to judge.
  if (state_ != State::OnDragRegion || !beyond_threshold()) return std::nullopt;
  state_ = State::Idle;
  return Start{press_, time};
}

}  // namespace mewlark::host
