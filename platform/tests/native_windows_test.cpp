/*
 * Checks how a desktop's facts select a window route, how a session's window is picked from a
 * list, and how the sway route behaves against a scripted compositor. The first two tests run
 * tables of cases through plain function calls. The last connects SwayWindows to a socket server
 * running on its own thread, whose answers depend on flags the test changes between calls, so the
 * order of its steps matters.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/platform/native_windows_linux.h"

namespace mewlark::platform {
namespace {

TEST(WindowRouteTest, EachDesktopGetsItsRouteAndTheOthersSaySoPlainly) {
  struct Case {
    DesktopFacts facts;
    WindowRoute native;
    WindowRoute x;
    // Empty when the row checks just the two route choices; otherwise the exact refusal text
    // expected from both no_route_message and activate.
    std::string message;
  };
  const Case cases[] = {
      {{.wayland = false}, WindowRoute::X11, WindowRoute::X11, ""},
      {{.wayland = true, .swaysock = "/run/sway.sock", .desktop = "sway"}, WindowRoute::Sway, WindowRoute::Sway, ""},
      {{.wayland = true, .kwin = true, .desktop = "KDE"}, WindowRoute::KWin, WindowRoute::X11, ""},
      {{.wayland = true, .gnome = true, .desktop = "ubuntu:GNOME"},
       WindowRoute::Gnome,
       WindowRoute::X11,
       "GNOME does not let other programs raise or close this window"},
      {{.wayland = true, .desktop = "weston"},
       WindowRoute::None,
       WindowRoute::X11,
       "weston does not let other programs raise or close this window"},
      {{.wayland = true},
       WindowRoute::None,
       WindowRoute::X11,
       "This Wayland desktop does not let other programs raise or close this window"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_window_route(c.facts), c.native) << c.facts.desktop;
    EXPECT_EQ(x_window_route(c.facts), c.x) << c.facts.desktop;
    // Rows past this point expect a refusal. For weston the native route is None, and activate
    // must fail with the same text that no_route_message gives.
    if (c.message.empty()) continue;
    EXPECT_EQ(no_route_message(c.native, c.facts), c.message);
    auto route = native_windows_for(c.facts);
    EXPECT_EQ(route->route(), c.native);
    auto refused = route->activate({.id = "1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.message);
  }
}

TEST(PickSessionWindowTest, TheStampDecidesAndProcessesOnlyWhenTheyHaveOneWindow) {
  // Pid 20 owns two windows, so the process alone cannot settle between them. Window 5 has pid 0,
  // which must not match even when a case lists 0 among its pids.
  const std::vector<NativeWindow> windows = {
      {.id = "1", .pid = 10, .title = "shell"},
      {.id = "2", .pid = 20, .title = "claude [MK-ABCDEF12]"},
      {.id = "3", .pid = 20, .title = "notes"},
      {.id = "4", .pid = 30, .title = "codex"},
      {.id = "5", .pid = 0, .title = "no client"},
  };
  struct Case {
    // Order matters, nearest process first: in {77, 10, 20}, 77 owns no window, so 10 decides and
    // the two windows of 20 do not make the result ambiguous.
    std::vector<Pid> pids;
    std::string stamp;
    std::string id;  // empty: no window
    // Rows that leave this out expect the stamp to decide. Rows without a window pass {} as
    // filler, which the loop does not compare.
    WindowMatch match = WindowMatch::TitleStamp;
    std::string error = {};
  };
  const Case cases[] = {
      {{20}, "[mk-abcdef12]", "2"},  // the stamp, letter case aside
      // A stamp on another process's window is no evidence.
      {{10}, "[mk-abcdef12]", "1", WindowMatch::OnlyWindowOfChain},
      {{99}, "[mk-abcdef12]", "", {}, "no window of the session's processes and none titled [mk-abcdef12]"},
      {{30, 31}, "[mk-00000000]", "4", WindowMatch::OnlyWindowOfChain},
      // The nearest process with windows decides: its one window, not a farther process's.
      {{77, 10, 20}, "[mk-00000000]", "1", WindowMatch::OnlyWindowOfChain},
      // One process serving several windows and none stamped: no guess.
      {{20}, "[mk-00000000]", "", {}, "the session's terminal has several windows and none carries the title stamp [mk-00000000]"},
      {{0, 77}, "[mk-00000000]", "", {}, "no window of the session's processes and none titled [mk-00000000]"},
  };
  for (const auto& c : cases) {
    auto found = pick_session_window(windows, {c.pids, c.stamp});
    if (c.id.empty()) {
      ASSERT_FALSE(found) << c.stamp;
      EXPECT_EQ(found.error(), c.error);
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->window.id, c.id);
      EXPECT_EQ(found->match, c.match);
    }
  }
  auto twice = windows;
  // Index 3 is window 4 of pid 30. Windows 2 and 4 now both carry the stamp and both pids are in
  // the list, so being nearer must not break the tie.
  twice[3].title = "codex [mk-abcdef12]";
  auto ambiguous = pick_session_window(twice, {{20, 30}, "[mk-abcdef12]"});
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), "more than one window carries the title stamp [mk-abcdef12]");
}

// A compositor speaking the i3 IPC protocol on a socket, answering from a script.
class FakeSway {
 public:
  using Answer = std::function<Json(uint32_t type, const std::string& payload)>;
  explicit FakeSway(Answer answer) : answer_(std::move(answer)) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array.
    char dir[] = "/tmp/mk-sway-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/sway-ipc.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, and copying at most one byte less than the field keeps the path
    // terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    // Started last, once the socket is listening, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSway() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown above makes a blocked accept fail, which ends serve() and lets this join
    // return. A thread still joinable at destruction would terminate the program.
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Filled on the server thread before the reply goes out, so a client that has read its reply
  // finds its command here. No lock guards it: read it between route calls, not during one.
  std::vector<std::string> commands;

 private:
  // Serves one connection at a time and one message per connection, until accept fails.
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Six bytes of magic, then a four-byte payload length and a four-byte message type.
      // MSG_WAITALL matters because a stream may deliver these in pieces.
      char header[14];
      if (::recv(fd, header, sizeof header, MSG_WAITALL) == 14) {
        uint32_t length = 0, type = 0;
        // The integers sit at offsets 6 and 10 in host byte order; memcpy avoids an unaligned
        // read.
        std::memcpy(&length, header + 6, 4);
        std::memcpy(&type, header + 10, 4);
        std::string payload(length, '\0');
        // An empty payload has no bytes to wait for, so the read is skipped. A payload cut short
        // gets no answer.
        if (length == 0 || ::recv(fd, payload.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length)) {
          // Type 0 is a command; tree requests (type 4) are not recorded, so tests can count
          // commands exactly.
          if (type == 0) commands.push_back(payload);
          const std::string body = answer_(type, payload).dump();
          std::string reply = "i3-ipc";
          const auto body_length = static_cast<uint32_t>(body.size());
          reply.append(reinterpret_cast<const char*>(&body_length), 4);
          reply.append(reinterpret_cast<const char*>(&type), 4);
          reply += body;
          (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }
  Answer answer_;
  std::string dir_, path_;
  int listener_ = -1;
  std::thread thread_;
};

// One workspace holding a tiled and a floating window, exactly one of them focused, so a listing
// must search both child lists.
Json sway_tree(bool foot_focused) {
  Json foot{{"type", "con"}, {"id", 7}, {"pid", 500}, {"name", "claude [mk-abcdef12]"}, {"app_id", "foot"},
            {"focused", foot_focused}, {"nodes", Json::array()}, {"floating_nodes", Json::array()}};
  // An X11 client under sway: app_id is null, so the listing must take the name from the class and
  // also carry the X window id.
  Json xterm{{"type", "floating_con"}, {"id", 9}, {"pid", 600}, {"name", "xterm"}, {"app_id", nullptr},
             {"window", 4194317}, {"window_properties", {{"class", "XTerm"}}}, {"focused", !foot_focused},
             {"nodes", Json::array()}, {"floating_nodes", Json::array()}};
  Json workspace{{"type", "workspace"}, {"id", 4}, {"name", "1"}, {"nodes", Json::array({foot})},
                 {"floating_nodes", Json::array({xterm})}};
  return Json{{"type", "root"}, {"id", 1}, {"nodes", Json::array({workspace})}};
}

TEST(SwayWindowsTest, ListsViewsAndConfirmsTheFocusMovedAfterTheCommand) {
  // The server thread reads both flags through reference captures. Declared before sway, they
  // outlive its thread.
  bool focus_moves = true;
  bool foot_focused = false;
  FakeSway sway([&](uint32_t type, const std::string& payload) -> Json {
    if (type == 4) return sway_tree(foot_focused);
    if (payload.ends_with(" kill")) return Json::array({{{"success", false}, {"error", "No matching node."}}});
    // The reply below reports success whether or not the focus moved; the next tree shows which.
    if (focus_moves) foot_focused = true;
    return Json::array({{{"success", true}}});
  });
  SwayWindows route(sway.path());

  auto windows = route.list();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0], (NativeWindow{"7", 500, "claude [mk-abcdef12]", "foot", false, std::nullopt}));
  EXPECT_EQ((*windows)[1], (NativeWindow{"9", 600, "xterm", "XTerm", true, 4194317}));

  ASSERT_TRUE(route.activate((*windows)[0]));
  EXPECT_EQ(sway.commands, (std::vector<std::string>{"[con_id=7] focus"}));

  // sway answered the command but the focus stayed where it was: not a success.
  foot_focused = false;
  focus_moves = false;
  auto refused = route.activate((*windows)[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sway did not give the window the focus");

  auto closed = route.close((*windows)[0]);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "sway refused \"[con_id=7] kill\": No matching node.");
  // Ids go into the command text: only sway's own decimal ids.
  auto odd = route.close({.id = "7] kill; [class=.*"});
  ASSERT_FALSE(odd);
  // Two focus commands and one kill: the odd id was refused before anything was sent.
  EXPECT_EQ(sway.commands.size(), 3u);
}

}  // namespace
}  // namespace mewlark::platform
