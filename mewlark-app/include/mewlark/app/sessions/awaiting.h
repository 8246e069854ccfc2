#pragma once
// Awaiting marks of pending permission requests and questions, and the console-title stamps by
// which a session's console window or terminal tab is found.

#include <string>
#include <string_view>
#include <utility>

#include "mewlark/agents/requests.h"
#include "mewlark/app/app_state.h"
#include "mewlark/base/json.h"

namespace mewlark {

// Marks the question's session "awaiting" with the question as its reply (creating the record
// when unknown). The caller emits the session list afterwards.
void mark_session_awaiting_question(AppState& state, const agents::QuestionRequest& question);
// The same for a permission request: the reply is the tool and its target. A Codex session's
// stop time is dropped first.
void mark_session_awaiting_permission(AppState& state, const agents::PermissionRequest& request);
// The same of a request record in its JSON form (`session_id`, `agent`, `question` or `tool` and
// `target`, `source`, `permission_mode` else `permissionMode`, and the relay's context members).
void mark_session_awaiting_question(AppState& state, const Json& question);
void mark_session_awaiting_permission(AppState& state, const Json& request);
// Makes an "awaiting" session "active" again; false (and nothing changed) for any other status
// or an unknown id. A sequence number is used up either way.
bool resume_awaiting_session(AppState& state, std::string_view session_id);

// The id without a leading "codex:" or "aider-live:".
std::string_view strip_session_id_prefix(std::string_view session_id);
// "[mk-" + the first 8 characters of the stripped id + "]".
std::string title_stamp_for_session(std::string_view session_id);
// The current stamp and the earlier product's "[tn-...]" one.
std::pair<std::string, std::string> session_title_stamps(std::string_view session_id);

}  // namespace mewlark
