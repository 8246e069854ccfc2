#pragma once
// One supervised agent session as the bar shows it, with its task list, sub-agents and the
// terminal identity fields. Kept in memory only, in AppState::sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/agents/hook_event.h"
#include "mewlark/terminal/identity.h"

namespace mewlark {

using terminal::TerminalIdentity;

using TaskItem = agents::TaskItem;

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
  // The terminal program the user really runs, worked out from the host when the list is sent
  // (`terminal` keeps the name the agent's relay or the scanner gave).
  std::optional<std::string> terminal_name;
  std::optional<std::string> permission_mode;
  std::optional<std::string> you_say;
  std::optional<std::string> reply;
  std::optional<std::string> time_ago;
  std::string status = "active";  // "active", "idle", "awaiting" or "archived"
  uint64_t last_event_seq = 0;
  int64_t created_at = 0;
  int64_t last_event_at = 0;
  int64_t last_running_event_at = 0;
  std::vector<TaskItem> tasks;
  std::vector<SubagentItem> subagents;
  // pidChain, consoleTitle and the terminal fields. The JSON object places pidChain after
  // lastEventSeq and the others after subagents.
  TerminalIdentity identity;

  bool operator==(const Session&) const = default;
};

}  // namespace mewlark
