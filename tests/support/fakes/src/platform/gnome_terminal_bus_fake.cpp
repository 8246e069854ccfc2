/*
 * Answers for scripted GNOME Terminal servers that live in the bus object. connect() checks the
 * service and its owner, then hands out a server object holding just the service name and a
 * reference to the bus, so the bus must outlive it. Each later call looks the service up again
 * through reach(), so a test can change tabs, drop a service or set `broken` between calls and the
 * next call sees it.
 */
#include <fmt/format.h>

#include "mewlark/platform/gnome_terminal_bus_fake.h"

namespace mewlark::platform {

namespace {

class FakeGnomeTerminalServer final : public GnomeTerminalServer {
 public:
  FakeGnomeTerminalServer(FakeGnomeTerminalBus& bus, std::string service) : bus_(bus), service_(std::move(service)) {}

  std::expected<bool, std::string> has_screen(std::string_view screen_path) override {
    auto server = reach("hasScreen", fmt::format(" {}", screen_path));
    if (!server) return std::unexpected(server.error());
    for (const auto& window : (*server)->windows)
      for (const auto& tab : window.tabs)
        if (tab.screen == screen_path) return true;
    return false;
  }

  std::expected<std::vector<GnomeTerminalWindow>, std::string> windows() override {
    auto server = reach("windows", "");
    if (!server) return std::unexpected(server.error());
    std::vector<GnomeTerminalWindow> out;
    for (const auto& window : (*server)->windows) {
      GnomeTerminalWindow listed;
      for (size_t i = 0; i < window.tabs.size(); ++i) {
        const auto& tab = window.tabs[i];
        listed.tabs.push_back({tab.title ? tab.title() : tab.fixed_title, i == window.shown});
      }
      // Must come before the clear below: a lone tab titled "vim" gives a window titled "vim"
      // whose tab title is empty. If `shown` is past the last tab, the window title stays empty.
      if (window.shown < listed.tabs.size()) listed.title = listed.tabs[window.shown].title;
      // A window of one tab hides its tab bar, and its tab's title with it.
      if (listed.tabs.size() == 1) listed.tabs.front().title.clear();
      out.push_back(std::move(listed));
    }
    return out;
  }

  std::expected<void, std::string> show_tab(size_t window, size_t tab) override {
    auto server = reach("showTab", fmt::format(" {} {}", window, tab));
    if (!server) return std::unexpected(server.error());
    auto& windows = (*server)->windows;
    // The indexes may come from an earlier windows() answer. The window is checked first, so its
    // tab list is read only when it exists.
    if (window >= windows.size() || tab >= windows[window].tabs.size())
      return std::unexpected(std::string("the window's tab list changed"));
    if (!windows[window].ignores_show) windows[window].shown = tab;
    // Runs even when `ignores_show` kept the old tab in front.
    if (bus_.on_show) bus_.on_show(service_, window, tab);
    return {};
  }

 private:
  // Logs the call before any check, so failed calls are listed too. `args` brings its own leading
  // space: "showTab" with " 0 1" is logged as "s showTab 0 1".
  std::expected<FakeGnomeTerminalBus::Server*, std::string> reach(std::string_view method, std::string_view args) {
    bus_.calls.push_back(fmt::format("{} {}{}", service_, method, args));
    if (bus_.broken) return std::unexpected(*bus_.broken);
    auto it = bus_.servers.find(service_);
    if (it == bus_.servers.end()) return std::unexpected("The name " + service_ + " is not owned");
    return &it->second;
  }

  FakeGnomeTerminalBus& bus_;
  std::string service_;
};

}  // namespace

std::expected<std::unique_ptr<GnomeTerminalServer>, GnomeTerminalBusError> FakeGnomeTerminalBus::connect(
    const std::string& service, Pid server_pid) {
  calls.push_back(fmt::format("{} connect {}", service, server_pid));
  if (broken) return std::unexpected(GnomeTerminalBusError{*broken, true});
  auto it = servers.find(service);
  if (it == servers.end())
    return std::unexpected(GnomeTerminalBusError{"nobody owns " + service + " on the session bus", true});
  if (it->second.other_user) return std::unexpected(GnomeTerminalBusError{service + " belongs to another user"});
  if (it->second.owner != server_pid)
    return std::unexpected(GnomeTerminalBusError{
        fmt::format("{} belongs to process {}, not to GNOME Terminal {}", service, it->second.owner, server_pid)});
  if (it->second.no_accessibility)
    return std::unexpected(GnomeTerminalBusError{"GNOME Terminal offers no accessibility tree", true});
  return std::make_unique<FakeGnomeTerminalServer>(*this, service);
}

}  // namespace mewlark::platform
