#pragma once
// Whether a page still answers. A web process that is stopped, or whose script thread is stuck,
// never ends on its own: it only goes silent, and WebKit's own responsiveness signal may never
// say so. So the host asks each loaded page for a beat every kBeatEvery (the page's side is the
// host's bridge script, answered on the page's script thread), and a page that has not answered
// a beat for kSilentLimit counts as down exactly as a dead one. A beat costs both processes a
// round trip (about a millisecond of CPU each): every two seconds keeps an idle bar idle. A page that is loading is not asked (its
// script thread may be busy starting the page), but a load that never finishes is silence too.
//
// Time is the host's own: a turn of the host's main loop that comes late (the host itself was
// stopped or starved) adds at most kLongestTurn, so a page is never judged silent for time in
// which the host could not have read its answer. Nor for time in which the page could not have
// run: what its web process waited, ready, for a processor (a loaded machine) is taken off. A
// stopped process waits for no processor, and a stuck script thread runs: both still go silent.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace mewlark::host {

class PageWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kBeatEvery{2000};
  static constexpr Ms kSilentLimit{5000};
  static constexpr Ms kLoadLimit{20000};
  // How often the host turns the watch, and the most one turn may add to the host's time.
  static constexpr Ms kTurnEvery{500};
  static constexpr Ms kLongestTurn{1000};

  enum class Action { None, Beat, Silent };

  // A load has started (or is about to): it has kLoadLimit to finish.
  void loading() {
    state_ = State::Loading;
    since_ = ran_;
    asked_.clear();
  }
  // The page has loaded: it is asked for beats from now on.
  void loaded() {
    state_ = State::Up;
    since_ = ran_;
    last_beat_ = ran_;
    answered_at_ = ran_;
    asked_.clear();
  }
  // The page is gone (its web process ended): nothing is expected of it until it loads again.
  void gone() {
    state_ = State::Gone;
    asked_.clear();
  }
  // The page answered beat `number` (and so every beat sent before it).
  void answered(uint64_t number) {
    if (state_ != State::Up) return;
    bool any = false;
    while (!asked_.empty() && asked_.front().number <= number) {
      asked_.pop_front();
      any = true;
    }
    if (any) answered_at_ = ran_;
  }

  // Whether the page is expected to answer or to finish loading now: only then does what its
  // process waited for a processor matter.
  bool expecting() const { return state_ == State::Loading || (state_ == State::Up && !asked_.empty()); }

  // A turn of the host's loop at `now`, the page's process having waited `page_waited` for a
  // processor since the turn before. Beat: ask the page for beat number beat(). Silent: the page
  // has not answered (or not loaded) in time; the watch is gone() from here on.
  Action turn(Clock::time_point now, Ms page_waited = Ms{0}) {
    if (last_turn_) {
      const Ms passed = std::min(std::chrono::duration_cast<Ms>(now - *last_turn_), kLongestTurn);
      ran_ += passed - std::clamp(page_waited, Ms{0}, passed);
    }
    last_turn_ = now;
    switch (state_) {
      case State::Gone:
        return Action::None;
      case State::Loading:
        if (ran_ - since_ < kLoadLimit) return Action::None;
        silent_for_ = ran_ - since_;
        gone();
        return Action::Silent;
      case State::Up:
        break;
    }
    if (!asked_.empty() && ran_ - asked_.front().at >= kSilentLimit) {
      silent_for_ = ran_ - answered_at_;
      gone();
      return Action::Silent;
    }
    if (ran_ - last_beat_ < kBeatEvery) return Action::None;
    last_beat_ = ran_;
    asked_.push_back({++beats_, ran_});
    return Action::Beat;
  }

  // The number of the beat to ask for after turn() said Beat.
  uint64_t beat() const { return beats_; }
  // After turn() said Silent: for how long the page had not answered (or had been loading), in
  // the host's time.
  Ms silent_for() const { return silent_for_; }

 private:
  enum class State { Gone, Loading, Up };
  struct Asked {
    uint64_t number;
    Ms at;
  };

  State state_ = State::Gone;
  std::optional<Clock::time_point> last_turn_;
  Ms ran_{0};  // the host's time: how long its loop has run, turns that came late counted short
  Ms since_{0};
  Ms last_beat_{0};
  Ms answered_at_{0};
  Ms silent_for_{0};
  uint64_t beats_ = 0;
  std::deque<Asked> asked_;  // beats not answered yet, oldest first
};

}  // namespace mewlark::host
