#pragma once
// Where a test reads the pipe server past its interface: the bytes its connections hold, which
// no caller needs but which tell a test that a flood of unfinished lines stays bounded and is
// given back. Defined in the IPC library beside the count.

#include <cstddef>

namespace mewlark::ipc {

// Bytes that the unfinished lines of every connection in this process hold now.
size_t held_line_bytes();

}  // namespace mewlark::ipc
