/*
 * Hands posted notices to the newest watch by comparing generation numbers. Notices wait in the
 * owner until that watch drains them, which empties the queue. Watches refer back to the owner, so
 * it must outlive them.
 */
#include "mewlark/platform/folder_watch_fake.h"

#include <utility>

namespace mewlark::platform {

class FakeFolderWatch final : public FolderWatch {
 public:
  FakeFolderWatch(FakeFolderWatching& owner, uint64_t generation) : owner_(owner), generation_(generation) {}

  std::optional<int> add(const std::filesystem::path& folder) override {
    owner_.added.push_back(folder);
    // The size after the push serves as the id, so the first folder gets 1.
    return static_cast<int>(owner_.added.size());
  }

  std::vector<FolderEvent> drain() override {
    if (generation_ != owner_.generation_) return {};  // a newer watch takes the notices
    return std::exchange(owner_.pending_, {});
  }

 private:
  FakeFolderWatching& owner_;
  uint64_t generation_;
};

std::unique_ptr<FolderWatch> FakeFolderWatching::open() {
  if (!available) return nullptr;
  ++opened;
  return std::make_unique<FakeFolderWatch>(*this, ++generation_);
}

}  // namespace mewlark::platform
