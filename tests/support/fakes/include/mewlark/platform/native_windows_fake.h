#pragma once
// Native windows for tests: a scripted window list.

#include <expected>
#include <string>
#include <vector>

#include "mewlark/platform/native_windows.h"

namespace mewlark::platform {

// A scripted window list. Actions are appended to `calls` as "activate <id>" and "close <id>";
// activation focuses the window unless `refuse_focus` is set, closing removes it unless
// `refuse_close` is set. As GNOME or another desktop without a route (`desktop`), every call fails
// with that desktop's refusal, as the real route does.
class FakeNativeWindows final : public NativeWindows {
 public:
  explicit FakeNativeWindows(WindowRoute route = WindowRoute::Sway) : desktop(route) {}
  WindowRoute desktop;
  std::vector<NativeWindow> windows;
  std::vector<std::string> calls;
  bool refuse_focus = false;
  bool refuse_close = false;
  WindowRoute route() const override { return desktop; }
  std::expected<std::vector<NativeWindow>, std::string> list() override;
  std::expected<void, std::string> activate(const NativeWindow& window) override;
  std::expected<void, std::string> close(const NativeWindow& window) override;
};

}  // namespace mewlark::platform
