/*
 * Tracks whether a page is there to show requests, and tells subscribers when that changes. A page
 * going down stores a future moment, now plus the grace, and no_page turns true only once that
 * moment is reached. Nothing calls the listeners at that point, so they must read gone_from and
 * time it themselves.
 */
#include "mewlark/app/dispatch/page_presence.h"

#include <vector>

namespace mewlark {

void PagePresence::page_down(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    // A repeated page_down keeps the first deadline, so it can't extend the grace.
    if (gone_from_) return;
    gone_from_ = Clock::now() + grace;
  }
  notify();
}

void PagePresence::page_up() {
  {
    std::lock_guard lock(mutex_);
    if (!gone_from_) return;
    gone_from_.reset();
  }
  notify();
}

std::optional<PagePresence::Clock::time_point> PagePresence::gone_from() const {
  std::lock_guard lock(mutex_);
  return gone_from_;
}

bool PagePresence::no_page(Clock::time_point now) const {
  auto from = gone_from();
  return from && now >= *from;
}

void PagePresence::notify() {
  // Listeners run from a copy outside the lock, so they may call back into this object; one
  // already copied can still run after its subscription ends.
  std::vector<std::shared_ptr<std::function<void()>>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)();
}

PagePresence::Subscription PagePresence::subscribe(const std::shared_ptr<PagePresence>& presence,
                                                   std::function<void()> changed) {
  std::lock_guard lock(presence->mutex_);
  const uint64_t id = presence->next_id_++;
  presence->listeners_.emplace(id, std::make_shared<std::function<void()>>(std::move(changed)));
  return Subscription(presence, id);
}

PagePresence::Subscription::~Subscription() {
  if (id_ == 0) return;
  if (auto owner = owner_.lock()) {
    std::lock_guard lock(owner->mutex_);
    owner->listeners_.erase(id_);
  }
}

}  // namespace mewlark
