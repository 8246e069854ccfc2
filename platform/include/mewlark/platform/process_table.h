#pragma once
// Processes of the machine: the Linux backend reads /proc; the fake serves scripted rows
// (Windows executable names are fine there).

#include <cstdint>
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
  // Stopped by a signal or by job control (Ctrl+Z): it reads nothing until it is continued.
  bool stopped = false;
  // The controlling terminal's device number, whoever owns it (0: the process has none); nullopt
  // when the backend cannot tell. Two processes read the same terminal exactly when they match.
  std::optional<uint64_t> terminal_number;
  // The session the process belongs to (its leader's pid); nullopt when the backend cannot tell.
  // The leader of a terminal's session is what the terminal started in it (a tab's shell).
  std::optional<Pid> session;
};

// One process as it was at a moment: a pid names that process only while the start time and the
// program stay the same (a reused pid belongs to a process started later; a process that exec'd
// another program runs that program now).
struct ProcessIdentity {
  Pid pid = 0;
  std::optional<int64_t> start_ms;  // creation time in Unix milliseconds, when known
  std::string program;              // the executable's path, else its name
  bool operator==(const ProcessIdentity&) const = default;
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
  // How long the process's main thread has waited, ready to run, for a processor since it
  // started, in milliseconds; nullopt when it cannot be read.
  virtual std::optional<uint64_t> run_queue_wait_ms(Pid) const { return std::nullopt; }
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
  // The parent of `pid` now, also while it has ended and its parent has yet to collect it (its
  // pid is still its own then). The default reads its entry.
  virtual std::optional<Pid> parent_of(Pid pid) const {
    auto e = entry(pid);
    if (!e) return std::nullopt;
    return e->parent_pid;
  }
  // The processes whose parent is `pid` now. The default looks through a snapshot.
  virtual std::vector<Pid> children(Pid pid) const;
  // The real user id the process runs for (the account that started it, whatever it may act as);
  // nullopt when it cannot be read.
  virtual std::optional<uint32_t> real_uid(Pid) const { return std::nullopt; }
  // The real user id of this program.
  virtual std::optional<uint32_t> own_real_uid() const { return std::nullopt; }
  // True when the process runs for the same account as this program. Another account's agents
  // and terminals are never ours to show or act on; a process whose account cannot be read
  // counts as another's.
  bool is_own_process(Pid pid) const;
};

// The process running as `pid` now; nullopt when none does.
std::optional<ProcessIdentity> process_identity(const ProcessTable& table, Pid pid);
// Nullopt while `recorded` still runs as the process it was; else why not ("has ended", "is
// another process now", "now runs <program>").
std::optional<std::string> process_identity_mismatch(const ProcessTable& table, const ProcessIdentity& recorded);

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
