#pragma once
// How the application logic pushes named events to the page. The desktop host implements it
// (posting to the GTK main loop); tests record the calls.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mewlark {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends the event with its JSON payload (already serialised) to every window.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
  // Sends the event to the window with the given label only.
  virtual std::expected<void, std::string> emit_to(std::string_view window_label,
                                                   std::string_view event,
                                                   std::string_view payload_json) = 0;
  // Sends an event whose payload is the whole current state (it replaces the previous one), built
  // by `produce`. An emitter that coalesces bursts may call `produce` later, on another thread,
  // once for many calls, so it must read the state when called and own what it reads. By default
  // the payload is built and sent at once.
  virtual std::expected<void, std::string> emit_state(std::string_view event,
                                                      std::function<std::string()> produce) {
    return emit(event, produce());
  }
};

}  // namespace mewlark
