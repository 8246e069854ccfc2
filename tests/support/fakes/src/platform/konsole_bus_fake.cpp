/*
 * Answers for scripted Konsole processes whose windows and sessions live in the bus object.
 * connect() checks the service and its owner, then hands out an instance that keeps just the
 * service name and a reference to the bus, which must outlive it. Calls on the instance pass
 * through reach(), which logs them, applies `broken` and looks the service up afresh, so changes
 * to the script show at once. Typing "exit" and a newline can end a session, which also changes
 * the window lists.
 */
#include <fmt/format.h>

#include "mewlark/platform/konsole_bus_fake.h"

namespace mewlark::platform {

namespace {

class FakeKonsoleInstance final : public KonsoleInstance {
 public:
  FakeKonsoleInstance(FakeKonsoleBus& bus, std::string service) : bus_(bus), service_(std::move(service)) {}

  std::expected<std::vector<int>, std::string> windows() override {
    auto konsole = reach("windows", "");
    if (!konsole) return std::unexpected(konsole.error());
    std::vector<int> out;
    for (const auto& [id, window] : (*konsole)->windows) out.push_back(id);
    return out;
  }
  std::expected<std::vector<int>, std::string> session_list(int window) override {
    auto w = window_of("sessionList", window);
    if (!w) return std::unexpected(w.error());
    return (*w)->sessions;
  }
  std::expected<int, std::string> current_session(int window) override {
    auto w = window_of("currentSession", window);
    if (!w) return std::unexpected(w.error());
    return (*w)->current;
  }
  std::expected<void, std::string> set_current_session(int window, int session) override {
    auto w = window_of("setCurrentSession", window, fmt::format(" {}", session));
    if (!w) return std::unexpected(w.error());
    // Success is reported although the tab in front stays the same, so a caller notices only by
    // reading currentSession back.
    if ((*w)->ignores_set_current) return {};
    // A session that this window does not hold leaves `current` alone, and the call still
    // succeeds.
    for (int id : (*w)->sessions)
      if (id == session) (*w)->current = session;
    return {};
  }
  std::expected<Pid, std::string> process_id(int session) override {
    auto s = session_of("processId", session);
    if (!s) return std::unexpected(s.error());
    return (*s)->process;
  }
  std::expected<void, std::string> send_text(int session, std::string_view text) override {
    auto s = session_of("sendText", session, " " + std::string(text));
    if (!s) return std::unexpected(s.error());
    (*s)->typed += text;
    // The shell reads the line only while it is in front (`foreground` 0) and still running
    // (`process` not 0). Only the end of this one text counts: "exit\n" sent in two pieces, "ex"
    // and "it\n", does not end the tab.
    if ((*s)->exits_on_exit && (*s)->foreground == 0 && (*s)->process != 0 && text.ends_with("exit\n")) {
      // This erases the session that `s` points to, so `s` must not be used after it.
      end(session);
      // Called after the removal, so the callback finds the lists as they are without the tab.
      if (bus_.on_shell_exit) bus_.on_shell_exit(service_, session);
    }
    return {};
  }
  std::expected<std::string, std::string> title(int session) override {
    auto s = session_of("title", session);
    if (!s) return std::unexpected(s.error());
    return (*s)->title;
  }
  std::expected<void, std::string> set_title(int session, std::string_view title) override {
    auto s = session_of("setTitle", session, " " + std::string(title));
    if (!s) return std::unexpected(s.error());
    (*s)->title = title;
    return {};
  }
  std::expected<std::vector<KonsoleMainWindow>, std::string> main_windows() override {
    auto konsole = reach("mainWindows", "");
    if (!konsole) return std::unexpected(konsole.error());
    std::vector<KonsoleMainWindow> out;
    for (const auto& [id, window] : (*konsole)->windows) {
      KonsoleMainWindow main;
      main.object = window.main_window.empty() ? fmt::format("MainWindow_{}", id) : window.main_window;
      // The title is that of the window's current tab; when `current` names no session, it stays
      // empty.
      if (auto it = (*konsole)->sessions.find(window.current); it != (*konsole)->sessions.end())
        main.title = it->second.title;
      main.x11_window = window.x11_window;
      out.push_back(std::move(main));
    }
    return out;
  }

