#pragma once
// How the application's events reach the pages of its windows, whatever loop delivers them: the
// desktop host's GTK main loop, or the harness's own thread. Whole-state events (the session
// list, the usage) are coalesced: only the newest state of a burst is built (on the delivering
// thread) and sent, at most once every kCoalesceMs, and only to shown windows. A change that comes
// after a quiet spell goes out at once (the wait is only what is left of kCoalesceMs since the last
// send): a lone hook event is not held back; a window gets the whole
// state when its page starts listening and when it is shown again, and from a feed only the
// changes since what it holds after that. Every other event is sent in the order it was emitted,
// after any whole state still waiting for its turn. Waiting requests stand until withdrawn and are
// sent again to a page that starts listening to their event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/event_emitter.h"
#include "mewlark/app/state_channels.h"

namespace mewlark {

class ChangeFeed final : public EventEmitter {
 public:
  static constexpr unsigned kCoalesceMs = 50;

  // What the feed needs of the loop that delivers to the windows.
  class Loop {
   public:
    virtual ~Loop() = default;
    // Runs `work` on the delivering thread, always queued. Any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the delivering thread after `delay_ms`; returns what `cancel` takes. Any thread.
    virtual uint64_t after(unsigned delay_ms, std::function<void()> work) = 0;
    // The timer has not fired yet and will not. Delivering thread.
    virtual void cancel(uint64_t timer) = 0;
    // Every window, with whether it is shown. Delivering thread.
    virtual std::vector<StateChannels::Window> windows() = 0;
    // Sends the event to the pages of the windows named (an unknown one is skipped). Delivering thread.
    virtual void deliver(const std::vector<std::string>& windows, std::string_view event,
                         std::string_view payload_json) = 0;
  };

  explicit ChangeFeed(Loop& loop) : loop_(loop) {}
  ~ChangeFeed() override;
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::expected<void, std::string> emit_standing(std::string_view event, std::string_view key,
                                                 std::string_view payload_json) override;
  void withdraw_standing(std::string_view key) override;
  std::expected<void, std::string> emit_state(std::string_view event, std::function<std::string()> produce) override;
  std::expected<void, std::string> emit_feed(std::string_view event, std::shared_ptr<StateFeed> feed) override;

  // The window's page has just started listening to `event`: it gets the whole state now, then,
  // in the order they came, the requests that still stand under the event (a request that came
  // while the page was starting found no listener, and a reloaded page holds none). So the states
  // go first: a request never arrives before its session's awaiting state. Delivering thread.
  void listening(std::string_view window, std::string_view event);
  // A window was shown again: it gets the whole state it was not sent while hidden. Any thread.
  void window_shown() { schedule(0); }

 private:
  void schedule(unsigned delay_ms);
  // What is left of kCoalesceMs since states were last sent (0 after a quiet spell).
  unsigned coalesce_delay_ms() const;
  void fired(uint64_t flush);
  // Sends now what waits for the coalescing timer, if anything: an event emitted after a state
  // change must not reach the page before it.
  void send_pending_states();
  bool cancel_pending_flush();  // true when a flush was waiting
  void send_states();
  std::vector<std::string> all_windows();

  Loop& loop_;
  StateChannels channels_;
  struct Pending {
    uint64_t flush = 0;  // ours, to tell a stale timer from the waiting one
    uint64_t timer = 0;  // the loop's
  };
  std::mutex mutex_;  // guards pending_ and next_flush_
  std::optional<Pending> pending_;
  uint64_t next_flush_ = 0;
  std::atomic<int64_t> last_sent_ms_{-1};  // monotonic clock; -1 before the first send
};

}  // namespace mewlark
