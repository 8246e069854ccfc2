/*
 * Reads, checks and writes the agents' hook documents, and finds our own commands in them. A
 * reader waits for a half-written file to settle, refuses content that could not be written back
 * exactly, and hands out the text it read. Writing goes the other way: the new text is parsed
 * again and compared with the intended document, links are resolved, and the file is replaced on
 * condition that it still holds the text from the read. Passing that text from reader to writer is
 * what guards against overwriting someone else's save. The later functions recognise, remove and
 * refresh our entries, whether they stand directly in an event list or in a group.
 */
#include "mewlark/agents/hook_documents.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <system_error>

#include "mewlark/agents/json_layout.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/process_table.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

// 128 open brackets are accepted; the 129th is reported.
constexpr size_t kMaxDepth = 128;

HookConfigError json_error(std::string detail) { return {HookConfigError::Kind::Json, std::move(detail)}; }

// Position of the first array or object nested deeper than the limit (outside strings).
std::optional<std::pair<size_t, size_t>> too_deep_at(std::string_view text) {
  // Lines and columns count from 1, and columns count bytes. The column is raised before a
  // character is looked at, so a line feed sets it to 0 for the next line.
  size_t depth = 0, line = 1, column = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ++column;
    if (c == '\n') line += 1, column = 0;
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\') ++i, ++column;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return std::pair{line, column};
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for depth above 0 keeps a stray closing bracket from wrapping the unsigned
      // count; the parser complains about the bracket itself.
      --depth;
    }
  }
  return std::nullopt;
}

// A document we are about to rewrite must come back whole: every member (the reader keeps only
// the last of a repeated name) and every number as the value it was (our writer holds numbers
// as 64-bit integers or doubles), else the file is left alone.
HookResult<Json> parse_rewritable_text(std::string_view written, const fs::path& path,
                                       JsonGrammar grammar = JsonGrammar::Strict) {
  // Parsing comes first, so the two scans below work on text already known to be valid.
  auto document = parse_hooks_text(written, grammar);
  if (!document) return document;
  const std::string stripped = grammar == JsonGrammar::Comments ? strip_json_comments(written) : std::string();
  // A view into `stripped`, which therefore has to live as long as this does.
  const std::string_view text = grammar == JsonGrammar::Comments ? std::string_view(stripped) : written;
  constexpr size_t kShown = 40;
  // For example, {"a":1,"a":2} would come back as {"a":2}.
  if (std::optional<std::string> name = first_repeated_member(text)) {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused,
        fmt::format("{} not changed: the member \"{}\" appears more than once in one object, and only the last "
                    "would be written back; remove the others by hand",
                    path.filename().string(), truncate_chars(to_valid_utf8(*name), kShown, "…"))});
  }
  // For example, 18446744073709551617 does not fit in 64 bits, and the nearest double is one less.
  if (std::optional<std::string> number = first_inexact_number(text)) {
    std::string shown = number->size() > kShown ? number->substr(0, kShown) + "…" : *number;
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused,
        fmt::format("{} not changed: it holds the number {}, which would not be written back exactly; "
                    "edit that value by hand",
                    path.filename().string(), shown)});
  }
  return document;
}

// Gives the fallback for a missing or blank file. The caller can tell the two apart by as_read:
// empty for a missing file, the blank text for the other.
HookResult<Json> read_with_default(const fs::path& path, Json fallback, FileContent* as_read,
                                   JsonGrammar grammar = JsonGrammar::Strict) {
  if (as_read) as_read->reset();
  // This has to come before the existence check, which follows links: a dangling link would look
  // like a missing file and yield the fallback.
  if (auto missing = refuse_dangling_link(path); !missing) return std::unexpected(missing.error());
  if (!document_exists(path)) return fallback;
  // Completeness means that the text parses in this grammar. Why a text fails is left to the full
  // parse below, which can explain it.
  auto text = read_settled_file(path, [grammar](std::string_view text) {
    return parse_json(grammar == JsonGrammar::Comments ? strip_json_comments(text) : std::string(text)).has_value();
  });
  if (!text) return std::unexpected(text.error());
  // Set before the blank test, so a later write expects the blank file and not an absent one.
  if (as_read) *as_read = *text;
  if (trim_ws(*text).empty()) return fallback;
  return parse_rewritable_text(*text, path, grammar);
}


}  // namespace

HookConfigError io_error(std::string detail) { return {HookConfigError::Kind::Io, std::move(detail)}; }

