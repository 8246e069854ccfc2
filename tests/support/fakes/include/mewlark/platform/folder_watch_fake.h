#pragma once
// Folder watches for tests: scripted notices.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "mewlark/platform/folder_watch.h"

namespace mewlark::platform {

// Scripted watches: `available` decides whether `open` gives one; notices pushed with `post` are
// handed to the watch opened last. Every folder added is recorded.
class FakeFolderWatching final : public FolderWatching {
 public:
  std::unique_ptr<FolderWatch> open() override;
  void post(FolderEvent event) { pending_.push_back(std::move(event)); }

  bool available = true;
  size_t opened = 0;
  std::vector<std::filesystem::path> added;

 private:
  friend class FakeFolderWatch;
  std::vector<FolderEvent> pending_;
  uint64_t generation_ = 0;
};

}  // namespace mewlark::platform
