#pragma once
// A scripted console for tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/platform/consoles.h"

namespace mewlark::platform {

// A scripted console that records what is written to it.
class FakeConsoles final : public Consoles {
 public:
  std::optional<std::string> title;        // nullopt: no console title can be read
  bool has_console = true;                 // false: titles cannot be set, writes cannot open
  bool title_settable = true;
  // A terminal applies a title after it has read the sequence: set_console_title succeeds, and
  // the title read back stays the old one until apply_title().
  bool title_applied_later = false;
  std::optional<std::string> unapplied_title;
  void apply_title() { title = unapplied_title; }
  std::optional<WindowHandle> window;
  std::optional<size_t> output_byte_limit;  // write_output stops after this many bytes
  bool text_interface = true;               // false: write_console_text is not offered
  std::string output;                       // everything written by either write
  int set_title_calls = 0;

  std::optional<std::string> console_title() override;
  bool set_console_title(std::string_view new_title) override;
  std::optional<WindowHandle> console_window() override { return window; }
  ConsoleWrite write_output(std::string_view bytes) override;
  std::optional<ConsoleWrite> write_console_text(std::string_view text) override;
};

}  // namespace mewlark::platform