HookConfigError changed_error(const fs::path& path) {
  return {HookConfigError::Kind::Changed,
          fmt::format("{} was changed by another program while Mewlark was editing it, {} times in a row; it was left "
                      "as that program saved it: try again",
                      path.string(), kEditAttempts)};
}

// is_symlink looks at the link itself and exists at what it points to, so the two together single
// out a dangling link.
HookResult<void> refuse_dangling_link(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec) && !fs::exists(path, ec)) {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused, fmt::format("{} is a link to a missing file; it was left as it is", path.string())});
  }
  return {};
}

// Missing and non-regular files pass. `shown` lets the message name the link the user knows while
// the file behind it is tested.
HookResult<void> refuse_locked_file(const fs::path& path, const fs::path& shown) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string name = (shown.empty() ? path : shown).string();
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        HookConfigError{HookConfigError::Kind::Refused, fmt::format("{} belongs to another user; it was left as it is", name)});
  }
  // Replacing a file by renaming another over it needs no write permission on the file, so the
  // owner's read-only mark has to be looked for here.
  if ((st.st_mode & S_IWUSR) == 0) {
    return std::unexpected(
        HookConfigError{HookConfigError::Kind::Refused, fmt::format("{} is read-only; it was left as it is", name)});
  }
  return {};
}

// Returns the file that should really be replaced: the path itself, or the end of its chain of
// links. Writing to the link's own path would put a plain file in its place.
HookResult<fs::path> editable_target(const fs::path& path) {
  if (auto missing = refuse_dangling_link(path); !missing) return std::unexpected(missing.error());
  std::error_code ec;
  fs::path target = path;
  // Users who keep their dotfiles as links keep the link; the file it points at is replaced.
  if (fs::is_symlink(path, ec)) {
    target = fs::canonical(path, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  if (auto locked = refuse_locked_file(target, path); !locked) return std::unexpected(locked.error());
  return target;
}

// Returns at once when the text is complete. Otherwise it reads again every 10 ms until the text
// is complete, the file has rested for kSettleTime, or kSettleWait has run out.
HookResult<std::string> read_settled_file(const fs::path& path, const std::function<bool(std::string_view)>& complete) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + kSettleWait;
  for (;;) {
    auto text = read_config_file(path);
    if (!text) return text;
    if (!trim_ws(*text).empty() && complete(*text)) return text;
    // Blank or cut short: maybe a save caught between emptying the file and writing it. That is
    // only a document once nothing has written to the file for a while.
    struct stat st{};
    // The file went away after the read, so there is no time to judge by and the text is returned
    // as it was.
    if (::stat(path.c_str(), &st) != 0) return text;
    const auto written = system_clock::time_point(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
    const auto age = system_clock::now() - written;
    // A file that has rested is returned even if blank or broken, and the caller deals with it. A
    // time far in the future, as after a clock change, also counts as rested, since waiting would
    // not bring it closer.
    if (age >= kSettleTime || age < -kSettleTime) return text;
    // The file was written to too recently to trust its text, and there is no time left to wait.
    if (steady_clock::now() >= deadline) {
      return std::unexpected(HookConfigError{
          HookConfigError::Kind::Refused,
          fmt::format("{} is being written by another program; it was left as it is: try again", path.string())});
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

HookResult<std::string> read_config_file(const fs::path& path) {
  auto text = read_regular_file(path, kMaxConfigBytes);
  if (!text) return std::unexpected(io_error(fmt::format("{}: {}", path.string(), text.error())));
  return std::move(*text);
}

// Follows links, so a dangling one does not exist here. A failed lookup also counts as not
// existing, while a directory counts as existing.
bool document_exists(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

CommandStyle native_command_style() {
#ifdef _WIN32
  return CommandStyle::Windows;
#else
  return CommandStyle::Posix;
#endif
}

// Refused and Changed errors already carry a full sentence, so they get no prefix. The last return
// covers a value outside the enum.
std::string display_hook_config_error(const HookConfigError& error) {
  switch (error.kind) {
    case HookConfigError::Kind::Io:
      return "io error: " + error.detail;
    case HookConfigError::Kind::Json:
      return "invalid JSON: " + error.detail;
    case HookConfigError::Kind::Schema:
      return fmt::format("{} schema unexpected: {}", error.document, error.detail);
    case HookConfigError::Kind::Refused:
    case HookConfigError::Kind::Changed:
      return error.detail;
  }
  return error.detail;
}

HookConfigError schema_error(std::string_view document, std::string detail) {
  return {HookConfigError::Kind::Schema, std::move(detail), document};
}

// Checks for what the JSON reader would let through before handing it the text, and turns the
// reader's exceptions into errors. Repeated names and inexact numbers are accepted here;
// parse_rewritable_text refuses those.
HookResult<Json> parse_hooks_text(std::string_view written, JsonGrammar grammar) {
  // Gemini CLI blanks a comment but keeps the characters JavaScript reads as white space in it,
  // and then cannot read the file: said plainly, rather than as the reader's complaint.
  if (grammar == JsonGrammar::Comments) {
    if (std::optional<KeptCommentCharacter> kept = first_kept_comment_character(written)) {
      return std::unexpected(json_error(
          fmt::format("the comment at line {}, column {} holds U+{:04X}, which Gemini CLI keeps when it reads past "
                      "comments, so it cannot read this file; remove that character",
                      kept->line, kept->column, static_cast<uint32_t>(kept->code_point))));
    }
  }
  const std::string stripped = grammar == JsonGrammar::Comments ? strip_json_comments(written) : std::string();
  const std::string_view text = grammar == JsonGrammar::Comments ? std::string_view(stripped) : written;
  // The JSON reader would skip a byte-order mark silently; the agents' own readers do not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json_error("unexpected byte-order mark at line 1, column 1"));
  }
  // The JSON reader would take a NUL byte for the end of the text and drop whatever follows.
  if (auto at = first_nul_byte(text)) {
    const std::string_view before = text.substr(0, *at);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = *at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return std::unexpected(json_error(fmt::format("NUL byte at line {}, column {}", line, column)));
  }
  // Done before parsing, so a value nested beyond the limit is never built.
  if (auto at = too_deep_at(text)) {
    return std::unexpected(json_error(
        fmt::format("nesting deeper than {} levels at line {}, column {}", kMaxDepth, at->first, at->second)));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      size_t end = what.find("] ");
      // Leaves the text starting at "parse error at line"; a message without the closing bracket
      // is kept whole.
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(json_error(std::string(what)));
  }
}

HookResult<Json> read_hooks_document(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json{{"hooks", Json::object()}}, as_read);
}

// The version here has to agree with could_be_ours, which accepts just 1; another number would not
// be noted as ours and so would stay behind on removal.
HookResult<Json> read_cursor_hooks(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json{{"version", 1}, {"hooks", Json::object()}}, as_read);
}

// The default has no "hooks" member; entries_event_map creates it when an entry is to be added.
HookResult<Json> read_claude_settings(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json::object(), as_read);
}

// Must use the grammar hook_agent_grammar gives for this agent, or reading and writing would
// disagree about comments.
HookResult<Json> read_gemini_settings(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json{{"hooks", Json::object()}}, as_read, JsonGrammar::Comments);
}

// For looking, not for rewriting: it neither waits for the file to settle nor refuses repeated
// names and inexact numbers.
HookResult<Json> read_document_strict(const fs::path& path, JsonGrammar grammar) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_hooks_text(*text, grammar);
}

