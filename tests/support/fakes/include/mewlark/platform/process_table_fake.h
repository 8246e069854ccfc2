#pragma once
// Scripted processes for tests.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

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
    // The account the process runs for: this program's own unless a test says otherwise.
    std::optional<uint32_t> real_uid = kOwnUid;
  };
  static constexpr uint32_t kOwnUid = 1000;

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
  std::optional<uint32_t> real_uid(Pid pid) const override;
  std::optional<uint32_t> own_real_uid() const override { return kOwnUid; }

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
