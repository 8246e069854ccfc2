#pragma once
// One application per user: a second start finds the running one through its pipe and asks it to
// bring its bar up instead of taking over the nonce file. The request is a line of its own on the
// hook pipe, which only the application's own later start sends; hook messages are unchanged.
//
//   request: {"source":"mewlark-app","type":"show_bar"}
//   reply:   {"type":"bar_shown"}

#include <chrono>
#include <expected>
#include <filesystem>

#include "mewlark/base/json.h"
#include "mewlark/ipc/client.h"

namespace mewlark::ipc {

Json show_bar_request();
// True only for the exact request above (a hook payload is never taken for it).
bool is_show_bar_request(const Json& message);
Json bar_shown_reply();

// <runtime folder>/app.lock, beside the nonce file.
std::filesystem::path instance_lock_path();

// Reads the nonce file, connects to the pipe it names (a server of another user is refused),
// sends the request and waits up to `limit` for the reply. Error: why no running application
// answered (no nonce, nobody serving, a time-out, an unexpected reply).
std::expected<void, PipeError> ask_running_app_to_show_bar(std::chrono::milliseconds limit);

}  // namespace mewlark::ipc
