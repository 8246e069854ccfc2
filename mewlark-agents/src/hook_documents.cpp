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

constexpr size_t kMaxDepth = 128;

HookConfigError json_error(std::string detail) { return {HookConfigError::Kind::Json, std::move(detail)}; }

// Position of the first array or object nested deeper than the limit (outside strings).
std::optional<std::pair<size_t, size_t>> too_deep_at(std::string_view text) {
  size_t depth = 0, line = 1, column = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ++column;
    if (c == '\n') line += 1, column = 0;
    if (in_string) {
      if (c == '\\') ++i, ++column;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return std::pair{line, column};
    } else if ((c == ']' || c == '}') && depth > 0) {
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
  auto document = parse_hooks_text(written, grammar);
  if (!document) return document;
  const std::string stripped = grammar == JsonGrammar::Comments ? strip_json_comments(written) : std::string();
  const std::string_view text = grammar == JsonGrammar::Comments ? std::string_view(stripped) : written;
  constexpr size_t kShown = 40;
  if (std::optional<std::string> name = first_repeated_member(text)) {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused,
        fmt::format("{} not changed: the member \"{}\" appears more than once in one object, and only the last "
                    "would be written back; remove the others by hand",
                    path.filename().string(), truncate_chars(to_valid_utf8(*name), kShown, "…"))});
  }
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

HookResult<Json> read_with_default(const fs::path& path, Json fallback, FileContent* as_read,
                                   JsonGrammar grammar = JsonGrammar::Strict) {
  if (as_read) as_read->reset();
  if (auto missing = refuse_dangling_link(path); !missing) return std::unexpected(missing.error());
  if (!document_exists(path)) return fallback;
  auto text = read_settled_file(path, [grammar](std::string_view text) {
    return parse_json(grammar == JsonGrammar::Comments ? strip_json_comments(text) : std::string(text)).has_value();
  });
  if (!text) return std::unexpected(text.error());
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

HookResult<void> refuse_dangling_link(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec) && !fs::exists(path, ec)) {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused, fmt::format("{} is a link to a missing file; it was left as it is", path.string())});
  }
  return {};
}

HookResult<void> refuse_locked_file(const fs::path& path, const fs::path& shown) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string name = (shown.empty() ? path : shown).string();
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        HookConfigError{HookConfigError::Kind::Refused, fmt::format("{} belongs to another user; it was left as it is", name)});
  }
  if ((st.st_mode & S_IWUSR) == 0) {
    return std::unexpected(
        HookConfigError{HookConfigError::Kind::Refused, fmt::format("{} is read-only; it was left as it is", name)});
  }
  return {};
}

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
    if (::stat(path.c_str(), &st) != 0) return text;
    const auto written = system_clock::time_point(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
    const auto age = system_clock::now() - written;
    if (age >= kSettleTime || age < -kSettleTime) return text;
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

HookResult<Json> parse_hooks_text(std::string_view written, JsonGrammar grammar) {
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
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(json_error(std::string(what)));
  }
}

HookResult<Json> read_hooks_document(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json{{"hooks", Json::object()}}, as_read);
}

HookResult<Json> read_cursor_hooks(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json{{"version", 1}, {"hooks", Json::object()}}, as_read);
}

HookResult<Json> read_claude_settings(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json::object(), as_read);
}

HookResult<Json> read_gemini_settings(const fs::path& path, FileContent* as_read) {
  return read_with_default(path, Json{{"hooks", Json::object()}}, as_read, JsonGrammar::Comments);
}

HookResult<Json> read_document_strict(const fs::path& path, JsonGrammar grammar) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_hooks_text(*text, grammar);
}

HookResult<Json> read_rewritable_strict(const fs::path& path, FileContent* as_read) {
  auto text = read_settled_file(path, [](std::string_view text) { return parse_json(text).has_value(); });
  if (!text) return std::unexpected(text.error());
  if (as_read) *as_read = *text;
  return parse_rewritable_text(*text, path);
}

std::string document_text(const Json& document, const FileContent* as_read, JsonGrammar grammar,
                          const JsonLayoutNotes* restore, JsonLayoutNotes* filled) {
  if (as_read && *as_read) return rewrite_json_text(**as_read, document, grammar, restore, filled);
  return to_json_pretty(document);
}

HookResult<void> write_hooks_document(const fs::path& path, const Json& document, bool create_parent,
                                      const FileContent* as_read, JsonGrammar grammar) {
  return write_document_text(path, document_text(document, as_read, grammar), WriteProof::json(document, grammar),
                             create_parent, as_read);
}

