/*
 * Keeps the current state of each event and remembers which version every visible window holds, so
 * that take() yields just what is missing. A state comes from a StateFeed, either given by the
 * caller or a ProducedState wrapped around a producer function. Standing payloads are a separate
 * list, found by key and read by event. One mutex guards the maps and the list, and feeds are read
 * outside it.
 */
#include "mewlark/app/state_channels.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace mewlark {

namespace {

// A state that is only ever sent whole: every new producer is a new version.
class ProducedState final : public StateFeed {
 public:
  void replace(std::function<std::string()> produce) {
    std::lock_guard lock(mutex_);
    produce_ = std::move(produce);
    ++version_;
  }
  uint64_t refresh() override {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // Builds lazily, once per version: a producer replaced before anyone asks is never run. It runs
  // under this state's lock, so it must not call back into the same state.
  std::string payload_since(std::optional<uint64_t> since) override {
    std::lock_guard lock(mutex_);
    if (since == version_) return {};
    if (built_version_ != version_) {
      built_ = produce_ ? produce_() : std::string();
      built_version_ = version_;
    }
    return built_;
  }

 private:
  std::mutex mutex_;
  std::function<std::string()> produce_;
  uint64_t version_ = 0;
  uint64_t built_version_ = 0;
  std::string built_;
};

}  // namespace

void StateChannels::set_feed(std::string_view event, std::shared_ptr<StateFeed> feed) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(event);
  if (it == channels_.end()) it = channels_.emplace(std::string(event), Channel{}).first;
  // Setting the same feed again keeps its generation, so windows are not sent what they already
  // hold.
  if (it->second.feed == feed) return;
  // Versions of different feeds cannot be compared. The new generation voids the old records: a
  // window at version 3 of the old feed is still sent version 3 of the new one.
  it->second = Channel{std::move(feed), ++next_generation_};
}

void StateChannels::set_state(std::string_view event, std::function<std::string()> produce) {
  std::shared_ptr<ProducedState> state;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(event);
    // Null when the channel holds another kind of feed, which is then replaced under a new
    // generation.
    if (it != channels_.end()) state = std::dynamic_pointer_cast<ProducedState>(it->second.feed);
    if (!state) {
      state = std::make_shared<ProducedState>();
      channels_.insert_or_assign(std::string(event), Channel{state, ++next_generation_});
    }
  }
  // Done outside the channel lock, because it may wait for a producer that is still running.
  state->replace(std::move(produce));
}

void StateChannels::forget(std::string_view window, std::string_view event) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(window); it != held_.end()) {
    if (auto held = it->second.find(event); held != it->second.end()) it->second.erase(held);
  }
}

std::vector<StateChannels::Delivery> StateChannels::take(const std::vector<Window>& windows) {
  std::vector<std::pair<std::string, Channel>> channels;
  {
    std::lock_guard lock(mutex_);
    // Windows that are gone or hidden lose their records, so one that is shown again gets the
    // states whole.
    std::erase_if(held_, [&](const auto& entry) {
      return std::none_of(windows.begin(), windows.end(),
                          [&](const Window& w) { return w.label == entry.first && w.visible; });
    });
    // The copies share ownership, so a feed replaced meanwhile stays alive until this pass is
    // done.
    for (const auto& [event, channel] : channels_) channels.emplace_back(event, channel);
  }
  std::vector<Delivery> out;
  for (const auto& [event, channel] : channels) {
    // The feed is read without the lock: it takes the state's own locks.
    const uint64_t version = channel.feed->refresh();
    // Windows holding the same version share one payload. With the feed at 6, A and B at 4 and C
    // new, two are built: one since 4 for A and B, one whole for C.
    std::map<std::optional<uint64_t>, std::optional<size_t>> by_since;  // -> index in `out`, none: nothing to send
    for (const Window& window : windows) {
      if (!window.visible) continue;
      std::optional<uint64_t> since;
      {
        std::lock_guard lock(mutex_);
        auto& held = held_[window.label];
        if (auto it = held.find(event); it != held.end() && it->second.generation == channel.generation)
          since = it->second.version;
        // Recorded even if the payload turns out empty. A change made after refresh() has a higher
        // version, so the next pass still picks it up.
        held[event] = Held{channel.generation, version};
      }
      if (since == version) continue;
      auto [slot, fresh] = by_since.try_emplace(since);
      if (fresh) {
        std::string payload = channel.feed->payload_since(since);
        if (!payload.empty()) {
          slot->second = out.size();
          out.push_back(Delivery{event, std::move(payload), {}});
        }
      }
      if (slot->second) out[*slot->second].windows.push_back(window.label);
    }
  }
  return out;
}

void StateChannels::stand(std::string_view event, std::string_view key, std::string payload) {
  std::lock_guard lock(mutex_);
  // A key stands once across all events. Replacing it keeps its place in the order and may move it
  // to another event.
  for (Standing& item : standing_) {
    if (item.key == key) {
      item.event = std::string(event);
      item.payload = std::move(payload);
      return;
    }
  }
  standing_.push_back(Standing{std::string(event), std::string(key), std::move(payload)});
}

// Affects windows that listen later; nothing is sent to those that already got the payload.
void StateChannels::withdraw(std::string_view key) {
  std::lock_guard lock(mutex_);
  std::erase_if(standing_, [&](const Standing& item) { return item.key == key; });
}

std::vector<std::string> StateChannels::standing(std::string_view event) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Standing& item : standing_)
    if (item.event == event) out.push_back(item.payload);
  return out;
}

}  // namespace mewlark
