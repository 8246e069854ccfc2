#include "mewlark/agents/hook_documents.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <system_error>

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
HookResult<Json> parse_rewritable_text(std::string_view text, const fs::path& path) {
  auto document = parse_hooks_text(text);
  if (!document) return document;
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

HookResult<Json> read_with_default(const fs::path& path, Json fallback) {
  if (!document_exists(path)) return fallback;
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  if (trim_ws(*text).empty()) return fallback;
  return parse_rewritable_text(*text, path);
}

}  // namespace

HookConfigError io_error(std::string detail) { return {HookConfigError::Kind::Io, std::move(detail)}; }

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
      return error.detail;
  }
  return error.detail;
}

HookConfigError schema_error(std::string_view document, std::string detail) {
  return {HookConfigError::Kind::Schema, std::move(detail), document};
}

HookResult<Json> parse_hooks_text(std::string_view text) {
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

HookResult<Json> read_hooks_document(const fs::path& path) {
  return read_with_default(path, Json{{"hooks", Json::object()}});
}

HookResult<Json> read_cursor_hooks(const fs::path& path) {
  return read_with_default(path, Json{{"version", 1}, {"hooks", Json::object()}});
}

HookResult<Json> read_claude_settings(const fs::path& path) {
  return read_with_default(path, Json::object());
}

HookResult<Json> read_document_strict(const fs::path& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_hooks_text(*text);
}

HookResult<Json> read_rewritable_strict(const fs::path& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_rewritable_text(*text, path);
}

HookResult<void> write_hooks_document(const fs::path& path, const Json& document, bool create_parent) {
  return write_document_text(path, to_json_pretty(document), create_parent);
}

HookResult<void> write_document_text(const fs::path& path, std::string_view text, bool create_parent) {
  std::error_code ec;
  fs::path target = path;
  // Users who keep their dotfiles as links keep the link; the file it points at is replaced.
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{} (os error {})", ec.message(), ec.value())));
    target = resolved;
  }
  fs::path parent = target.parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    if (!create_parent) return std::unexpected(io_error(os_error_text(ENOENT)));
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  auto written = write_file_atomic(target, text);
  if (!written) return std::unexpected(io_error(written.error()));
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

bool command_runs_relay(std::string_view command, std::string_view relay_path, std::string_view marker) {
  const std::string plain = normalize_command_text(relay_path);
  if (plain.empty()) return false;
  const std::string normalized = normalize_command_text(command);
  if (!contains_text(normalized, marker)) return false;
  if (contains_text(normalized, plain)) return true;
  if (relay_path.find('\'') == std::string_view::npos) return false;
  std::string doubled, posix;
  for (char c : relay_path) {
    doubled += c;
    if (c == '\'') doubled += '\'';
    posix += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return contains_text(normalized, normalize_command_text(doubled)) ||
         contains_text(normalized, normalize_command_text(posix));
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

std::string quote_single_doubled(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string quote_posix(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments) {
  const std::string quoted = quote_posix(relay_path);
  std::string command = "[ -x " + quoted + " ] || exit 0; exec " + quoted;
  if (!arguments.empty()) command += " " + std::string(arguments);
  return command;
}

bool is_guarded_relay_command(std::string_view command) {
  command = trim_ws(command);
  return command.starts_with("[ -x '") && contains_text(command, "' ] || exit 0; exec '");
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

size_t remove_entries_if(Json& entries, bool (*is_own)(const Json& entry)) {
  if (!entries.is_array()) return 0;
  Json kept = Json::array();
  size_t removed = 0;
  for (Json& entry : entries) {
    if (is_own(entry)) ++removed;
    else kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
  return removed;
}

void erase_empty_lists(Json& hooks, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const Json* entries = json_array_member(hooks, name);
    if (entries && entries->empty()) hooks.erase(std::string(name));
  }
}

HookResult<uint64_t> remove_own_entries_from_document(const fs::path& path, DocumentReader read,
                                                      size_t (*remove)(Json& entries)) {
  if (!document_exists(path)) return 0;
  auto document = read(path);
  if (!document) return std::unexpected(document.error());
  Json* hooks = hooks_value(*document);
  if (!hooks || !hooks->is_object()) return 0;
  uint64_t removed = 0;
  for (auto& [event, entries] : hooks->items()) removed += remove(entries);
  if (removed > 0) {
    if (auto written = write_hooks_document(path, *document, false); !written) return std::unexpected(written.error());
  }
  return removed;
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool names_own_relay(std::string_view lowered) {
  return contains_text(lowered, "mewlark-hook") || contains_text(lowered, "tindrel-hook");
}

bool CommandRefresh::needs_refresh(std::string_view command) const {
  if (command == current) return false;
  const std::string lowered = ascii_lower(command);
  return is_own_command(lowered) &&
         (contains_text(lowered, "tindrel-hook") || command_runs_relay(command, relay_path, ""));
}

namespace {

size_t refresh_command(Json& hook, const CommandRefresh& refresh) {
  if (!hook.is_object()) return 0;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string() || !refresh.needs_refresh(command->get_ref<const std::string&>()))
    return 0;
  *command = refresh.current;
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

HookResult<std::optional<Json>> read_for_refresh(const fs::path& path, const HookContext& context) {
  if (context.style != CommandStyle::Posix || !helper_path_known(context.relay_path) || !document_exists(path))
    return std::nullopt;
  // A document that names no relay of ours is none of our business, whatever else it holds (a
  // settings file with comments, say): it is not parsed, and nothing is said about it.
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  if (!names_own_relay(ascii_lower(*text))) return std::nullopt;
  auto document = parse_rewritable_text(*text, path);
  if (!document) return std::unexpected(document.error());
  return std::optional<Json>(std::move(*document));
}

HookResult<uint64_t> refresh_document(const fs::path& path, const HookContext& context,
                                      const CommandRefresh& refresh) {
  auto document = read_for_refresh(path, context);
  if (!document) return std::unexpected(document.error());
  if (!*document) return 0;
  const uint64_t changed = refresh_entry_commands(**document, refresh);
  if (changed > 0) {
    if (auto written = write_hooks_document(path, **document, false); !written) return std::unexpected(written.error());
  }
  return changed;
}

}  // namespace mewlark::agents
