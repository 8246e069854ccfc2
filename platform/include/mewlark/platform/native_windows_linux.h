#pragma once
// The compositors' own routes to native windows, and the route that reaches nothing.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/platform/native_windows.h"

namespace mewlark::platform {

// sway (and any compositor speaking the i3 IPC protocol) over its socket: the tree for the list,
// `[con_id=N] focus` and `[con_id=N] kill`, each command's reply checked. The socket must belong
// to our own user.
class SwayWindows final : public NativeWindows {
 public:
  explicit SwayWindows(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  WindowRoute route() const override { return WindowRoute::Sway; }
  std::expected<std::vector<NativeWindow>, std::string> list() override;
  std::expected<void, std::string> activate(const NativeWindow& window) override;
  std::expected<void, std::string> close(const NativeWindow& window) override;

 private:
  std::string socket_path_;
};

// KWin through its scripting interface on the session bus: each call loads a small script
// (org.kde.KWin /Scripting loadScript, then start) that lists, activates or closes windows and
// reports back with a D-Bus call to our own connection; only KWin's report, carrying the call's
// token, is taken. Works with KWin 5.27 (clientList, activeClient) and 6 (windowList, activeWindow).
class KWinWindows final : public NativeWindows {
 public:
  explicit KWinWindows(std::string bus_address) : bus_address_(std::move(bus_address)) {}
  WindowRoute route() const override { return WindowRoute::KWin; }
  std::expected<std::vector<NativeWindow>, std::string> list() override;
  std::expected<void, std::string> activate(const NativeWindow& window) override;
  std::expected<void, std::string> close(const NativeWindow& window) override;

 private:
  std::string bus_address_;
};

// A route that reaches nothing: every call fails with the refusal text.
class NoNativeWindows final : public NativeWindows {
 public:
  NoNativeWindows(WindowRoute route, std::string message) : route_(route), message_(std::move(message)) {}
  WindowRoute route() const override { return route_; }
  std::expected<std::vector<NativeWindow>, std::string> list() override { return std::unexpected(message_); }
  std::expected<void, std::string> activate(const NativeWindow&) override { return std::unexpected(message_); }
  std::expected<void, std::string> close(const NativeWindow&) override { return std::unexpected(message_); }

 private:
  WindowRoute route_;
  std::string message_;
};

}  // namespace mewlark::platform
