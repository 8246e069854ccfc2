#pragma once
// A short-lived connection to the local X server that speaks the core protocol itself, for the few
// read-only questions the hook relay asks on every event (which windows exist, which are viewable,
// what their titles say). It loads no library, and it sends all questions about a batch of windows
// before reading any answer: one round trip per batch instead of several per window. A display it
// cannot reach (a host name other than localhost, a refused connection) it reports as no
// connection. Every answer must arrive within a short time and may be no longer than its question
// can need, and all the work of one connection (the connect and every wait after it) must be done
// within one budget of about a second; otherwise the connection fails and stays failed (every
// later question reports failure at once). A local socket is used only when the process that
// listens on it is root or this user: anyone can bind the name of a display that is not running
// (a stale DISPLAY), and such a listener would hold the relay and be sent the user's cookie.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mewlark::platform::x11wire {

// The atoms the connection asks about; 0 where the server has none of that name.
struct KnownAtoms {
  uint32_t net_client_list = 0, net_wm_name = 0, utf8_string = 0;
  uint32_t net_active_window = 0, net_supported = 0, net_wm_pid = 0;
};

struct WindowInfo {
  bool exists = false;
  bool viewable = false;
  std::optional<std::string> title;  // _NET_WM_NAME, else WM_NAME (Latin-1, made UTF-8)
};

// The time all the work of one connection may take, from the connect to its last answer.
constexpr std::chrono::milliseconds kConnectionBudget{1000};
// The most windows the title search asks about (the newest ones: the end of the list).
constexpr size_t kMaxSearchedWindows = 1024;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // The display named by DISPLAY (":N", ":N.S", "unix:N", "localhost:N", "<IPv4 address>:N");
  // nullopt when there is none, it is named otherwise, or the server refuses or does not answer
  // in time.
  static std::optional<Connection> open();
  // The same over a socket already connected to a server: screen 0, no authority (for the reply
  // reader's fuzz target). The connection owns the socket.
  static std::optional<Connection> over_socket(int fd, std::chrono::milliseconds budget = kConnectionBudget);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  uint32_t root() const { return root_; }
  // The managed top-level windows (_NET_CLIENT_LIST of the root), else the root's children.
  // Empty when the connection failed.
  std::vector<uint32_t> client_windows();
  // What each window is, in the order given; a window that is gone is reported as not existing.
  // Nullopt when the connection failed.
  std::optional<std::vector<WindowInfo>> describe(const std::vector<uint32_t>& windows);
  // The first viewable window, among the newest kMaxSearchedWindows of `windows` in their order,
  // whose title `matches`. Asks in batches and stops at the first match.
  std::optional<uint32_t> first_titled(const std::vector<uint32_t>& windows,
                                       const std::function<bool(const std::string& title)>& matches);
  // The active window (_NET_ACTIVE_WINDOW); when the window manager keeps none, the top-level
  // window that holds the input focus.
  std::optional<uint32_t> foreground();
  // The process that says it owns the window (_NET_WM_PID).
  std::optional<uint32_t> window_pid(uint32_t window);

 private:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  static std::optional<Connection> handshake(Connection connection, unsigned screen, const std::string& auth_name,
                                             const std::string& auth_data);
  bool send(const std::string& bytes);
  // When the answer awaited now must be complete: shortly, and never past the budget.
  Clock::time_point answer_deadline() const;
  // The reply (or error) to the next request, whose reply holds at most `max_extra` bytes beyond
  // its first 32; events in between are skipped. A longer reply, a late one, one that answers
  // another request or a broken stream closes the connection.
  std::optional<std::string> response(size_t max_extra);
  // The first 32-bit item of a window's property; nullopt when it has none.
  std::optional<uint32_t> first_item(uint32_t window, uint32_t property, uint32_t type);

  int fd_ = -1;
  // When the connection's budget runs out: no wait goes past it.
  Clock::time_point deadline_;
  // Requests answered so far (16 bits, as the protocol numbers them): the next answer is to
  // request answered_ + 1.
  uint16_t answered_ = 0;
  uint32_t root_ = 0;
  KnownAtoms atoms_;
};

}  // namespace mewlark::platform::x11wire
