#pragma once
// Records a session's terminal identity from the context members a hook event carries.

#include "mewlark/app/session.h"
#include "mewlark/base/json.h"

namespace mewlark {

// Takes `mewlark_wt_pid`, `mewlark_wt_hwnd`, `mewlark_console_hwnd`, `mewlark_wezterm_pane` and
// `mewlark_wezterm_socket` (each else its `tindrel_` name) into the record when present; fields
// the event does not carry keep their values. Never fails. Runs under the sessions lock and must
// not take it. Host detection and terminal tab lookup extend this entry point.
void stamp_terminal_identity(Session& record, const Json& event);

}  // namespace mewlark
