/*
 * Answers UI Automation requests where no element tree exists: searches fail with an error,
 * property reads come back empty and actions report false, so callers follow their usual not-found
 * path.
 */
#pragma once
// UI Automation on Linux, which has none.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/ui_automation.h"

namespace mewlark::platform {

class LinuxUiAutomation final : public UiAutomation {
 public:
  std::expected<std::vector<UiaFetch>, UiaError> window_descendants(WindowHandle window) override;
  std::expected<std::vector<UiaFetch>, UiaError> element_descendants(UiaElement element) override;
  // No search here yields an element, so the reads ignore their argument; nullopt is what a failed
  // read gives.
  std::optional<int> control_type(UiaElement) override { return std::nullopt; }
  std::optional<std::string> name(UiaElement) override { return std::nullopt; }
  std::optional<std::string> automation_id(UiaElement) override { return std::nullopt; }
  std::optional<std::string> class_name(UiaElement) override { return std::nullopt; }
  std::optional<WindowHandle> native_window_handle(UiaElement) override { return std::nullopt; }
  std::optional<bool> is_selected(UiaElement) override { return std::nullopt; }
  // False tells the caller that nothing was selected or invoked.
  bool select(UiaElement) override { return false; }
  bool invoke(UiaElement) override { return false; }
};

}  // namespace mewlark::platform
