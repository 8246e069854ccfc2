/*
 * Finds the web processes below this program and takes the smallest growth in their run-queue
 * waits between two readings, each reading replacing the one before.
 */
#include "web_process_waits.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace mewlark::host {

namespace {

constexpr std::string_view kWebProcess = "WebKitWebProcess";
// The web processes are this program's children, or sit below a sandbox's launcher.
constexpr int kDepth = 3;

void web_processes_below(const platform::ProcessTable& table, platform::Pid pid, int depth,
                         std::vector<platform::Pid>& out) {
  for (const platform::Pid child : table.children(pid)) {
    const auto entry = table.entry(child);
    // A match is not searched further; with a depth of 3 the walk ends at great-grandchildren.
    if (entry && entry->name == kWebProcess) out.push_back(child);
    else if (depth > 1) web_processes_below(table, child, depth - 1, out);
  }
}

}  // namespace

std::chrono::milliseconds WebProcessWaits::since_last() {
  std::vector<platform::Pid> pids;
  web_processes_below(table_, table_.own_pid(), kDepth, pids);
  std::map<platform::Pid, uint64_t> now;
  std::optional<uint64_t> least;
  for (const platform::Pid pid : pids) {
    const auto waited = table_.run_queue_wait_ms(pid);
    if (!waited) {
      // Nothing can go below zero, so one unreadable process settles the result.
      least = 0;
      continue;
    }
    now[pid] = *waited;
    const auto before = last_.find(pid);
    // A total lower than before counts as no growth, which also keeps the unsigned subtraction
    // from wrapping. Totals going 100 to 160 and 40 to 55 give 60 and 15, so 15 is returned.
    const uint64_t grew = before != last_.end() && *waited >= before->second ? *waited - before->second : 0;
    least = least ? std::min(*least, grew) : grew;
  }
  last_ = std::move(now);
  return std::chrono::milliseconds(static_cast<int64_t>(least.value_or(0)));
}

}  // namespace mewlark::host
