#pragma once
// What the application core needs of the desktop host while it handles hook messages and page
// commands: the event bridge to the page and a way to bring the bar up without taking focus.
// The GTK host implements both; the headless harness and the tests record the calls.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mewlark/app/dispatch/page_presence.h"
#include "mewlark/app/event_emitter.h"

namespace mewlark {

// Why the bar could not be shown.
struct AttentionFailure {
  bool main_missing = false;  // no window labelled "main"
  std::string error;          // otherwise: the host's error text (native handle unreadable)
};

// How showing the bar went, told once it is known.
using AttentionOutcome = std::function<void(std::expected<void, AttentionFailure>)>;

class AttentionSurface {
 public:
  virtual ~AttentionSurface() = default;
  // Shows the window "main" without activating it; must return at once. `done` is called once
  // with the outcome when it is known: before returning, or later from the thread that shows
  // the window.
  virtual void show_main_without_activation(AttentionOutcome done) = 0;
  // Shows the window "main" and gives it the focus, as the tray's Show does, for a later start
  // of the application; must return at once. A surface without a bar has nothing to show.
  virtual std::expected<void, AttentionFailure> show_main() {
    return std::unexpected(AttentionFailure{.main_missing = true, .error = {}});
  }
};

// How long the relay waits for its reply, counted from its write; fixed on the relay's side.
inline constexpr std::chrono::seconds kRelayReplyDeadline{600};
// How long a card waits for the user, counted from its push to the page (a little after the
// relay's write). It ends well before the relay stops reading, so the time-out's fallback reply
// still reaches the agent.
inline constexpr std::chrono::seconds kAnswerDeadline = kRelayReplyDeadline - std::chrono::seconds(10);

// The application handle of the hook path and the commands. Lives for the whole process.
struct AppHandle {
  EventEmitter& events;
  AttentionSurface& attention;
  // How long a permission card or a question waits for the user.
  std::chrono::milliseconds answer_deadline{kAnswerDeadline};
  // Whether the page that shows waiting requests is up; the host reports it.
  std::shared_ptr<PagePresence> page = std::make_shared<PagePresence>();
};

// Shows the bar without taking the keyboard focus; failures are only logged, with `reason`
// ("permission" or "question"), once the host knows the outcome.
void surface_attention_panel(AppHandle& app, std::string_view reason);

}  // namespace mewlark