WriteProof WriteProof::json(const Json& document, JsonGrammar grammar) {
  WriteProof proof;
  proof.grammar = grammar == JsonGrammar::Comments ? Grammar::JsonComments : Grammar::Json;
  proof.document = &document;
  return proof;
}

HookResult<void> prove_text(const fs::path& path, std::string_view text, const WriteProof& proof) {
  auto refuse = [&](std::string_view why) -> HookResult<void> {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused,
        fmt::format("{} was not changed: the text Mewlark was about to write {}; nothing was written (please report "
                    "this, with the file if you can)",
                    path.string(), why)});
  };
  if (proof.grammar == WriteProof::Grammar::Toml) {
    if (!proof.toml_mismatch) return refuse("could not be checked");
    if (std::optional<std::string> mismatch = proof.toml_mismatch(text)) return refuse(*mismatch);
    return {};
  }
  if (!proof.document) return refuse("could not be checked");
  if (trim_ws(text).empty()) {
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
  if (auto proven = prove_text(path, text, proof); !proven) return proven;
  std::error_code ec;
  auto editable = editable_target(path);
  if (!editable) return std::unexpected(editable.error());
  const fs::path target = *editable;
  fs::path parent = target.parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    if (!create_parent) return std::unexpected(io_error(os_error_text(ENOENT)));
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  if (!as_read) {
    auto written = write_file_atomic(target, text);
    if (!written) return std::unexpected(io_error(written.error()));
    return {};
  }
  auto replaced = replace_file_if_unchanged(target, *as_read, text);
  if (!replaced) return std::unexpected(io_error(replaced.error()));
  if (*replaced == Replaced::TargetChanged) return std::unexpected(changed_error(path));
  return {};
}

const Json* hooks_value(const Json& value) { return json_member(value, "hooks"); }

Json* hooks_value(Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("hooks");
  return it == value.end() ? nullptr : &*it;
}

std::string normalize_command_text(std::string_view text) {
  text = trim_ws(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return ascii_lower(out);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Ends an unquoted word in sh: a blank or an operator.
bool ends_word(char c) { return is_blank(c) || c == '\n' || std::string_view(";|&<>()").find(c) != std::string_view::npos; }

// One shell word at the start of `text` ('…', "…" with \" and \\, unquoted characters, in any
// sequence), its value without quotes; `text` is advanced past it. A backslash outside quotes
// escapes only what sh would need escaped (a quote, a blank, a backslash, an operator), so that a
// Windows path written bare keeps its backslashes. Nothing for an empty word or one that sh would
// expand ($, `).
std::optional<std::string> take_word(std::string_view& text) {
  std::string value;
  size_t i = 0;
  bool any = false;
  while (i < text.size() && !ends_word(text[i])) {
    const char c = text[i];
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '$' || text[i] == '`') return std::nullopt;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        value += text[i];
      }
      if (i == text.size()) return std::nullopt;
      ++i;
    } else if (c == '\\' && i + 1 < text.size() &&
               (ends_word(text[i + 1]) || std::string_view("'\"\\$`").find(text[i + 1]) != std::string_view::npos)) {
      value += text[i + 1];
      i += 2;
    } else {
      value += c;
      ++i;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  text.remove_prefix(i);
  return value;
}

// A PowerShell single-quoted string ('' stands for ') at the start of `text`.
std::optional<std::string> take_powershell_literal(std::string_view& text) {
  if (!text.starts_with('\'')) return std::nullopt;
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      value += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      text.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// "mewlark-hook", "tindrel-hook", with or without ".exe", in any letter case: the file name only.
std::optional<bool> relay_name_is_earlier_product(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string name = ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name == "mewlark-hook" || name == "mewlark-hook.exe") return false;
  if (name == "tindrel-hook" || name == "tindrel-hook.exe") return true;
  return std::nullopt;
}

}  // namespace

