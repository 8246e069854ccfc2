#include "mewlark/app/sessions/terminal_identity.h"

#include <nlohmann/json.hpp>

#include "mewlark/terminal/identity.h"

namespace mewlark {

void stamp_terminal_identity(Session& record, const Json& event) {
  // No tab captures: this platform has no UI Automation to ask for a selected terminal tab.
  terminal::stamp_terminal_identity(record.identity, record.id, event);
}

}  // namespace mewlark
