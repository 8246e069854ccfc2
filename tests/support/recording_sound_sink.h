#pragma once
// A sound sink that keeps the kinds of sound asked for, for the tests and the headless harness,
// which check what the page asked to play where the desktop host plays nothing.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/commands/core_commands.h"

namespace mewlark {

class RecordingSoundSink final : public SoundSink {
 public:
  void play(std::string_view kind, const std::vector<Tone>&) override {
    std::lock_guard lock(mutex_);
    kinds_.emplace_back(kind);
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> kinds_;
};

}  // namespace mewlark
