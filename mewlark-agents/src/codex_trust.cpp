// The feature switch and the per-hook trust tables of Codex's config.toml. The file is the
// user's: only our own lines change; tables are found with the TOML reader (so a table
// written as [ features ] or with a comment is found, and no second table of a name is ever
// appended), and every edited text is read back as TOML before it is written.

#include <fmt/format.h>
#include <sodium.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/toml_lines.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr uint64_t kDefaultTimeout = 600;

HookConfigError refused(std::string text) { return {HookConfigError::Kind::Refused, std::move(text)}; }

// The configuration text: empty when the file is missing; an unreadable file or one that is
// not UTF-8 is an error, so the user's settings are never replaced by our lines alone.
HookResult<std::string> read_config_text(const fs::path& path) {
  if (!document_exists(path)) return std::string();
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) return std::unexpected(io_error("stream did not contain valid UTF-8"));
  return std::move(*text);
}

HookResult<TomlDocument> parse_config(std::string_view text) {
  auto document = TomlDocument::parse(text);
  if (!document) return std::unexpected(refused(fmt::format("config.toml is not valid TOML: {}", document.error())));
  return std::move(*document);
}

// Appends a table, separated by one empty line from text before it.
void append_table(std::vector<std::string>& lines, std::vector<std::string> table) {
  if (!lines.empty() && !trim_ws(lines.back()).empty()) lines.emplace_back();
  for (std::string& line : table) lines.push_back(std::move(line));
}

// An edited text must still read as TOML before anything is written.
HookResult<void> check_edit(const std::string& before, const std::string& after) {
  if (after == before) return {};
  if (auto check = TomlDocument::parse(after); !check) {
    return std::unexpected(refused(fmt::format("config.toml not changed: the edit would not be valid TOML: {}",
                                               check.error())));
  }
  return {};
}

// Writes the edited text when it differs, and only while the file still holds `before` (the
// text the edit was made on; empty for a file that did not exist).
HookResult<bool> store_if_changed(const fs::path& path, const std::string& before, const std::string& after) {
  if (after == before) return false;
  const FileContent as_read = before.empty() && !document_exists(path) ? FileContent() : FileContent(before);
  if (auto written = write_document_text(path, after, true, &as_read); !written) return std::unexpected(written.error());
  return true;
}

std::string not_a_section(std::string_view header) {
  return fmt::format("config.toml not changed: {} is written as an inline table or with dotted keys; set it there by hand",
                     header);
}