 private:
  // The pointer leads into the bus's own map, so changes made through it are changes to the
  // script.
  std::expected<FakeKonsoleBus::Instance*, std::string> reach(std::string_view method, std::string_view args) {
    bus_.calls.push_back(fmt::format("{} {}{}", service_, method, args));
    if (bus_.broken) return std::unexpected(*bus_.broken);
    auto it = bus_.instances.find(service_);
    if (it == bus_.instances.end()) return std::unexpected("The name " + service_ + " was not provided by any .service files");
    return &it->second;
  }
  // `more` holds the arguments after the window id, for the log only: window 1 with " 2" is logged
  // as "s setCurrentSession 1 2". The call is logged even when the window does not exist.
  std::expected<FakeKonsoleBus::Window*, std::string> window_of(std::string_view method, int window,
                                                                std::string_view more = "") {
    auto konsole = reach(method, fmt::format(" {}{}", window, more));
    if (!konsole) return std::unexpected(konsole.error());
    auto it = (*konsole)->windows.find(window);
    if (it == (*konsole)->windows.end()) return std::unexpected(fmt::format("No such object path '/Windows/{}'", window));
    return &it->second;
  }
  // Works as window_of() does, but looks the id up among the sessions of the whole process,
  // whichever window lists them.
  std::expected<FakeKonsoleBus::Session*, std::string> session_of(std::string_view method, int session,
                                                                  std::string_view more = "") {
    auto konsole = reach(method, fmt::format(" {}{}", session, more));
    if (!konsole) return std::unexpected(konsole.error());
    auto it = (*konsole)->sessions.find(session);
    if (it == (*konsole)->sessions.end()) return std::unexpected(fmt::format("No such object path '/Sessions/{}'", session));
    return &it->second;
  }
  // The tab's shell exited normally: Konsole drops the tab, and its window when that was its last.
  void end(int session) {
    // The entry exists, because send_text() has just reached the session through it.
    auto& konsole = bus_.instances.at(service_);
    konsole.sessions.erase(session);
    // The loop steps forward only where nothing was erased, since erase() already returns the next
    // window. With window 1 holding tab 3 and window 2 holding tabs 4 and 5, ending 3 removes
    // window 1, while ending 5 keeps window 2 and, if 5 was current, makes 4 current.
    for (auto it = konsole.windows.begin(); it != konsole.windows.end();) {
      auto& tabs = it->second.sessions;
      std::erase(tabs, session);
      if (tabs.empty()) {
        it = konsole.windows.erase(it);
        continue;
      }
      if (it->second.current == session) it->second.current = tabs.front();
      ++it;
    }
  }

  FakeKonsoleBus& bus_;
  std::string service_;
};

}  // namespace

std::expected<std::unique_ptr<KonsoleInstance>, KonsoleBusError> FakeKonsoleBus::connect(const std::string& service,
                                                                                    Pid konsole_pid) {
  calls.push_back(fmt::format("{} connect {}", service, konsole_pid));
  if (broken) return std::unexpected(KonsoleBusError{*broken, true});
  auto it = instances.find(service);
  if (it == instances.end()) return std::unexpected(KonsoleBusError{"nobody owns " + service + " on the session bus", true});
  // The user is checked before the process id, so a service with both set wrong reports the other
  // user.
  if (it->second.other_user) return std::unexpected(KonsoleBusError{service + " belongs to another user"});
  if (it->second.owner != konsole_pid)
    return std::unexpected(
        KonsoleBusError{fmt::format("{} belongs to process {}, not to Konsole {}", service, it->second.owner, konsole_pid)});
  return std::make_unique<FakeKonsoleInstance>(*this, service);
}

}  // namespace mewlark::platform
