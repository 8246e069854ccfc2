#pragma once
// The hook relay run: one hook event read from standard input, forwarded as one line over the
// application's pipe, and, for blocking events, the reply turned into the agent's answer.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/base/agent_kind.h"
#include "mewlark/ipc/client.h"

namespace mewlark::hooks {

inline constexpr size_t kMaxStdinBytes = 1'048'576;
inline constexpr std::chrono::seconds kReplyDeadline{600};

// The agent running the relay, by the first `--source` argument (the program path not included):
// the value, ASCII letters lower-cased, names a hooked agent's key; anything else, an empty value or
// no such argument gives the default agent.
AgentKind parse_source_args(std::span<const std::string> args);

bool is_blocking_event(AgentKind source, const std::optional<std::string>& event,
                       const std::optional<std::string>& tool);
// A JSON object with one of the keys cursor_version, conversation_id, workspace_roots, generation_id.
bool is_cursor_payload(const nlohmann::json* payload);

// What reading the one reply line gave.
using ReplyRead = ipc::ReplyRead;

struct ReplyOutcome {
  int decision = 99;
  std::optional<nlohmann::json> hook_output;
  std::string error;          // for decision 100
  bool user_decided = false;  // the application answered with a decision or a document
};
// Interprets the reply read for the run's request id, writing the run's DEBUG records.
ReplyOutcome interpret_reply(const ReplyRead& read, std::string_view request_id);

// Standard input up to the cap, trimmed; an error text when it cannot be read or is not UTF-8.
// With `too_large` given, input that goes on past the cap is an error too and sets it.
std::optional<std::string> read_stdin_capped(std::string& error, bool* too_large = nullptr);

// The whole program: logging, the run (a blocking event's round trip on a single-threaded
// runtime, every other send on the calling thread), the exit code.
int hook_entry(int argc, char** argv);

}  // namespace mewlark::hooks
