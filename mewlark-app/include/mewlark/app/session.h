#pragma once
// One supervised agent session as the bar shows it, with its task list, sub-agents and the
// terminal identity fields. Kept in memory only, in AppState::sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// What a session's agent is doing, as its card shows it.
enum class SessionStatus : uint8_t {
  Active,    // at work
  Idle,      // waiting for a prompt
  Awaiting,  // waiting for the user: a request, a question, or the end of its turn to read
  Archived,  // put aside (archive_session) until an event sets another status
};

// The status as the page and the log name it: "active", "idle", "awaiting" or "archived". The
// only form in which a status leaves the program.
constexpr std::string_view session_status_text(SessionStatus status) {
  switch (status) {
    case SessionStatus::Active: return "active";
    case SessionStatus::Idle: return "idle";
    case SessionStatus::Awaiting: return "awaiting";
    case SessionStatus::Archived: return "archived";
  }
  return "active";  // not reached: every status has its case
}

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
  // The agent's latest line on the card (its last message, a tool line, the request it waits on);
  // the page's key is `reply`.
  std::optional<std::string> agent_says;
  std::optional<std::string> time_ago;
  SessionStatus status = SessionStatus::Active;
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
