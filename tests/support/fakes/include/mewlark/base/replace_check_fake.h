#pragma once
// A test's "meanwhile": `before` runs just before every check of an if-unchanged replacement or
// removal, for as long as the object lives (a test saves the file there as another program would).

#include <filesystem>
#include <functional>
#include <utility>

#include "mewlark/base/replace_check.h"

namespace mewlark {

class ScopedBeforeReplaceCheck final : public ReplaceCheck {
 public:
  explicit ScopedBeforeReplaceCheck(std::function<void(const std::filesystem::path&)> before)
      : before_(std::move(before)) {}
  void before_check(const std::filesystem::path& target) override { before_(target); }

 private:
  std::function<void(const std::filesystem::path&)> before_;
  ScopedReplaceCheck scope_{*this};
};

}  // namespace mewlark
