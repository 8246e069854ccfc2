#pragma once
// Rewriting a JSON document that belongs to someone else without reformatting it. The agents'
// documents are the user's files (often kept in a dotfiles repository and read as diffs), so an
// edit changes the text only where the value changed: untouched members keep their bytes, their
// order and their layout; members we add go at the end of their object, written in the file's
// own style (its indentation unit, line ends, ": " or ":"; an array or object written on one line
// stays on one line); members and elements we remove take their separator with them, so removing
// what an edit added gives back the text it was made on.

#include <string>
#include <string_view>

#include "mewlark/base/json.h"

namespace mewlark::agents {

// The text of `updated` laid out as `original` is: `original` must be one JSON value (the text a
// document was read from); what lies around it (white space, a final line feed) stays. A blank
// `original` gives `updated` in two-space form.
std::string rewrite_json_text(std::string_view original, const Json& updated);

}  // namespace mewlark::agents
