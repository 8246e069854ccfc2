/*
 * Answers window list, focus and close requests from an in-memory list that a test sets up. Each
 * request first passes through refusal, and one turned away there returns the route message and
 * leaves no entry in calls. Past that point activate and close log the attempt before looking the
 * window up by id and before checking their refusal switch, so a test sees the attempt even when
 * it fails.
 */
#include <algorithm>

#include "mewlark/platform/native_windows_fake.h"

namespace mewlark::platform {

namespace {

std::optional<std::string> refusal(WindowRoute desktop) {
  if (desktop != WindowRoute::Gnome && desktop != WindowRoute::None) return std::nullopt;
  return no_route_message(desktop, {});
}

}  // namespace

std::expected<std::vector<NativeWindow>, std::string> FakeNativeWindows::list() {
  if (auto refused = refusal(desktop)) return std::unexpected(*refused);
  return windows;
}

std::expected<void, std::string> FakeNativeWindows::activate(const NativeWindow& window) {
  if (auto refused = refusal(desktop)) return std::unexpected(*refused);
  calls.push_back("activate " + window.id);
  auto it = std::find_if(windows.begin(), windows.end(), [&](const NativeWindow& w) { return w.id == window.id; });
  if (it == windows.end()) return std::unexpected(std::string("the window is gone"));
  if (refuse_focus) return std::unexpected(std::string("the compositor did not give the window the focus"));
  // Focus is exclusive: the pass that sets it on the match also clears it on the others.
  for (auto& w : windows) w.focused = w.id == window.id;
  return {};
}

std::expected<void, std::string> FakeNativeWindows::close(const NativeWindow& window) {
  if (auto refused = refusal(desktop)) return std::unexpected(*refused);
  calls.push_back("close " + window.id);
  auto it = std::find_if(windows.begin(), windows.end(), [&](const NativeWindow& w) { return w.id == window.id; });
  if (it == windows.end()) return std::unexpected(std::string("the window is gone"));
  if (refuse_close) return std::unexpected(std::string("the compositor refused to close the window"));
  windows.erase(it);
  return {};
}

}  // namespace mewlark::platform