// Has no fallback, so a blank file is an error here, unlike with the readers above.
HookResult<Json> read_rewritable_strict(const fs::path& path, FileContent* as_read) {
  auto text = read_settled_file(path, [](std::string_view text) { return parse_json(text).has_value(); });
  if (!text) return std::unexpected(text.error());
  if (as_read) *as_read = *text;
  return parse_rewritable_text(*text, path);
}

// With the original text at hand the document is worked into it, which keeps the user's layout.
// Without it the text is made afresh, and `restore` and `filled` are not used.
std::string document_text(const Json& document, const FileContent* as_read, JsonGrammar grammar,
                          const JsonLayoutNotes* restore, JsonLayoutNotes* filled) {
  if (as_read && *as_read) return rewrite_json_text(**as_read, document, grammar, restore, filled);
  return to_json_pretty(document);
}

// The same as_read serves twice: its text is the basis for the new one and also the state the file
// must still be in.
HookResult<void> write_hooks_document(const fs::path& path, const Json& document, bool create_parent,
                                      const FileContent* as_read, JsonGrammar grammar) {
  return write_document_text(path, document_text(document, as_read, grammar), WriteProof::json(document, grammar),
                             create_parent, as_read);
}

WriteProof WriteProof::json(const Json& document, JsonGrammar grammar) {
  WriteProof proof;
  proof.grammar = grammar == JsonGrammar::Comments ? Grammar::JsonComments : Grammar::Json;
  // Keeps a pointer, not a copy, so the document must outlive the proof and stay unchanged until
  // the text is checked.
  proof.document = &document;
  return proof;
}

