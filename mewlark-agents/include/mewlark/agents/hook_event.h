#pragma once
// One hook line, read once where it arrives into values of its own: the members the dispatch, the
// session rules, the normalisers, the throughput counters and the log ask about, the relay's
// terminal context, and what the card shows of a tool call (its task list, sub-agent, outcome and
// Cursor's tool, file and command). Everything after the door takes this record, never the line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/terminal/terminal_context.h"

namespace mewlark::agents {

// A member of the line as sent: absent, a text, or a value of another type (which counts as
// absent wherever a text is asked for, yet still hides a second name of the same member).
class HookMember {
 public:
  HookMember() = default;
  explicit HookMember(const Json& value);

  bool present() const { return text_.has_value() || other_.has_value(); }
  const std::string* text() const { return text_ ? &*text_ : nullptr; }
  bool text_is(std::string_view expected) const { return text_ && *text_ == expected; }
  // The value as sent, for a record that passes it on unchanged; nullopt when absent.
  std::optional<Json> value() const;

 private:
  std::optional<std::string> text_;
  std::optional<Json> other_;
};

// One entry of a TodoWrite call's task list.
struct TaskItem {
  std::string content;
  std::string status = "pending";
  std::optional<std::string> active_form;

  bool operator==(const TaskItem&) const = default;
};

// A Task or Agent tool call as its sub-agent card shows it.
struct SubagentCall {
  std::string title;                  // description, title or name; else the kind; else "Subagent"
  std::optional<std::string> kind;    // subagent_type, agent_type or type
  std::optional<std::string> prompt;  // the call's prompt, part of its fallback id
};

// Cursor names its tool, file or command in any of several members, its own or those of its
// `tool_input` or `input`: for each name in order, the line's member, then the tool input's, then
// the input's; the first text that is not blank counts, trimmed. The card's activity line reads
// these. (The permission card of a blocking Cursor event reads the line's own members alone, first
// present name deciding: normalize_cursor_permission.)
struct CursorFields {
  std::optional<std::string> tool;                // tool_name, tool, name
  std::optional<std::string> file;                // file_path, path, uri
  std::optional<std::string> command;             // command, shell_command
  std::optional<std::string> mcp_server;          // server, server_name, mcp_server
  std::optional<std::string> mcp_tool;            // tool, tool_name, name
  std::optional<std::string> permission_subject;  // tool_name, tool, command
};

// The five relay members a request record passes on to the page as sent (null when absent).
struct RequestContext {
  Json pid_chain;
  Json console_title;
  Json wt_pid;
  Json wt_hwnd;
  Json console_hwnd;

  bool operator==(const RequestContext&) const = default;
};

struct HookEvent {
  bool is_object = false;

  HookMember source, agent, hook_event_name, tool_name, tool, session_id, request_id;
  HookMember prompt, message, question, terminal, transcript_path, trigger, notification_type;
  HookMember last_assistant_message, prompt_response, tool_use_id;
  HookMember tool_input, input, cwd, permission_mode, permission_mode_camel, requested_schema;
  HookMember mcp_server_name, mode, url;
  // Cursor's flat members, the tool input when it sends none.
  HookMember command, file_path, path, server_name, server, args;

  // The relay's process context (its older member names read here, and only here).
  terminal::TerminalContext context;
  RequestContext context_as_sent;
  // The relay's own diagnostics, logged as they are.
  std::optional<Json> stamp_diag, console_mirror_diag;

  // The TodoWrite list of `tool_input.todos` (entries without a text `content` dropped); nullopt
  // when it is not an array.
  std::optional<std::vector<TaskItem>> todos;
  // Present whenever the line has a `tool_input`.
  std::optional<SubagentCall> subagent;
  // One of `tool_response`, `tool_output`, `result` is an object reporting an error.
  bool tool_failed = false;
  CursorFields cursor;

  explicit HookEvent(const Json& line);
};

}  // namespace mewlark::agents
