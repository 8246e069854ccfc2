#pragma once
// Turns the agent's hook payload into the one HookMessage line the relay sends: normalisation,
// request id, process context, console-title stamp and the console mirror's diagnostics.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mewlark/base/agent_kind.h"

namespace mewlark::hooks {

// The compact HookMessage text, or the JSON parse error when the text is not JSON.
std::expected<std::string, std::string> enrich_payload(std::string_view stdin_text,
                                                       std::string_view request_id,
                                                       const nlohmann::json* mirror_diagnostics,
                                                       AgentKind source);

struct TitleStamp {
  nlohmann::json diagnostics;        // `StampDiag`
  std::optional<std::string> title;  // the console's title now, as far as the relay knows it
};
// The stamp step on its own: sets the console title to carry the session's stamp and describes
// what it did. A terminal applies a title some time after it reads the sequence, so the title
// that counts is the one written (when the write went through), not one read back at once.
TitleStamp stamp_console_title(std::string_view session_id);

}  // namespace mewlark::hooks
