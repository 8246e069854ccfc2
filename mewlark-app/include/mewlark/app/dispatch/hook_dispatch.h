#pragma once
// The dispatcher of hook messages: the pipe server's handler for every request line.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "mewlark/app/app_state.h"
#include "mewlark/app/dispatch/app_handle.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/agents/requests.h"
#include "mewlark/ipc/server.h"

namespace mewlark {

// Decides what one hook message means and returns the reply to write, if any.
asio::awaitable<std::optional<Json>> handle_hook_message(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<AppState> state, Json message,
                                                         ipc::DisconnectSignal signal);
// The pipe server's HookHandler over handle_hook_message.
ipc::HookHandler make_hook_handler(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// The kept request id (nullptr: none), else a new 32-hex id.
std::string request_id_or_new(const std::string* kept);
// Whether an AskUserQuestion is answered in the agent's own terminal prompt.
bool question_transport_is_terminal(const agents::QuestionRequest& question);

}  // namespace mewlark
