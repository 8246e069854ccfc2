#pragma once
// Shared fixtures of the application library's tests: temporary folders, a recording event
// emitter and a log capture through the real log pipeline.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/app/event_emitter.h"
#include "mewlark/app/session.h"
#include "mewlark/base/log.h"
#include "temp_dir.h"
#include "log_capture.h"

namespace mewlark {

// A status in a failure message: its text.
inline void PrintTo(SessionStatus status, std::ostream* out) { *out << session_status_text(status); }

}  // namespace mewlark

namespace mewlark::testing {

struct EmittedEvent {
  std::string window;  // empty: every window
  std::string event;
  std::string payload;
};

class RecordingEmitter final : public EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    if (fail_with) return std::unexpected(*fail_with);
    events.push_back({"", std::string(event), std::string(payload)});
    return {};
  }
  std::vector<EmittedEvent> events;
  std::optional<std::string> fail_with;
};



}  // namespace mewlark::testing
