#pragma once
// Shared by the end-to-end tests that run the real application under Xvfb.

#include <chrono>
#include <thread>

namespace mewlark::host::testing {

// Polls the condition every 50 ms until it holds or the limit passes; the last answer decides.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace mewlark::host::testing
