/*
 * Plays a console from its public fields, which a test may change between calls; without a
 * console, titles read as nullopt and both writes append nothing.
 */
#include "mewlark/platform/consoles_fake.h"

namespace mewlark::platform {

std::optional<std::string> FakeConsoles::console_title() { return has_console ? title : std::nullopt; }

bool FakeConsoles::set_console_title(std::string_view new_title) {
  ++set_title_calls;
  if (!has_console || !title_settable) return false;
  (title_applied_later ? unapplied_title : title) = std::string(new_title);
  return true;
}

ConsoleWrite FakeConsoles::write_output(std::string_view bytes) {
  if (!has_console) return {};
  // The limit holds for each call, not for the total: with a limit of 3, "hello" appends "hel" and
  // reports 3.
  size_t n = output_byte_limit ? std::min(*output_byte_limit, bytes.size()) : bytes.size();
  output.append(bytes.substr(0, n));
  return {true, true, n};
}

std::optional<ConsoleWrite> FakeConsoles::write_console_text(std::string_view text) {
  if (!text_interface) return std::nullopt;
  if (!has_console) return ConsoleWrite{};
  output.append(text);
  return ConsoleWrite{true, true, utf16_units(text)};
}

}  // namespace mewlark::platform