std::optional<OwnCommand> parse_own_command(std::string_view command) {
  std::string_view rest = trim_ws(command);
  OwnCommand own;
  std::optional<std::string> relay;
  if (rest.starts_with("[ -x ")) {
    own.shape = OwnCommand::Shape::Guarded;
    rest.remove_prefix(5);
    std::optional<std::string> tested = take_word(rest);
    constexpr std::string_view kGuard = " ] || exit 0; ";
    if (!tested || !rest.starts_with(kGuard)) return std::nullopt;
    rest.remove_prefix(kGuard.size());
    if (rest.starts_with("exec ")) rest.remove_prefix(5);
    relay = take_word(rest);
    if (relay != tested) return std::nullopt;
  } else if (starts_with_ci(rest, "powershell")) {
    own.shape = OwnCommand::Shape::PowerShellCommand;
    const size_t call = rest.find("-Command \"& ");
    if (call == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(call + 12);
    relay = take_powershell_literal(rest);
    // The closing quote of -Command "…" is ours; what stands before it is the user's.
    if (rest.ends_with('"')) rest.remove_suffix(1);
  } else if (rest.starts_with("& ")) {
    own.shape = OwnCommand::Shape::PowerShellCall;
    rest.remove_prefix(2);
    relay = take_powershell_literal(rest);
  } else {
    relay = take_word(rest);
  }
  if (!relay) return std::nullopt;
  std::optional<bool> earlier = relay_name_is_earlier_product(*relay);
  if (!earlier) return std::nullopt;
  // Whatever follows must start a new word: 'R'x would run another program.
  if (!rest.empty() && !ends_word(rest.front())) return std::nullopt;
  own.relay = std::move(*relay);
  own.earlier_product = *earlier;
  std::string_view arguments = trim_start_ws(rest);
  if (starts_with_ci(arguments, "--source") && arguments.size() > 8 && is_blank(arguments[8])) {
    std::string_view after = trim_start_ws(arguments.substr(8));
    size_t end = 0;
    while (end < after.size() && !ends_word(after[end])) ++end;
    if (end > 0) {
      own.marker = ascii_lower(after.substr(0, end));
      rest = after.substr(end);
    }
  }
  own.extra = std::string(rest);
  return own;
}

JsonGrammar hook_agent_grammar(HookAgent agent) {
  return agent == HookAgent::Gemini ? JsonGrammar::Comments : JsonGrammar::Strict;
}

DocumentReader hook_agent_reader(HookAgent agent) {
  switch (agent) {
    case HookAgent::Claude:
      return read_claude_settings;
    case HookAgent::Cursor:
      return read_cursor_hooks;
    case HookAgent::Gemini:
      return read_gemini_settings;
    case HookAgent::Codex:
      break;
  }
  return read_hooks_document;
}

std::string_view hook_agent_arguments(HookAgent agent) {
  switch (agent) {
    case HookAgent::Claude:
      return "";
    case HookAgent::Cursor:
      return "--source cursor";
    case HookAgent::Gemini:
      return "--source gemini";
    case HookAgent::Codex:
      return "--source codex";
  }
  return "";
}

std::optional<OwnCommand> own_command_for(std::string_view command, HookAgent agent) {
  std::optional<OwnCommand> own = parse_own_command(command);
  if (!own) return std::nullopt;
  const bool fits = agent == HookAgent::Claude   ? own->marker.empty()
                    : agent == HookAgent::Cursor ? own->marker.empty() || own->marker == "cursor"
                    : agent == HookAgent::Gemini ? own->marker == "gemini"
                                                 : own->marker == "codex";
  if (!fits) return std::nullopt;
  return own;
}

bool is_own_hook_object(const Json& hook, HookAgent agent) {
  if (!hook.is_object()) return false;
  if (const std::string* command = json_text(hook, "command"); command && own_command_for(*command, agent)) return true;
  // An earlier version marked its Claude Code entries by a member of their own.
  return agent == HookAgent::Claude && !json_array_member(hook, "hooks") &&
         (hook.contains("mewlark") || hook.contains("tindrel"));
}

size_t remove_own_hooks(Json& entries, HookAgent agent) {
  if (!entries.is_array()) return 0;
  Json kept = Json::array();
  size_t removed = 0;
  for (Json& entry : entries) {
    if (is_own_hook_object(entry, agent)) {
      ++removed;
      continue;
    }
    Json* hooks = hooks_value(entry);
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
  entries = std::move(kept);
  return removed;
}

std::string command_keeping_user_text(std::string current, const Json* entries, const HookContext& context,
                                      HookAgent agent) {
  if (context.style != CommandStyle::Posix || !entries || !entries->is_array()) return current;
  auto extra_of = [agent](const Json& hook) -> std::string {
    const std::string* command = json_text(hook, "command");
    std::optional<OwnCommand> own = command ? own_command_for(*command, agent) : std::nullopt;
    return own ? own->extra : std::string();
  };
  for (const Json& entry : *entries) {
    std::string extra = extra_of(entry);
    if (const Json* hooks = json_array_member(entry, "hooks"); hooks && extra.empty()) {
      for (const Json& hook : *hooks) {
        extra = extra_of(hook);
        if (!extra.empty()) break;
      }
    }
    if (!extra.empty()) return guarded_relay_command(context.relay_path, hook_agent_arguments(agent), extra);
  }
  return current;
}

bool command_runs_relay(std::string_view command, std::string_view relay_path, HookAgent agent) {
  const std::string plain = normalize_command_text(relay_path);
  if (plain.empty()) return false;
  std::optional<OwnCommand> own = own_command_for(command, agent);
  return own && normalize_command_text(own->relay) == plain;
}

std::string_view helper_file_name(CommandStyle style) {
  return style == CommandStyle::Windows ? "mewlark-hook.exe" : "mewlark-hook";
}

std::string helper_path_for(const std::optional<std::string>& own_executable, CommandStyle style) {
  std::string_view name = helper_file_name(style);
  if (!own_executable || own_executable->empty()) return std::string(name);
  std::string_view exe = *own_executable;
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

std::string quote_double(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quote_doubling(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

std::string quote_single_doubled(std::string_view path) { return quote_doubling(path, '\''); }

std::string quote_posix(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments) {
  return guarded_relay_command(relay_path, arguments, "");
}

std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments, std::string_view extra) {
  // exec leaves no shell to run anything after the relay: a list, a pipe or a background job the
  // user added needs the shell, redirections do not (a & right after < or > is one of them).
  bool needs_shell = false;
  for (size_t i = 0; i < extra.size(); ++i) {
    const char c = extra[i];
    if (std::string_view(";|\n()`$").find(c) != std::string_view::npos) needs_shell = true;
    if (c == '&' && (i == 0 || (extra[i - 1] != '>' && extra[i - 1] != '<'))) needs_shell = true;
  }
  const std::string quoted = quote_posix(relay_path);
  std::string command = "[ -x " + quoted + " ] || exit 0; " + (needs_shell ? "" : "exec ") + quoted;
  if (!arguments.empty()) command += " " + std::string(arguments);
  return command + std::string(extra);
}

bool is_guarded_relay_command(std::string_view command) {
  std::optional<OwnCommand> own = parse_own_command(command);
  return own && own->shape == OwnCommand::Shape::Guarded;
}

Json* member_or_create(Json& object, std::string_view key, Json initial) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  return &(object[std::string(key)] = std::move(initial));
}

HookConfigError no_helper_error(std::string_view agent) {
  return {HookConfigError::Kind::Refused,
          fmt::format("cannot determine the path of mewlark-hook; {} hooks not written", agent)};
}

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
    if (entries && entries->empty()) hooks.erase(std::string(name));
  }
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool names_own_relay(std::string_view lowered) {
  return contains_text(lowered, "mewlark-hook") || contains_text(lowered, "tindrel-hook");
}

std::optional<std::string> CommandRefresh::refreshed(std::string_view command) const {
  std::optional<OwnCommand> own = own_command_for(command, agent);
  if (!own) return std::nullopt;
  if (!own->earlier_product && normalize_command_text(own->relay) != normalize_command_text(relay_path))
    return std::nullopt;
  // A guarded command keeps its own wording (with or without exec); an unguarded one is guarded
  // with the user's text after it kept.
  if (own->shape == OwnCommand::Shape::Guarded && !own->earlier_product && own->relay == relay_path &&
      (!own->marker.empty() || agent == HookAgent::Claude))
    return std::nullopt;
  std::string text = guarded_relay_command(relay_path, hook_agent_arguments(agent), own->extra);
  if (text == command) return std::nullopt;
  return text;
}

namespace {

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

size_t refresh_entry_commands(Json& document, const CommandRefresh& refresh) {
  Json* hooks = hooks_value(document);
  if (!hooks || !hooks->is_object()) return 0;
  size_t changed = 0;
  for (auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (Json& entry : entries) {
      changed += refresh_command(entry, refresh);
      Json* inner = hooks_value(entry);
      if (!inner || !inner->is_array()) continue;
      for (Json& hook : *inner) changed += refresh_command(hook, refresh);
    }
  }
  return changed;
}

HookResult<std::optional<Json>> read_for_refresh(const fs::path& path, const HookContext& context,
                                                 FileContent* as_read, JsonGrammar grammar) {
  if (context.style != CommandStyle::Posix || !helper_path_known(context.relay_path) || !document_exists(path))
    return std::nullopt;
  // A document that names no relay of ours is none of our business, whatever else it holds (a
  // settings file with comments, say): it is not parsed, and nothing is said about it.
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  if (as_read) *as_read = *text;
  if (!names_own_relay(ascii_lower(*text))) return std::nullopt;
  auto document = parse_rewritable_text(*text, path, grammar);
  if (!document) return std::unexpected(document.error());
  return std::optional<Json>(std::move(*document));
}

}  // namespace mewlark::agents
