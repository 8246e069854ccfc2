/*
 * Answers both descendant searches with one fixed error, so a caller gets a failure it can print
 * through uia_error_message rather than an empty list.
 */
#include <fmt/format.h>

#include "mewlark/platform/ui_automation_linux.h"

namespace mewlark::platform {

std::string uia_error_message(const UiaError& error) {
  // The unsigned cast prints a negative status as its bit pattern: -1 gives 0xFFFFFFFF.
  const auto status = static_cast<uint32_t>(error.status);
  if (error.detail.empty()) return fmt::format("UI Automation error 0x{:08X}", status);
  return fmt::format("{} (0x{:08X})", error.detail, status);
}

namespace {
UiaError unavailable() { return UiaError{kUiaNotImplemented, "UI Automation unavailable"}; }
}  // namespace

std::expected<std::vector<UiaFetch>, UiaError> LinuxUiAutomation::window_descendants(WindowHandle) {
  return std::unexpected(unavailable());
}

std::expected<std::vector<UiaFetch>, UiaError> LinuxUiAutomation::element_descendants(UiaElement) {
  return std::unexpected(unavailable());
}

}  // namespace mewlark::platform

namespace mewlark {
platform::UiAutomation& DefaultBackend<platform::UiAutomation>::instance() {
  static platform::LinuxUiAutomation backend;
  return backend;
}
}  // namespace mewlark
