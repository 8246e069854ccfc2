#pragma once
// Change notices for folders: the Linux backend uses inotify; the fake hands out scripted notices.
// A watch reports changes of the entries of the folders added to it (not of their sub-folders),
// without waiting; a caller that keeps its own picture of a tree uses it to look again only at
// what changed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/base/backend.h"

namespace mewlark::platform {

enum class FolderChange {
  Entry,      // a non-folder entry was created, written, touched, renamed or removed
  SubFolder,  // a folder entry was created, renamed or removed
  Gone,       // the watched folder itself was removed or renamed
  Overflow,   // notices were lost: the caller must look at everything again
};

struct FolderEvent {
  FolderChange change = FolderChange::Entry;
  int watch = -1;    // id returned by `add` (-1 for Overflow)
  std::string name;  // entry name inside the watched folder (Entry, SubFolder)
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Starts watching one folder; its id, or nullopt when it cannot be watched (gone, no access,
  // the system's watch limit reached).
  virtual std::optional<int> add(const std::filesystem::path& folder) = 0;
  // Every notice queued since the last call, in order; never waits.
  virtual std::vector<FolderEvent> drain() = 0;
};

class FolderWatching {
 public:
  virtual ~FolderWatching() = default;
  // A new, empty watch; nullptr when the system offers none.
  virtual std::unique_ptr<FolderWatch> open() = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::FolderWatching> {
  static platform::FolderWatching& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline FolderWatching& folder_watching() { return Backend<FolderWatching>::get(); }
using ScopedFolderWatching = ScopedBackend<FolderWatching>;
}  // namespace mewlark::platform
