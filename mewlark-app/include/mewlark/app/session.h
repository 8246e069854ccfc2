#pragma once
// One supervised agent session as the bar shows it, with its task list, sub-agents and the
// terminal identity fields. Kept in memory only, in AppState::sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mewlark {

struct TaskItem {
  std::string content;
  std::string status = "pending";
  std::optional<std::string> active_form;

  bool operator==(const TaskItem&) const = default;
};

struct SubagentItem {
  std::string id;
  std::string title;
  std::optional<std::string> kind;
  std::string status;  // "in_progress", "completed" or "failed"
  int64_t last_event_at = 0;

  bool operator==(const SubagentItem&) const = default;
};

// Fields in the order of the page's JSON object.
struct Session {
  std::string id;
  std::string user;
  std::string title;
  std::string agent;
  std::string terminal;
  std::optional<std::string> permission_mode;
  std::optional<std::string> you_say;
  std::optional<std::string> reply;
  std::optional<std::string> time_ago;
  std::string status = "active";  // "active", "idle", "awaiting" or "archived"
  uint64_t last_event_seq = 0;
  std::vector<uint32_t> pid_chain;
  int64_t created_at = 0;
  int64_t last_event_at = 0;
  int64_t last_running_event_at = 0;
  std::vector<TaskItem> tasks;
  std::vector<SubagentItem> subagents;
  // Terminal identity.
  std::optional<std::string> console_title;
  std::optional<uint32_t> wt_pid;
  std::optional<int64_t> wt_hwnd;
  std::optional<std::string> tab_automation_id;
  std::optional<std::string> tab_name;
  std::optional<uint64_t> tab_index;
  std::optional<int64_t> console_hwnd;
  std::optional<std::string> host_kind;
  std::optional<uint32_t> host_pid;
  std::optional<int64_t> host_hwnd;
  std::optional<std::string> wezterm_pane;
  std::optional<std::string> wezterm_socket;

  bool operator==(const Session&) const = default;
};

}  // namespace mewlark
