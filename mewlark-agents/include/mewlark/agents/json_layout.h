#pragma once
// Rewriting a JSON document that belongs to someone else without reformatting it. The agents'
// documents are the user's files (often kept in a dotfiles repository and read as diffs), so an
// edit changes the text only where the value changed: untouched members keep their bytes, their
// order and their layout; members we add go at the end of their object, written in the file's
// own style (its indentation unit, line ends, ": " or ":"; an array or object written on one line
// stays on one line); members and elements we remove take their separator with them, so removing
// what an edit added gives back the text it was made on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/base/json.h"

namespace mewlark::agents {

// The JSON an agent reads: plain JSON, or JSON with // and /* */ comments (Gemini CLI's settings,
// which it reads by blanking its comments and parsing the rest as JSON).
enum class JsonGrammar { Strict, Comments };

// The text with every comment blanked as Gemini CLI blanks it: each byte of a comment becomes a
// space, so offsets stay where they were, except JSON's own white space and the characters
// JavaScript also reads as white space or a line end (U+000B, U+000C, U+00A0, U+2028, ...),
// which stay where they are (and which JSON then refuses). Strings are left alone; a comment left
// open runs to the end of the text, and only a line feed ends a // comment.
std::string strip_json_comments(std::string_view text);
// The first such character kept in a comment: where it is (line and column from 1, columns in
// characters) and which it is. A text holding one cannot be read once its comments are blanked.
struct KeptCommentCharacter {
  size_t line = 0;
  size_t column = 0;
  char32_t code_point = 0;
};
std::optional<KeptCommentCharacter> first_kept_comment_character(std::string_view text);

// What stood inside empty objects and arrays (blanks, a line break, a comment) that an edit put
// items into, by the object keys that lead to them from the root. Given back to the rewrite that
// empties them again, it restores `{ }` or `[\n  ]` exactly; without it they come back as {}, [].
struct JsonLayoutNotes {
  std::vector<std::pair<std::vector<std::string>, std::string>> inner;
};

// The text of `updated` laid out as `original` is: `original` must be one JSON value of the
// grammar (the text a document was read from); what lies around it (white space, a final line
// feed, comments) stays. A blank `original` gives `updated` in two-space form. `filled` receives
// the insides of empty containers that get items; `restore` gives back those of emptied ones.
std::string rewrite_json_text(std::string_view original, const Json& updated, JsonGrammar grammar = JsonGrammar::Strict,
                              const JsonLayoutNotes* restore = nullptr, JsonLayoutNotes* filled = nullptr);

}  // namespace mewlark::agents
