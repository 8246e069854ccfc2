#pragma once
// When a page whose web process ended is loaded again. It is, for as long as the application
// runs: a page that keeps ending waits longer each time (doubling up to a short cap), so that a
// page that cannot run does not spin, and a page that stayed up a while starts again from the
// shortest wait. The cap is short on purpose: once a web process stays up, the bar must be back
// within seconds however many times it ended before, and a reload every two seconds costs the
// machine little.

#include <algorithm>
#include <chrono>
#include <optional>

namespace mewlark::host {

class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{500};
  static constexpr std::chrono::milliseconds kLongestWait{2000};
  // A page up this long was not ending as it loaded: its next end waits the shortest time again.
  static constexpr std::chrono::seconds kStable{5};

  // The page's web process ended at `now`: how long to wait before loading it again.
  std::chrono::milliseconds ended(Clock::time_point now) {
    if (up_since_ && now - *up_since_ >= kStable) ends_ = 0;
    up_since_.reset();
    down_ = true;
    std::chrono::milliseconds wait = kFirstWait;
    for (unsigned i = 0; i < ends_ && wait < kLongestWait; ++i) wait *= 2;
    ++ends_;
    return std::min(wait, kLongestWait);
  }
  // The page has loaded at `now`.
  void up(Clock::time_point now) {
    up_since_ = now;
    down_ = false;
  }
  // Whether the page is down since its web process ended (not yet loaded again).
  bool down() const { return down_; }
  // How many times it ended since it last stayed up for kStable.
  unsigned ends() const { return ends_; }

 private:
  unsigned ends_ = 0;
  bool down_ = false;
  std::optional<Clock::time_point> up_since_;
};

}  // namespace mewlark::host
