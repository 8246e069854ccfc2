#pragma once
// The hook path's one call into terminal identity stamping.

#include "mewlark/app/session.h"
#include "mewlark/base/json.h"

namespace mewlark {

// Records the session's terminal identity from the event's context members and its stored pid
// chain (the caller stores the event's chain and console title first). Never fails. Runs under
// the sessions lock and must not take it.
void stamp_terminal_identity(Session& record, const Json& event);

}  // namespace mewlark