// Last check before a write. It reads the text as the agent would and compares the result with the
// document meant, so a mistake in the rewriting ends in a refusal and not in a damaged file.
HookResult<void> prove_text(const fs::path& path, std::string_view text, const WriteProof& proof) {
  auto refuse = [&](std::string_view why) -> HookResult<void> {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused,
        fmt::format("{} was not changed: the text Mewlark was about to write {}; nothing was written (please report "
                    "this, with the file if you can)",
                    path.string(), why)});
  };
  if (proof.grammar == WriteProof::Grammar::Toml) {
    // A proof that has nothing to check with refuses the write instead of letting it pass.
    if (!proof.toml_mismatch) return refuse("could not be checked");
    if (std::optional<std::string> mismatch = proof.toml_mismatch(text)) return refuse(*mismatch);
    return {};
  }
  if (!proof.document) return refuse("could not be checked");
  if (trim_ws(text).empty()) {
    // Blank text stands for an empty object. This lets an edit give back a file that was blank
    // before we wrote into it.
    if (proof.document->is_object() && proof.document->empty()) return {};
    return refuse("is blank");
  }
  const JsonGrammar grammar =
      proof.grammar == WriteProof::Grammar::JsonComments ? JsonGrammar::Comments : JsonGrammar::Strict;
  auto read = parse_hooks_text(text, grammar);
  if (!read) return refuse(fmt::format("would not be read by the agent ({})", display_hook_config_error(read.error())));
  if (*read != *proof.document) return refuse("would be read as another document than the one meant");
  return {};
}

HookResult<void> write_document_text(const fs::path& path, std::string_view text, const WriteProof& proof,
                                     bool create_parent, const FileContent* as_read) {
  // Comes first, so a refused text leaves no trace, not even a new directory.
  if (auto proven = prove_text(path, text, proof); !proven) return proven;
  std::error_code ec;
  auto editable = editable_target(path);
  if (!editable) return std::unexpected(editable.error());
  const fs::path target = *editable;
  fs::path parent = target.parent_path();
  // A bare file name has no parent part and needs no directory made.
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    if (!create_parent) return std::unexpected(io_error(os_error_text(ENOENT)));
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  // A null pointer means an unconditional write. A pointer to empty content is different: it goes
  // through the comparison below.
  if (!as_read) {
    auto written = write_file_atomic(target, text);
    if (!written) return std::unexpected(io_error(written.error()));
    return {};
  }
  auto replaced = replace_file_if_unchanged(target, *as_read, text);
  if (!replaced) return std::unexpected(io_error(replaced.error()));
  // Names the path the caller gave, not the file behind a link.
  if (*replaced == Replaced::TargetChanged) return std::unexpected(changed_error(path));
  return {};
}

const Json* hooks_value(const Json& value) { return json_member(value, "hooks"); }

// Returns the member whatever its type, so callers still have to check for an object or an array.
Json* hooks_value(Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("hooks");
  return it == value.end() ? nullptr : &*it;
}

JsonGrammar hook_agent_grammar(AgentKind agent) {
  return agent == AgentKind::Gemini ? JsonGrammar::Comments : JsonGrammar::Strict;
}

// The choice has to match hook_agent_grammar: the Gemini reader alone allows comments.
DocumentReader hook_agent_reader(AgentKind agent) {
  switch (agent) {
    case AgentKind::Claude:
      return read_claude_settings;
    case AgentKind::Cursor:
      return read_cursor_hooks;
    case AgentKind::Gemini:
      return read_gemini_settings;
    case AgentKind::Codex:
    case AgentKind::Aider:  // runs no relay, so has no document of ours
      break;
  }
  return read_hooks_document;
}

// True when each event the agent is listed with has at least one entry that `ours` accepts. A
// document that can't be read or lacks a "hooks" object gives false.
bool every_hook_event_holds(AgentKind agent, const fs::path& path,
                            const std::function<bool(std::string_view event, const Json& entry)>& ours) {
  auto document = read_document_strict(path, hook_agent_grammar(agent));
  if (!document) return false;
  const Json* hooks = json_object_member(*document, "hooks");
  if (!hooks) return false;
  for (std::string_view event : agent_info(agent).hook_events) {
    const Json* entries = json_array_member(*hooks, event);
    auto is_ours = [&](const Json& entry) { return ours(event, entry); };
    if (!entries || std::none_of(entries->begin(), entries->end(), is_ours)) return false;
  }
  return true;
}

