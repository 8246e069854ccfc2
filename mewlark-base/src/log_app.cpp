// The desktop application's logging set-up. Kept apart from the pipeline so that programs which
// never route spdlog (the helpers, started for every hook event) do not load spdlog at all.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"

namespace mewlark::log {

namespace {

// Records that libraries emit through spdlog's default logger join our pipeline.
class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      case spdlog::level::off: return;
      default: level = Level::Error; break;
    }
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.empty()) target = "spdlog";
    if (enabled(level, target))
      emit(level, target, std::string_view(msg.payload.data(), msg.payload.size()),
           std::span<const Field>{});
  }
  void flush_() override {}
};

}  // namespace

void route_spdlog_into_pipeline() {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}


std::expected<void, std::string> install_application_logging() {
  // Our folder and its logs folder are the user's alone (failures show when the file opens).
  (void)create_private_directories(logs_dir(), app_data_dir());
  PipelineConfig config;
  config.filter = choose_filter(env_var("SPDLOG_LEVEL"), debug_mode_enabled());
  config.console = true;
  config.console_colour = colour_allowed();
  config.file_dir = logs_dir();
  config.file_prefix = "mewlark.log";
  config.file_optional = true;
  auto installed = install(std::move(config));
  if (!installed) return installed;
  route_spdlog_into_pipeline();
  if (auto error = file_sink_error()) {
    MK_WARN("mewlark_app_lib", "cannot write the log file; logging to standard error only",
            display("error", *error));
  }
  return installed;
}

}  // namespace mewlark::log
