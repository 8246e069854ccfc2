// The desktop application's logging set-up: its daily file in the logs folder, standard error, and
// the filter users choose. The helpers install their own, smaller pipelines.

#include <filesystem>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"

namespace mewlark::log {

std::expected<void, std::string> install_application_logging() {
  // Our folder and its logs folder are the user's alone (failures show when the file opens).
  (void)create_private_directories(logs_dir(), app_data_dir());
  PipelineConfig config;
  // SPDLOG_LEVEL is the filter variable users know from C++ programs and the one the product
  // documents; its directives are read by Filter::parse, no logging library is involved.
  config.filter = choose_filter(env_var("SPDLOG_LEVEL"), debug_mode_enabled());
  config.console = true;
  config.console_colour = colour_allowed();
  config.file_dir = logs_dir();
  config.file_prefix = "mewlark.log";
  config.file_optional = true;
  auto installed = install(std::move(config));
  if (!installed) return std::unexpected(installed.error());
  // Records come from every thread until the application ends (with _exit, after its flush).
  installed->keep_until_exit();
  if (auto error = file_sink_error()) {
    MK_WARN("mewlark_app_lib", "cannot write the log file; logging to standard error only",
            display("error", *error));
  }
  return {};
}

}  // namespace mewlark::log
