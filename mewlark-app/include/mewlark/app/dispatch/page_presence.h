#pragma once
// Whether a page that can show a waiting request (the bar's) is up. A request that needs the user
// must not wait in silence while no page can show it: once the page has been gone longer than its
// grace, the round trips answer their relays "no decision" at once, as when the application is not
// running, and the agent asks in its own prompt.
//
// The desktop host reports the page going down (its web process ended, or it has not loaded yet)
// and coming back (loaded). Without a host nothing is ever reported and the page counts as up.
// Every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mewlark {

class PagePresence {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that has gone (its web process ended) may come back this soon without anyone noticing.
  static constexpr std::chrono::milliseconds kLostGrace{2000};
  // The first page of a start, which loads while the engine itself starts (slower on a busy machine).
  static constexpr std::chrono::milliseconds kStartGrace{15000};

  // The page is gone or not loaded; from `grace` on, nothing waits for it. A page already down
  // keeps its earlier limit.
  void page_down(std::chrono::milliseconds grace);
  // The page is up and shows what waits.
  void page_up();

  // None while the page is up; else the moment from which no page counts as able to show a request.
  std::optional<Clock::time_point> gone_from() const;
  // True when no page can show a request now (down and past its grace).
  bool no_page(Clock::time_point now = Clock::now()) const;

  // `changed` runs (on the reporting thread, outside the lock) after every change, until the
  // returned handle is dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<PagePresence> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Subscription(Subscription&& other) noexcept : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    std::weak_ptr<PagePresence> owner_;
    uint64_t id_ = 0;
  };
  static Subscription subscribe(const std::shared_ptr<PagePresence>& presence, std::function<void()> changed);

 private:
  void notify();

  mutable std::mutex mutex_;
  std::optional<Clock::time_point> gone_from_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> listeners_;
};

}  // namespace mewlark
