#pragma once
// A temporary folder removed at the end of its scope (stand-in programs, their call logs).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mewlark::terminal::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace mewlark::terminal::testing
