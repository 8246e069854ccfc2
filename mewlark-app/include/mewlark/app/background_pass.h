#pragma once
// One pass of a background loop (a discovery scanner, the usage tick) that must outlive whatever
// a pass meets: an exception out of the pass (an allocation that failed, a bug tripped by an odd
// file) is logged and the loop goes on with its next pass, instead of ending the loop unseen.

#include <exception>
#include <string_view>

#include "mewlark/base/log.h"

namespace mewlark {

template <class Pass>
void run_background_pass(std::string_view target, std::string_view task, Pass&& pass) noexcept {
  try {
    pass();
    return;
  } catch (const std::exception& thrown) {
    try {
      MK_WARN(target, "background pass failed", log::text("task", task), log::text("error", thrown.what()));
    } catch (...) {
      // Not even the record could be made (memory ran out): the next pass still runs.
    }
    return;
  } catch (...) {
  }
  try {
    MK_WARN(target, "background pass failed", log::text("task", task), log::text("error", "unknown exception"));
  } catch (...) {
  }
}

}  // namespace mewlark
