#pragma once
// Processes of the machine: the Linux backend reads /proc; the fake serves scripted rows
// (Windows executable names are fine there).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/base/backend.h"

namespace mewlark::platform {

using Pid = uint32_t;

struct ProcessEntry {
  Pid pid = 0;
  Pid parent_pid = 0;
  // Executable file name: basename of the executable when readable, else the kernel's short name.
  std::string name;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process visible now.
  virtual std::vector<ProcessEntry> snapshot() const = 0;
  virtual std::optional<ProcessEntry> entry(Pid pid) const = 0;
  // Creation time in Unix milliseconds.
  virtual std::optional<int64_t> start_time_ms(Pid pid) const = 0;
  // User plus kernel CPU time in milliseconds.
  virtual std::optional<uint64_t> cpu_time_ms(Pid pid) const = 0;
  // Command-line arguments, the program first.
  virtual std::optional<std::vector<std::string>> command_line(Pid pid) const = 0;
  // One variable of another process's environment; nullopt when absent or unreadable.
  virtual std::optional<std::string> environment_variable(Pid pid, const std::string& name) const = 0;
  virtual std::optional<std::string> executable_path(Pid pid) const = 0;
  // The folder the process works in; nullopt when unreadable.
  virtual std::optional<std::string> working_directory(Pid) const { return std::nullopt; }
  virtual Pid own_pid() const = 0;
  virtual std::optional<std::string> own_executable_path() const = 0;
};

class LinuxProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> snapshot() const override;
  std::optional<ProcessEntry> entry(Pid pid) const override;
  std::optional<int64_t> start_time_ms(Pid pid) const override;
  std::optional<uint64_t> cpu_time_ms(Pid pid) const override;
  std::optional<std::vector<std::string>> command_line(Pid pid) const override;
  std::optional<std::string> environment_variable(Pid pid, const std::string& name) const override;
  std::optional<std::string> executable_path(Pid pid) const override;
  std::optional<std::string> working_directory(Pid pid) const override;
  Pid own_pid() const override;
  std::optional<std::string> own_executable_path() const override;
};

// Scripted processes for tests.
class FakeProcessTable final : public ProcessTable {
 public:
  struct Row {
    Pid pid = 0;
    Pid parent_pid = 0;
    std::string name;
    std::optional<int64_t> start_time_ms;
    std::optional<uint64_t> cpu_time_ms;
    std::optional<std::vector<std::string>> command_line;
    std::map<std::string, std::string> environment;
    std::optional<std::string> executable_path;
    std::optional<std::string> working_directory;
  };

  void add(Row row) { rows_[row.pid] = std::move(row); }
  void remove(Pid pid) { rows_.erase(pid); }
  Row* row(Pid pid);
  void set_own_pid(Pid pid) { own_pid_ = pid; }
  void set_own_executable_path(std::string path) { own_exe_ = std::move(path); }

  std::vector<ProcessEntry> snapshot() const override;
  std::optional<ProcessEntry> entry(Pid pid) const override;
  std::optional<int64_t> start_time_ms(Pid pid) const override;
  std::optional<uint64_t> cpu_time_ms(Pid pid) const override;
  std::optional<std::vector<std::string>> command_line(Pid pid) const override;
  std::optional<std::string> environment_variable(Pid pid, const std::string& name) const override;
  std::optional<std::string> executable_path(Pid pid) const override;
  std::optional<std::string> working_directory(Pid pid) const override;
  Pid own_pid() const override { return own_pid_; }
  std::optional<std::string> own_executable_path() const override { return own_exe_; }

 private:
  std::map<Pid, Row> rows_;
  Pid own_pid_ = 1;
  std::optional<std::string> own_exe_;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::ProcessTable> {
  static platform::ProcessTable& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline ProcessTable& process_table() { return Backend<ProcessTable>::get(); }
using ScopedProcessTable = ScopedBackend<ProcessTable>;
}  // namespace mewlark::platform
