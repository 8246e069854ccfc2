#pragma once
// Processes read from /proc.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

class LinuxProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> snapshot() const override;
  std::optional<ProcessEntry> entry(Pid pid) const override;
  std::optional<int64_t> start_time_ms(Pid pid) const override;
  std::optional<uint64_t> cpu_time_ms(Pid pid) const override;
  std::optional<uint64_t> run_queue_wait_ms(Pid pid) const override;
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
  std::optional<Pid> parent_of(Pid pid) const override;
  // The children files of the process's threads; a snapshot where the kernel has none.
  std::vector<Pid> children(Pid pid) const override;
  // The first field of the "Uid:" line of /proc/<pid>/status.
  std::optional<uint32_t> real_uid(Pid pid) const override;
  std::optional<uint32_t> own_real_uid() const override;
};

}  // namespace mewlark::platform