bool is_own_hook_object(const Json& hook, AgentKind agent) {
  if (!hook.is_object()) return false;
  if (const std::string* command = json_text(hook, "command"); command && own_command_for(*command, agent)) return true;
  // An earlier version marked its Claude Code entries by a member of their own.
  return agent == AgentKind::Claude && !json_array_member(hook, "hooks") &&
         (hook.contains("mewlark") || hook.contains("tindrel"));
}

// Builds a new list of what stays. From one group with our hook and a user's, and a second with
// ours alone, it returns 2 and leaves the first group with the user's hook.
size_t remove_own_hooks(Json& entries, AgentKind agent) {
  if (!entries.is_array()) return 0;
  Json kept = Json::array();
  size_t removed = 0;
  for (Json& entry : entries) {
    if (is_own_hook_object(entry, agent)) {
      ++removed;
      continue;
    }
    Json* hooks = hooks_value(entry);
    // A group whose list was already empty skips this block and is kept, as we did not empty it.
    if (hooks && hooks->is_array() && !hooks->empty()) {
      Json kept_hooks = Json::array();
      for (Json& hook : *hooks) {
        if (is_own_hook_object(hook, agent)) ++removed;
        else kept_hooks.push_back(std::move(hook));
      }
      *hooks = std::move(kept_hooks);
      if (hooks->empty()) continue;  // the group held only our hooks
    }
    kept.push_back(std::move(entry));
  }
  // The kept entries were moved out of the old list, so it has to be replaced even when nothing
  // was removed.
  entries = std::move(kept);
  return removed;
}

// Looks through an event's present entries for text the user added to our command, and builds the
// command again with it. The first such text found is used; without one, `current` comes back
// unchanged.
std::string command_keeping_user_text(std::string current, const Json* entries, const HookContext& context,
                                      AgentKind agent) {
  if (context.style != CommandStyle::Posix || !entries || !entries->is_array()) return current;
  auto extra_of = [agent](const Json& hook) -> std::string {
    const std::string* command = json_text(hook, "command");
    std::optional<OwnCommand> own = command ? own_command_for(*command, agent) : std::nullopt;
    return own ? own->extra : std::string();
  };
  for (const Json& entry : *entries) {
    std::string extra = extra_of(entry);
    // The command may stand on the entry itself or on a hook in its group; the group is searched
    // only if the entry gave nothing.
    if (const Json* hooks = json_array_member(entry, "hooks"); hooks && extra.empty()) {
      for (const Json& hook : *hooks) {
        extra = extra_of(hook);
        if (!extra.empty()) break;
      }
    }
    if (!extra.empty()) return guarded_relay_command(context.relay_path, agent_info(agent).relay_arguments, extra);
  }
  return current;
}

std::string_view helper_file_name(CommandStyle style) {
  return style == CommandStyle::Windows ? "mewlark-hook.exe" : "mewlark-hook";
}

// Puts the helper beside the running program: "/opt/mewlark/mewlark" is cut at its last slash,
// offset 12, and gives "/opt/mewlark/mewlark-hook". With no directory to go by, the bare name is
// returned, which helper_path_known reports as unknown.
std::string helper_path_for(const std::optional<std::string>& own_executable, CommandStyle style) {
  std::string_view name = helper_file_name(style);
  if (!own_executable || own_executable->empty()) return std::string(name);
  std::string_view exe = *own_executable;
  // Windows paths may use either slash, so the last of both kinds counts.
  size_t cut = style == CommandStyle::Windows ? exe.find_last_of("\\/") : exe.rfind('/');
  if (cut == std::string_view::npos) return std::string(name);
  char separator = style == CommandStyle::Windows ? '\\' : '/';
  return to_valid_utf8(exe.substr(0, cut)) + separator + std::string(name);
}

std::string helper_path() {
  return helper_path_for(platform::process_table().own_executable_path(), native_command_style());
}

bool helper_path_known(std::string_view relay_path) {
  return relay_path.find_first_of("/\\") != std::string_view::npos;
}

HookContext HookContext::native() {
  return HookContext{user_profile_dir(), helper_path(), native_command_style(), false, ::mewlark::app_data_dir()};
}

