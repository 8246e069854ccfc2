#pragma once
// Console input: an option's shortcut written straight into the input of a console that a process
// of the session is attached to, where the platform has such consoles (Windows' console input
// records; Linux has none, and every attempt fails with the reason). Nothing is brought forward
// and nothing is clicked: the records go to that console alone.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mewlark/platform/console_input.h"
#include "mewlark/terminal/host.h"

namespace mewlark::terminal {

// Ctrl down, digit down, digit up, Ctrl up (digit = 0x31 + index).
std::vector<platform::ConsoleKeyRecord> question_shortcut_records(uint32_t index);

// Writes the shortcut of option `index` to the first process of `chain` whose console takes all
// four records; that pid, or the failure text naming every attempt.
std::expected<Pid, std::string> write_choice_to_console(std::span<const Pid> chain, uint32_t index);

}  // namespace mewlark::terminal
