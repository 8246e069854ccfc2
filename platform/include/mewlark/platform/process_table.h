#pragma once
// Processes of the machine: the Linux backend reads /proc; the fake serves scripted rows
// (Windows executable names are fine there).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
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
  // A thread of the kernel's own: it runs no program, so it has no executable or command line.
  bool kernel_thread = false;
};

struct ProcessGroups {
  Pid process_group = 0;
  std::optional<Pid> terminal_foreground_group;
  // The controlling terminal's device when it is a pseudo-terminal of our own user ("/dev/pts/3"):
  // what the process's terminal shows is written there.
  std::optional<std::string> terminal_device;
};

// A hold on one process, taken while it runs: tells, without reading its entry again, whether that
// very process has ended since (after which its pid may name another process).
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  virtual bool ended() const = 0;
  // A descriptor that turns readable once the process has ended, so that many watches can be
  // looked at in one wait; -1 when the watch has none.
  virtual int descriptor() const { return -1; }
};

// True when any of `watches` has ended; those with a descriptor are looked at in one system call.
bool any_ended(std::span<const ProcessWatch* const> watches);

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
  // The ids of the processes visible now, read without looking into any of them; nullopt when
  // the backend has no cheaper way than `snapshot`.
  virtual std::optional<std::vector<Pid>> pids() const { return std::nullopt; }
  // A mark that moves whenever a process (or thread) is created anywhere: the same mark twice
  // means nothing new was started in between. nullopt when the backend cannot tell.
  virtual std::optional<uint64_t> creation_mark() const { return std::nullopt; }
  // A watch on the process running as `pid` now; null when none runs or the backend cannot tell.
  virtual std::shared_ptr<ProcessWatch> watch(Pid) const { return nullptr; }
  // The paths of the files the process holds open now; nullopt when they cannot be read.
  virtual std::optional<std::vector<std::string>> open_files(Pid) const { return std::nullopt; }
  // The process's group and the foreground group of its controlling terminal (none without one).
  virtual std::optional<ProcessGroups> groups(Pid) const { return std::nullopt; }
  // The processes whose parent is `pid` now. The default looks through a snapshot.
  virtual std::vector<Pid> children(Pid pid) const;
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
  // One listing of /proc.
  std::optional<std::vector<Pid>> pids() const override;
  // The last pid handed out (/proc/loadavg), which moves with every process or thread created.
  std::optional<uint64_t> creation_mark() const override;
  // Through a pidfd: it turns readable when its process ends, and never names a later one.
  std::shared_ptr<ProcessWatch> watch(Pid pid) const override;
  // The targets of /proc/<pid>/fd.
  std::optional<std::vector<std::string>> open_files(Pid pid) const override;
  std::optional<ProcessGroups> groups(Pid pid) const override;
  // The children files of the process's threads; a snapshot where the kernel has none.
  std::vector<Pid> children(Pid pid) const override;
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
    bool kernel_thread = false;
    std::optional<std::vector<std::string>> open_files;
    std::optional<ProcessGroups> groups;
  };

  // Adding, removing or handing out a row for change ends the watches taken on its pid: the row
  // may now stand for another process.
  void add(Row row);
  void remove(Pid pid);
  Row* row(Pid pid);
  void set_own_pid(Pid pid) { own_pid_ = pid; }
  void set_own_executable_path(std::string path) { own_exe_ = std::move(path); }
  // Whether `pids` lists the rows (as the Linux backend does) or has nothing cheaper (the default).
  void set_lists_pids(bool on) { lists_pids_ = on; }
  std::optional<std::vector<Pid>> pids() const override {
    if (!lists_pids_) return std::nullopt;
    std::vector<Pid> out;
    for (const auto& item : rows_) out.push_back(item.first);
    return out;
  }
  // Moves with every row added (only where `pids` lists them, as on Linux).
  std::optional<uint64_t> creation_mark() const override {
    if (!lists_pids_) return std::nullopt;
    return added_;
  }

  std::vector<ProcessEntry> snapshot() const override;
  std::optional<ProcessEntry> entry(Pid pid) const override;
  std::optional<int64_t> start_time_ms(Pid pid) const override;
  std::optional<uint64_t> cpu_time_ms(Pid pid) const override;
  std::optional<std::vector<std::string>> command_line(Pid pid) const override;
  std::optional<std::string> environment_variable(Pid pid, const std::string& name) const override;
  std::optional<std::string> executable_path(Pid pid) const override;
  std::optional<std::string> working_directory(Pid pid) const override;
  std::optional<std::vector<std::string>> open_files(Pid pid) const override;
  std::optional<ProcessGroups> groups(Pid pid) const override;
  Pid own_pid() const override { return own_pid_; }
  std::optional<std::string> own_executable_path() const override { return own_exe_; }
  std::shared_ptr<ProcessWatch> watch(Pid pid) const override;

 private:
  void changed(Pid pid);

  std::map<Pid, Row> rows_;
  // Per pid, how often its row changed; shared with the watches, which may outlive the table.
  std::shared_ptr<std::map<Pid, uint64_t>> changes_ = std::make_shared<std::map<Pid, uint64_t>>();
  Pid own_pid_ = 1;
  std::optional<std::string> own_exe_;
  bool lists_pids_ = false;
  uint64_t added_ = 0;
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