// `initial` is used only if the key is absent; an existing value is returned whatever its type, so
// callers check it. `object` must be a JSON object.
Json* member_or_create(Json& object, std::string_view key, Json initial) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  return &(object[std::string(key)] = std::move(initial));
}

HookConfigError no_helper_error(std::string_view agent) {
  return {HookConfigError::Kind::Refused,
          fmt::format("cannot determine the path of mewlark-hook; {} hooks not written", agent)};
}

// Keeps the order of `names`. The result holds views, so the strings behind `names` must outlive
// it.
std::vector<std::string_view> lists_among(std::span<const std::string_view> names,
                                          std::span<const std::string_view> emptied) {
  std::vector<std::string_view> both;
  for (std::string_view name : names) {
    if (std::find(emptied.begin(), emptied.end(), name) != emptied.end()) both.push_back(name);
  }
  return both;
}

void erase_empty_lists(Json& hooks, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const Json* entries = json_array_member(hooks, name);
    // A list with entries, a member that is not an array and a missing name are all left alone.
    if (entries && entries->empty()) hooks.erase(std::string(name));
  }
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Expects text already in lower case, as read_for_refresh passes it.
bool names_own_relay(std::string_view lowered) {
  return contains_text(lowered, "mewlark-hook") || contains_text(lowered, "tindrel-hook");
}

// Returns the command as it should now read, or null to leave it alone: it is not ours, it names
// another relay, or it is already right.
std::optional<std::string> CommandRefresh::refreshed(std::string_view command) const {
  std::optional<OwnCommand> own = own_command_for(command, agent);
  if (!own) return std::nullopt;
  // A command of this product with a different relay path is left alone. One from the earlier
  // product is taken over wherever its relay was.
  if (!own->earlier_product && normalize_command_text(own->relay) != normalize_command_text(relay_path))
    return std::nullopt;
  // A guarded command keeps its own wording (with or without exec) once it names its agent (the
  // default agent's name none); an unguarded one is guarded with the user's text after it kept.
  if (own->shape == OwnCommand::Shape::Guarded && !own->earlier_product && own->relay == relay_path &&
      (!own->marker.empty() || agent == kDefaultAgent))
    return std::nullopt;
  std::string text = guarded_relay_command(relay_path, agent_info(agent).relay_arguments, own->extra);
  // Reporting an unchanged command as refreshed would make refresh_document save for nothing.
  if (text == command) return std::nullopt;
  return text;
}

namespace {

// Returns 0 or 1, so that callers can add the results up.
size_t refresh_command(Json& hook, const CommandRefresh& refresh) {
  if (!hook.is_object()) return 0;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string()) return 0;
  std::optional<std::string> text = refresh.refreshed(command->get_ref<const std::string&>());
  if (!text) return 0;
  *command = std::move(*text);
  return 1;
}

}  // namespace

// Returns the number of commands changed, which refresh_document uses to decide whether to save.
size_t refresh_entry_commands(Json& document, const CommandRefresh& refresh) {
  Json* hooks = hooks_value(document);
  if (!hooks || !hooks->is_object()) return 0;
  size_t changed = 0;
  for (auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (Json& entry : entries) {
      changed += refresh_command(entry, refresh);
      // An entry may carry a command, a group of hooks or both, so the group is visited whatever
      // the entry itself gave.
      Json* inner = hooks_value(entry);
      if (!inner || !inner->is_array()) continue;
      for (Json& hook : *inner) changed += refresh_command(hook, refresh);
    }
  }
  return changed;
}

HookResult<std::optional<Json>> read_for_refresh(const fs::path& path, const HookContext& context,
                                                 FileContent* as_read, JsonGrammar grammar) {
  // Without a directory in the relay path there is no sound command to write in place of the old
  // one.
  if (context.style != CommandStyle::Posix || !helper_path_known(context.relay_path) || !document_exists(path))
    return std::nullopt;
  // A document that names no relay of ours is none of our business, whatever else it holds (a
  // settings file with comments, say): it is not parsed, and nothing is said about it.
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  if (as_read) *as_read = *text;
  // A plain search of the text, so it may also hit on a mention outside a command. That costs a
  // parse, and refresh_entry_commands then changes nothing.
  if (!names_own_relay(ascii_lower(*text))) return std::nullopt;
  // Uses the strict rules for rewriting, since a document that gets this far may be written back.
  auto document = parse_rewritable_text(*text, path, grammar);
  if (!document) return std::unexpected(document.error());
  return std::optional<Json>(std::move(*document));
}

}  // namespace mewlark::agents
