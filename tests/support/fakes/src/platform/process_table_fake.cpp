/*
 * Keeps a process table in memory whose rows a test adds, edits and removes, with a change counter
 * per pid behind the watches. Adding, removing or fetching a row for editing raises the pid's
 * counter, and a watch reports its process as ended once the counter differs from the one it was
 * made with. The per-pid queries read the current row and give nullopt when there is none.
 */
#include "mewlark/platform/process_table_fake.h"

namespace mewlark::platform {

namespace {

// Holds the counters weakly, so a watch neither keeps them alive nor fails when the table goes
// first: it then reports ended.
class FakeWatch final : public ProcessWatch {
 public:
  FakeWatch(std::weak_ptr<const std::map<Pid, uint64_t>> changes, Pid pid, uint64_t seen)
      : changes_(std::move(changes)), pid_(pid), seen_(seen) {}
  bool ended() const override {
    auto changes = changes_.lock();
    if (!changes) return true;  // the table is gone
    auto it = changes->find(pid_);
    // Comparing counters also catches a reused pid: a first add gives 1 and the watch keeps 1,
    // then a remove and a new add make it 3, so the old watch has ended although a row exists.
    return it == changes->end() || it->second != seen_;
  }

 private:
  std::weak_ptr<const std::map<Pid, uint64_t>> changes_;
  Pid pid_;
  uint64_t seen_;
};

}  // namespace

void FakeProcessTable::changed(Pid pid) { ++(*changes_)[pid]; }

void FakeProcessTable::add(Row row) {
  // Adding over an existing pid replaces its row and so ends the watches on the old one.
  changed(row.pid);
  ++added_;
  rows_[row.pid] = std::move(row);
}

void FakeProcessTable::remove(Pid pid) {
  // The counter outlives the row, so a pid added again continues from the old value and cannot
  // match an earlier watch.
  changed(pid);
  rows_.erase(pid);
}

FakeProcessTable::Row* FakeProcessTable::row(Pid pid) {
  auto it = rows_.find(pid);
  if (it == rows_.end()) return nullptr;
  // The caller may write through the pointer, so the fetch itself counts as the change, even if
  // nothing is written. Take a watch after this call, not before, if it should still be running.
  changed(pid);
  return &it->second;
}

std::shared_ptr<ProcessWatch> FakeProcessTable::watch(Pid pid) const {
  if (!rows_.contains(pid)) return nullptr;
  // The counter is there for any row, since add creates it first and remove leaves it in place.
  return std::make_shared<FakeWatch>(changes_, pid, changes_->at(pid));
}

std::vector<ProcessEntry> FakeProcessTable::snapshot() const {
  std::vector<ProcessEntry> out;
  for (const auto& [pid, r] : rows_) out.push_back({r.pid, r.parent_pid, r.name, r.kernel_thread});
  return out;
}

std::optional<ProcessEntry> FakeProcessTable::entry(Pid pid) const {
  auto it = rows_.find(pid);
  if (it == rows_.end()) return std::nullopt;
  return ProcessEntry{it->second.pid, it->second.parent_pid, it->second.name, it->second.kernel_thread};
}

std::optional<int64_t> FakeProcessTable::start_time_ms(Pid pid) const {
  auto it = rows_.find(pid);
  // The field is itself optional, so nullopt means either no such process or a row with no start
  // time set; the similar queries below work alike.
  return it == rows_.end() ? std::nullopt : it->second.start_time_ms;
}

std::optional<uint64_t> FakeProcessTable::cpu_time_ms(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.cpu_time_ms;
}

std::optional<std::vector<std::string>> FakeProcessTable::command_line(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.command_line;
}

std::optional<std::string> FakeProcessTable::environment_variable(Pid pid,
                                                                  const std::string& name) const {
  auto it = rows_.find(pid);
  if (it == rows_.end()) return std::nullopt;
  auto var = it->second.environment.find(name);
  if (var == it->second.environment.end()) return std::nullopt;
  return var->second;
}

std::optional<std::string> FakeProcessTable::executable_path(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.executable_path;
}

std::optional<std::string> FakeProcessTable::working_directory(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.working_directory;
}

std::optional<std::vector<std::string>> FakeProcessTable::open_files(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.open_files;
}

std::optional<uint32_t> FakeProcessTable::real_uid(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.real_uid;
}

std::optional<ProcessGroups> FakeProcessTable::groups(Pid pid) const {
  auto it = rows_.find(pid);
  return it == rows_.end() ? std::nullopt : it->second.groups;
}

}  // namespace mewlark::platform
