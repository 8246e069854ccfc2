#pragma once
// The process-wide log pipeline writing to a temporary folder for the capture's life, and the
// records it wrote. A test program installs one pipeline per case: the capture's own, removed at
// its end (one capture at a time).

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/base/log.h"
#include "temp_dir.h"

namespace mewlark::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) {
    log::PipelineConfig config;
    config.filter = log::Filter::single(level);
    config.console = false;
    config.file_dir = dir_.path();
    if (auto installed = log::install(std::move(config))) pipeline_.emplace(std::move(*installed));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, as the files hold it.
  std::string text() const {
    log::flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path());
      std::stringstream bytes;
      bytes << in.rdbuf();
      all += bytes.str();
    }
    return all;
  }
  // Every record written so far, one line each.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream all(text());
    for (std::string line; std::getline(all, line);) out.push_back(line);
    return out;
  }
  // Records whose text contains `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    return out;
  }
  size_t count(std::string_view needle) const { return matching(needle).size(); }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir dir_{"mk-log"};
  std::optional<log::InstalledPipeline> pipeline_;
};

}  // namespace mewlark::testing
