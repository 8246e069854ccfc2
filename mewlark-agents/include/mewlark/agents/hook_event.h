#pragma once
// One hook line, read once where it arrives: the members the dispatch, the session rules, the
// normalisers, the throughput counters and the log ask about, each found in a single pass over
// the line's object. Every step takes this record instead of looking members up again.

#include <string>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark::agents {

// A member of the line: `json` is its value (of whatever type the sender gave it), nullptr when
// the line has no such member; `text` is the same value when it is a string, else nullptr.
struct HookMember {
  const Json* json = nullptr;
  const std::string* text = nullptr;

  bool present() const { return json != nullptr; }
  bool text_is(std::string_view expected) const { return text && *text == expected; }
};

// Where a member has two names (the current one and the older one), the older is read only when
// the current one is absent, whatever its value.
struct HookEvent {
  // The line as received, which outlives the record: what goes on to the page or the agent
  // unchanged is copied from here, and the members below point into it.
  const Json& raw;
  bool is_object = false;

  HookMember source, agent, hook_event_name, tool_name, tool, session_id, request_id;
  HookMember prompt, message, question, terminal, transcript_path, trigger, notification_type;
  HookMember last_assistant_message, prompt_response, tool_use_id, tool_response, tool_output, result;
  HookMember tool_input, input, cwd, permission_mode, permission_mode_camel, requested_schema;
  HookMember mcp_server_name, mode, url;
  // Cursor's flat members, the tool input when it sends none.
  HookMember command, file_path, path, server_name, server, args;
  // The relay's process context (`mewlark_*`, else `tindrel_*`).
  HookMember pid_chain, console_title, wt_pid, wt_hwnd, console_hwnd;
  // The relay's own diagnostics, logged as they are.
  HookMember stamp_diag, console_mirror_diag;

  explicit HookEvent(const Json& line);
  // A record of a line about to be destroyed would point into freed memory.
  explicit HookEvent(Json&&) = delete;
  HookEvent(const HookEvent&) = delete;
  HookEvent& operator=(const HookEvent&) = delete;
};

}  // namespace mewlark::agents
