#pragma once
// Work handed to the GTK main loop from any thread: the one way the host's pieces queue work for
// the UI thread.

#include <cstdint>
#include <functional>

namespace mewlark::host::main_loop {

// Runs `work` on the main loop at its next turn, always queued.
void post(std::function<void()> work);
// Runs `work` on the main loop after `delay_ms`; the timer's id.
uint64_t after(unsigned delay_ms, std::function<void()> work);

}  // namespace mewlark::host::main_loop
