#pragma once
// The terminal routes' waits as tests give them (RouteServices::timings). The product's waits are
// sized for real terminals, editors and window managers; the fakes and stand-ins of a test answer
// at once or not at all, so a test shortens the waits it would otherwise sit through.

#include <chrono>

#include "mewlark/terminal/route_timings.h"

namespace mewlark::testing {

// A stand-in bridge extension answers within milliseconds: its result is looked for every 10 ms,
// 12 times, 1 ms after the editor's window was raised.
inline constexpr terminal::BridgeTimings kQuickBridge{10, 12, 1};

// Processes under the fake signals end at once or never: 50 ms for each step of ending a tab, an
// agent or a window.
inline constexpr terminal::TabEndTimings kQuickTabEnd{std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                                      std::chrono::milliseconds(50)};

}  // namespace mewlark::testing