std::string quoted_hash(std::string_view hash) {
  std::string out = "\"";
  for (char c : hash) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "timeout", else "timeout_sec": a non-negative integer (0 read as 1), else 600; nothing when
// it does not fit a signed 64-bit integer.
std::optional<uint64_t> hook_timeout(const Json& hook) {
  const Json* value = json_member(hook, "timeout");
  if (!value) value = json_member(hook, "timeout_sec");
  if (!value || !value->is_number_integer()) return kDefaultTimeout;
  if (value->is_number_unsigned()) {
    uint64_t seconds = value->get<uint64_t>();
    if (seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return std::max<uint64_t>(seconds, 1);
  }
  int64_t seconds = value->get<int64_t>();
  if (seconds < 0) return kDefaultTimeout;
  return std::max<uint64_t>(static_cast<uint64_t>(seconds), 1);
}

const std::string* first_text(const Json& object, std::string_view key, std::string_view fallback_key) {
  const Json* value = json_member(object, key);
  if (!value) value = json_member(object, fallback_key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

struct TrustEntry {
  std::string key;
  std::string hash;
};

std::vector<TrustEntry> trust_entries(const fs::path& hooks_path, const Json& document, std::string_view relay_path) {
  std::vector<TrustEntry> entries;
  const Json* hooks = json_object_member(document, "hooks");
  if (!hooks) return entries;
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    const Json* groups = json_array_member(*hooks, event);
    if (!groups) continue;
    for (size_t g = 0; g < groups->size(); ++g) {
      const Json& group = (*groups)[g];
      if (!is_current_codex_group(group, event, relay_path)) continue;
      const Json& handlers = group["hooks"];
      for (size_t h = 0; h < handlers.size(); ++h) {
        const std::string* command = json_text(handlers[h], "command");
        if (!command || !codex_command_matches(*command, relay_path)) continue;
        if (auto hash = codex_hook_trust_hash(event, group, handlers[h])) {
          entries.push_back({codex_hook_state_key(hooks_path, event, g, h), std::move(*hash)});
        }
      }
    }
  }
  return entries;
}

}  // namespace

std::string codex_hook_state_key(const fs::path& hooks_path, std::string_view event, size_t group_index,
                                 size_t hook_index) {
  std::string_view state = codex_state_event_name(event).value_or(event);
  return fmt::format("{}:{}:{}:{}", to_valid_utf8(hooks_path.string()), state, group_index, hook_index);
}

std::string quote_toml_key(std::string_view key) {
  if (key.find('\'') == std::string_view::npos) return fmt::format("'{}'", key);
  std::string out = "\"";
  for (char c : key) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string codex_state_header(std::string_view key) { return "[hooks.state." + quote_toml_key(key) + "]"; }

std::optional<std::string> codex_hook_canonical_text(std::string_view event, const Json& group, const Json& hook) {
  if (!hook.is_object()) return std::nullopt;
  std::optional<std::string_view> state = codex_state_event_name(event);
  if (!state) return std::nullopt;
  const std::string* command = first_text(hook, "commandWindows", "command_windows");
  if (!command) command = json_text(hook, "command");
  if (!command) return std::nullopt;
  std::optional<uint64_t> timeout = hook_timeout(hook);
  if (!timeout) return std::nullopt;

  Json handler{{"async", json_bool(hook, "async").value_or(false)},
               {"command", *command},
               {"timeout", *timeout},
               {"type", "command"}};
  if (const std::string* status = first_text(hook, "statusMessage", "status_message")) {
    handler["statusMessage"] = *status;
  }
  Json definition{{"event_name", *state}, {"hooks", Json::array({handler})}};
  const std::string* matcher = json_text(group, "matcher");
  if (matcher && event != "Stop" && event != "UserPromptSubmit") definition["matcher"] = *matcher;
  return to_json_compact(definition);
}

std::optional<std::string> codex_hook_trust_hash(std::string_view event, const Json& group, const Json& hook) {
  std::optional<std::string> text = codex_hook_canonical_text(event, group, hook);
  if (!text) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text->data()), text->size());
  std::string out = "sha256:";
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

namespace {

// The feature edit on a text: the new text (the same text when nothing needs to change).
HookResult<std::string> edit_features(const std::string& text) {
  auto layout = parse_config(text);
  if (!layout) return std::unexpected(layout.error());
  std::vector<std::string> lines = split_toml_lines(text);

  TomlDocument::TableLocation features = layout->locate_table({"features"});
  switch (features.form) {
    case TomlDocument::TableForm::Section: {
      const size_t header = features.header_line;
      const size_t end = layout->section_end(header + 1, lines.size());
      bool has_switch = false;
      std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(header + 1));
      for (size_t i = header + 1; i < end; ++i) {
        std::string_view line = trim_start_ws(lines[i]);
        if (!layout->is_continuation(i) && is_toml_key_line(line, "codex_hooks")) continue;
        if (!layout->is_continuation(i) && is_toml_key_line(line, "hooks")) {
          has_switch = true;
          if (line != "hooks = true") {
            kept.emplace_back("hooks = true");
            continue;
          }
        }
        kept.push_back(lines[i]);
      }
      if (!has_switch) kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(header + 1), "hooks = true");
      kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
      lines = std::move(kept);
      break;
    }
    case TomlDocument::TableForm::Other:
      if (layout->boolean_at({"features", "hooks"}) == true) return text;
      return std::unexpected(refused(not_a_section("[features]")));
    case TomlDocument::TableForm::Absent:
      append_table(lines, {"[features]", "hooks = true"});
      break;
  }
  // An unchanged section re-joins to the same text unless the file used CR LF or lacked its
  // final line feed; the feature edit leaves such a file alone when its lines are unchanged.
  if (lines == split_toml_lines(text)) return text;
  std::string edited = join_toml_lines(lines);
  if (auto checked = check_edit(text, edited); !checked) return std::unexpected(checked.error());
  return edited;
}

// The trust edit on a text: the new text (the same text when every table is already right).
HookResult<std::string> edit_trust(const std::string& original, const std::vector<TrustEntry>& entries) {
  std::string text = original;
  for (const TrustEntry& entry : entries) {
    auto layout = parse_config(text);
    if (!layout) return std::unexpected(layout.error());
    std::vector<std::string> lines = split_toml_lines(text);
    const std::string header = codex_state_header(entry.key);
    const std::string hash = quoted_hash(entry.hash);
    TomlDocument::TableLocation table = layout->locate_table({"hooks", "state", entry.key});
    switch (table.form) {
      case TomlDocument::TableForm::Section: {
        const size_t start = table.header_line + 1;
        size_t end = layout->section_end(start, lines.size());
        if (set_toml_key(lines, start, end, "enabled", "true", &*layout)) ++end;
        set_toml_key(lines, start, end, "trusted_hash", hash, &*layout);
        break;
      }
      case TomlDocument::TableForm::Other:
        if (layout->boolean_at({"hooks", "state", entry.key, "enabled"}) == true &&
            layout->text_at({"hooks", "state", entry.key, "trusted_hash"}) == entry.hash) {
          continue;
        }
        return std::unexpected(refused(not_a_section(header)));
      case TomlDocument::TableForm::Absent:
        append_table(lines, {header, "enabled = true", "trusted_hash = " + hash});
        break;
    }
    text = join_toml_lines(lines);
  }
  if (auto checked = check_edit(original, text); !checked) return std::unexpected(checked.error());
  return text;
}

}  // namespace

HookResult<CodexConfigEdit> plan_codex_config_edit(const fs::path& config_path, const fs::path& hooks_path,
                                                   const Json& document, std::string_view relay_path) {
  auto original = read_config_text(config_path);
  if (!original) return std::unexpected(original.error());
  auto featured = edit_features(*original);
  if (!featured) return std::unexpected(featured.error());
  CodexConfigEdit edit{*original, *featured, *featured != *original, false};
  std::vector<TrustEntry> entries = trust_entries(hooks_path, document, relay_path);
  if (entries.empty()) return edit;
  auto trusted = edit_trust(edit.after, entries);
  if (!trusted) return std::unexpected(trusted.error());
  edit.trust_changed = *trusted != edit.after;
  edit.after = std::move(*trusted);
  return edit;
}

HookResult<bool> store_codex_config_edit(const fs::path& config_path, const CodexConfigEdit& edit) {
  return store_if_changed(config_path, edit.before, edit.after);
}

}  // namespace mewlark::agents
