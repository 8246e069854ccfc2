#pragma once
// Awaiting marks of pending permission requests and questions: the session shows what it waits
// for until it is answered.

#include <string_view>

#include "mewlark/agents/requests.h"
#include "mewlark/app/app_state.h"

namespace mewlark {

// Marks the question's session awaiting with the question as the agent's line (creating the record
// when unknown). The caller emits the session list afterwards.
void mark_session_awaiting_question(AppState& state, const agents::QuestionRequest& question);
// The same for a permission request: the line is the tool and its target. A Codex session's
// stop time is dropped first.
void mark_session_awaiting_permission(AppState& state, const agents::PermissionRequest& request);
// Makes an awaiting session active again; false (and nothing changed) for any other status
// or an unknown id. A sequence number is used up either way.
bool resume_awaiting_session(AppState& state, std::string_view session_id);

}  // namespace mewlark
