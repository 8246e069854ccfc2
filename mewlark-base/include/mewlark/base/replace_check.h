#pragma once
// The moment just before an if-unchanged replacement or removal (fs.h) checks that its target
// still holds what was read: the one moment at which another program's save must be noticed.
// The system's backend lets it pass; the test bench's saves the file there, "meanwhile".

#include <filesystem>

#include "mewlark/base/backend.h"

namespace mewlark {

class ReplaceCheck {
 public:
  virtual ~ReplaceCheck() = default;
  // Called with the target's path just before each check.
  virtual void before_check(const std::filesystem::path& target) = 0;
};

template <>
struct DefaultBackend<ReplaceCheck> {
  static ReplaceCheck& instance();
};

inline ReplaceCheck& replace_check() { return Backend<ReplaceCheck>::get(); }
using ScopedReplaceCheck = ScopedBackend<ReplaceCheck>;

}  // namespace mewlark
