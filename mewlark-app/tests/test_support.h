#pragma once
// Shared fixtures of the application library's tests: temporary folders, a recording event
// emitter and a log capture through the real log pipeline.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/app/event_emitter.h"
#include "mewlark/base/log.h"
#include "temp_dir.h"
#include "log_seams.h"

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

// Installs the process-wide log pipeline writing to a temporary folder for the test's life.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) {
    log::uninstall_for_tests();
    log::PipelineConfig config;
    config.filter = log::Filter::single(level);
    config.console = false;
    config.file_dir = dir_.path();
    (void)log::install(std::move(config));
  }
  ~LogCapture() { log::uninstall_for_tests(); }

  // Every record written so far, one line each.
  std::vector<std::string> lines() const {
    log::flush();
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }
  // Records whose text contains `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace mewlark::testing
