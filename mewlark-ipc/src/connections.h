#pragma once
// The live connections of one server and the flood budget they share. At the connection cap a new
// client ends the connection that has waited longest for its line (or for its reply to be taken),
// and a line that needs memory beyond what the unfinished lines of all connections may hold ends
// the one that holds the most; a connection whose request is being decided is never ended this
// way. Each connection's Link carries its socket and the deadline its watchdog keeps.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "server_support.h"

namespace mewlark::ipc::detail {

struct Link;

class Connections {
 public:
  // `held_count`, when given, follows the bytes held.
  Connections(size_t held_budget, std::shared_ptr<std::atomic<size_t>> held_count)
      : budget_(held_budget), held_count_(std::move(held_count)) {}
  ~Connections();

  // A connection just accepted; it counts as waiting from now.
  uint64_t add();
  void attach(uint64_t id, const std::shared_ptr<Link>& link);
  void remove(uint64_t id);
  size_t size();
  // The connection now waits for a line or for its reply to be taken (`deciding` false, since
  // now), or its request is being decided.
  void set_waiting(uint64_t id, bool deciding);
  // True when some connection could be ended to make room for a new one.
  bool can_make_room();
  // Ends the connection that has waited longest; false when every one is being decided.
  bool make_room();

  // Called (once) the next time a connection lets memory go; the waiting line tries again then.
  void on_release(std::function<void()> wake);

  enum class Fit { Yes, Wait, TooMuch };
  // Accounts `bytes` as held by the connection for its unfinished line. When that would pass the
  // budget, the connection holding the most (of those not being decided) is ended, unless that is
  // this one (TooMuch), and the caller waits for its memory to be let go.
  Fit hold(uint64_t id, size_t bytes);

 private:
  struct Entry {
    std::weak_ptr<Link> link;
    SteadyClock::time_point since;
    bool deciding = false;
    bool ended = false;
    size_t held = 0;
  };
  void account(Entry& e, size_t bytes);
  Entry* longest_waiting();
  void end(Entry& e, bool for_memory);

  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t last_id_ = 0;
  size_t budget_;
  std::vector<std::function<void()>> wakers_;
  std::shared_ptr<std::atomic<size_t>> held_count_;
  size_t total_ = 0;   // held by every connection
  size_t ending_ = 0;  // of that, held by connections told to end (soon let go)
};

// One connection's socket, with the time by which what the connection is doing must be done: the
// line being read, counted from when the server began to wait for it (blank and malformed lines
// do not start it again), or the reply being written. A watchdog that wakes only at that time
// (rather than a timer armed and cancelled around every read) ends whatever runs late; the time
// itself is moved without a system call.
struct Link {
  Link(Socket s, std::shared_ptr<Connections> all, uint64_t id)
      : socket(std::move(s)), watchdog(socket.get_executor()), connections(std::move(all)), id(id) {}
  Socket socket;
  asio::steady_timer watchdog;
  std::shared_ptr<Connections> connections;
  uint64_t id;
  std::chrono::steady_clock::time_point deadline;
  enum class Phase {
    Reading,   // a request line
    Deciding,  // the handler decides; a request waiting for the user is never timed out
    Writing,   // the reply
  } phase = Phase::Reading;
  bool timed_out = false;
  // Ended to make room for another connection, or because its unfinished line held the most
  // memory when the budget ran out.
  std::optional<std::string> made_room;
  bool closed = false;

  bool ended() const { return timed_out || made_room.has_value(); }
  // The wait for the next request starts: its line must be complete within `timeout`.
  void start_line(std::chrono::milliseconds timeout);
  void start_deciding();
  // The reply must be written within `timeout`; the watchdog is woken to look at the nearer time.
  void start_reply(std::chrono::milliseconds timeout);
  // Runs on the connection's own executor: whatever it waits for ends at once.
  void end_to_make_room(std::string why);
};

// Ends the read of a line, or the write of a reply, that is not done by the link's deadline.
// While a request is decided the link reads and writes nothing, and the watchdog only looks again
// later.
asio::awaitable<void> watch_deadline(std::shared_ptr<Link> link, std::chrono::milliseconds timeout);

}  // namespace mewlark::ipc::detail
