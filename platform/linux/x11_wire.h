#pragma once
// A connection to the X server that speaks the core protocol (and XTEST) itself: every display
// question and action of every program goes over it. It loads no library, which the hook relay
// needs (it asks on every hook event which windows exist, which are viewable, what their titles
// say), and it sends all questions about a batch of windows before reading any answer: one round
// trip per batch instead of several per window. A display it cannot reach (a host name other
// than localhost, a refused connection) it reports as no connection. Every answer must arrive
// within a short time and may be no longer than its question can need, and all the work of one
// budget (the connect and every wait after it, until the budget is renewed) must be done within
// about a second; otherwise the connection fails and stays failed (every later question reports
// failure at once). A local socket is used only when the process that listens on it is root or
// this user: anyone can bind the name of a display that is not running (a stale DISPLAY), and
// such a listener would hold the relay and be sent the user's cookie.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The same over a socket already connected to a server, all its work due by `deadline`: the
  // set-up for `screen` with the authority (none: the server asks for none). The connection owns
  // the socket.
  static std::optional<Connection> over_socket(int fd, Clock::time_point deadline, unsigned screen = 0,
                                               const std::string& auth_name = {}, const std::string& auth_data = {});
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  uint32_t root() const { return root_; }
  // False once the connection has failed: it answers nothing any more.
  bool usable() const { return fd_ >= 0; }
  // Gives the work that follows a budget of its own (a long-lived connection's next job), and asks
  // again for the known atoms that did not exist yet (a window manager or terminal started since).
  void renew_budget(std::chrono::milliseconds budget = kConnectionBudget);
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

  // The atom of a name; nullopt when it cannot be had (with `only_if_existing`: when nobody has
  // interned the name, so no window carries a property of that name). Kept for the connection.
  std::optional<uint32_t> atom(std::string_view name, bool only_if_existing);
  // The 32-bit items of a window's property of that type (at most 4096); empty when it has none.
  std::vector<uint32_t> property_items(uint32_t window, uint32_t property, uint32_t type);
  // True when the window manager announces the EWMH hint in _NET_SUPPORTED.
  bool wm_supports(std::string_view hint);
  // The top-level window containing `window`: the nearest ancestor the window manager lists,
  // else the root's child above it.
  std::optional<uint32_t> top_level_of(uint32_t window);

  // Actions. Each is confirmed by one round trip, so that the server has carried it out before
  // the call returns; false when that round trip failed.
  // Maps the window; `raise` first puts it on top of its siblings.
  bool map(uint32_t window, bool raise);
  bool raise(uint32_t window);
  // The input focus, reverting to the parent when the window goes.
  bool set_input_focus(uint32_t window);
  // A 32-bit client message about `window`, sent to `destination` with the event mask.
  bool send_client_message(uint32_t destination, uint32_t window, uint32_t type, const uint32_t (&data)[5],
                           uint32_t event_mask);
  // The key code that types the key symbol in the server's keyboard map; nullopt when none does.
  std::optional<uint8_t> keycode(uint32_t keysym);
  // XTEST (its FakeInput request): synthesised key and button presses and releases, in order, as
  // the user's. False when the server has no XTEST.
  struct SyntheticInput {
    uint8_t type = 0;    // 2 key press, 3 key release, 4 button press, 5 button release
    uint8_t detail = 0;  // the key code or button
  };
  bool synthesize_input(const std::vector<SyntheticInput>& events);

 private:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  bool send(const std::string& bytes);
  // When the answer awaited now must be complete: shortly, and never past the budget.
  Clock::time_point answer_deadline() const;
  // The reply (or error) to the next request, whose reply holds at most `max_extra` bytes beyond
  // its first 32; events in between are skipped. A longer reply, a late one, one that answers
  // another request or a broken stream closes the connection.
  std::optional<std::string> response(size_t max_extra);
  // The first 32-bit item of a window's property; nullopt when it has none.
  std::optional<uint32_t> first_item(uint32_t window, uint32_t property, uint32_t type);
  // Sends requests that have no reply (`count` of them), then one round trip that confirms them.
  bool act(const std::string& requests, uint16_t count);
  // The parent of a window; nullopt when it is gone.
  std::optional<uint32_t> parent_of(uint32_t window);

  int fd_ = -1;
  // When the connection's budget runs out: no wait goes past it.
  Clock::time_point deadline_;
  // Requests answered so far (16 bits, as the protocol numbers them): the next answer is to
  // request answered_ + 1.
  uint16_t answered_ = 0;
  // Requests without a reply sent since the last answer: their errors are skipped.
  uint16_t unanswered_ = 0;
  uint32_t root_ = 0;
  uint8_t min_keycode_ = 0, max_keycode_ = 0;
  KnownAtoms atoms_;
  std::vector<std::pair<std::string, uint32_t>> interned_;
  // The keyboard map (key symbols per key code, from min_keycode_), read at the first need.
  uint8_t keysyms_per_keycode_ = 0;
  std::vector<uint32_t> keymap_;
  // XTEST's request code; 0 before it was asked for, -1 when the server has none.
  int xtest_ = 0;
};

}  // namespace mewlark::platform::x11wire
