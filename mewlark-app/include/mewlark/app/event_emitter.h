#pragma once
// How the application logic pushes named events to the page. The desktop host implements it
// (posting to the GTK main loop); tests record the calls.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

// A whole state (the session list) that can also be sent as its changes: a window gets the whole
// state once and after that only what changed since the version it holds, so what goes out per
// change does not grow with the size of the state.
class StateFeed {
 public:
  virtual ~StateFeed() = default;
  // Takes in the state as it is now; returns its version, which grows with every change.
  virtual uint64_t refresh() = 0;
  // What brings a window from version `since` to the version of the last refresh: the whole state
  // when `since` is absent (or too old to be brought forward), the changes otherwise, and the
  // empty text when there is nothing to send.
  virtual std::string payload_since(std::optional<uint64_t> since) = 0;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends the event with its JSON payload (already serialised) to every window.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
  // Sends an event whose payload is the whole current state (it replaces the previous one), built
  // by `produce`. An emitter that coalesces bursts may call `produce` later, on another thread,
  // once for many calls, so it must read the state when called and own what it reads. By default
  // the payload is built and sent at once.
  virtual std::expected<void, std::string> emit_state(std::string_view event,
                                                      std::function<std::string()> produce) {
    return emit(event, produce());
  }
  // Sends a state event from its feed. An emitter that knows what each window holds sends each
  // the changes since then; by default the whole state is sent at once.
  virtual std::expected<void, std::string> emit_feed(std::string_view event, std::shared_ptr<StateFeed> feed) {
    feed->refresh();
    return emit(event, feed->payload_since(std::nullopt));
  }
  // Sends a request that waits for the user (a permission request, a question), named `key` (its
  // request id), to every window. It stands until withdrawn: a window whose page starts listening
  // to `event` later (a page that is still starting, or has reloaded) gets every standing request
  // of the event again, in the order they were raised, after the state events it is owed. By
  // default it is sent once, like any event.
  virtual std::expected<void, std::string> emit_standing(std::string_view event, std::string_view key,
                                                         std::string_view payload_json) {
    (void)key;
    return emit(event, payload_json);
  }
  // The standing request `key` is answered or gone: it is not sent again.
  virtual void withdraw_standing(std::string_view key) { (void)key; }
};

}  // namespace mewlark
