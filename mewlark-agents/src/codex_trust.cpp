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
  if (auto missing = refuse_dangling_link(path); !missing) return std::unexpected(missing.error());
  if (!document_exists(path)) return std::string();
  auto text = read_settled_file(path, [](std::string_view text) { return TomlDocument::parse(text).has_value(); });
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) return std::unexpected(io_error("stream did not contain valid UTF-8"));
  return std::move(*text);
}

HookResult<TomlDocument> parse_config(std::string_view text) {
  auto document = TomlDocument::parse(text);
  if (!document) return std::unexpected(refused(fmt::format("config.toml is not valid TOML: {}", document.error())));
  return std::move(*document);
}

// The index after the last line that holds something (0 when none does).
size_t after_last_text(const std::vector<std::string>& lines, size_t begin, size_t end) {
  while (end > begin && trim_ws(lines[end - 1]).empty()) --end;
  return end;
}

// Appends a table after the last line that holds something, separated from it by one empty line
// of its own; blank lines that ended the file stay at its end. Taking the table out again with
// that one line (remove_table) gives the text back as it was.
void append_table(std::vector<std::string>& lines, std::vector<std::string> table) {
  const size_t at = after_last_text(lines, 0, lines.size());
  if (at > 0) table.insert(table.begin(), std::string());
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(table.begin()),
               std::make_move_iterator(table.end()));
}

// The lines of the table whose header is at `header` (its section ends at `end`) as append_table
// put them there: the empty line before it, and its lines up to the last that holds something.
std::pair<size_t, size_t> table_span(const std::vector<std::string>& lines, size_t header, size_t end) {
  const size_t from = header > 0 && trim_ws(lines[header - 1]).empty() ? header - 1 : header;
  return {from, after_last_text(lines, header + 1, end)};
}

// An edited text is joined as the file was written (its line ends, its final line end); a text
// whose line ends that cannot keep (mixed) is refused rather than rewritten.
HookResult<std::string> join_as(const std::vector<std::string>& lines, const std::string& original) {
  if (!toml_lines_keep(original)) {
    return std::unexpected(refused(
        "config.toml not changed: its lines end in different ways (LF and CR LF mixed), which an edit would not keep; "
        "make them all alike and try again"));
  }
  return join_toml_lines_as(lines, original);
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

Json toml_tree(std::string_view text) {
  if (trim_ws(text).empty()) return Json::object();
  auto parsed = TomlDocument::parse(text);
  return parsed ? parsed->tree() : Json();
}

// "hooks" and "hooks.state" only hold the state tables: whether one is left, empty, once the last
// table under it goes depends on whether its header was written. Empty, it is nobody's setting.
Json without_empty_holders(Json tree) {
  if (!tree.is_object()) return tree;
  auto hooks = tree.find("hooks");
  if (hooks == tree.end() || !hooks->is_object()) return tree;
  auto state = hooks->find("state");
  if (state != hooks->end() && state->is_object() && state->empty()) hooks->erase(state);
  if (hooks->empty()) tree.erase(hooks);
  return tree;
}

// The table at `path` in a settings tree, made where absent; nullptr when something that is not a
// table stands in the way (the edit then cannot be what is meant, and the proof refuses it).
Json* tree_table(Json& tree, const std::vector<std::string>& path) {
  Json* at = &tree;
  for (const std::string& key : path) {
    if (!at->is_object()) return nullptr;
    at = &(*at)[key];
    if (at->is_null()) *at = Json::object();
  }
  return at->is_object() ? at : nullptr;
}

// Sets one value of the expected settings; an expectation that cannot be met is given up (null).
void expect_value(Json& expected, const std::vector<std::string>& table, const std::string& key, Json value) {
  if (Json* at = tree_table(expected, table)) (*at)[key] = std::move(value);
  else expected = Json();
}

// Codex reads config.toml as TOML 1.0: the text about to be written must read as exactly the
// settings meant, which are the user's settings as they were with our edits made to them.
std::optional<std::string> config_mismatch(std::string_view text, const CodexConfigEdit& edit) {
  auto after = TomlDocument::parse(text);
  if (!after) return fmt::format("would not be read by Codex as TOML ({})", after.error());
  if (edit.expected.is_null() || without_empty_holders(after->tree()) != without_empty_holders(edit.expected))
    return std::string("would be read by Codex as other settings than the ones meant");
  return std::nullopt;
}

// Writes the edited text when it differs, and only while the file still holds `before` (the
// text the edit was made on; empty for a file that did not exist), once it is proven.
HookResult<bool> store_if_changed(const fs::path& path, const CodexConfigEdit& edit) {
  if (edit.after == edit.before) return false;
  const FileContent as_read =
      edit.before.empty() && !document_exists(path) ? FileContent() : FileContent(edit.before);
  WriteProof proof;
  proof.grammar = WriteProof::Grammar::Toml;
  proof.toml_mismatch = [&edit](std::string_view text) { return config_mismatch(text, edit); };
  if (auto written = write_document_text(path, edit.after, proof, true, &as_read); !written)
    return std::unexpected(written.error());
  return true;
}

std::string not_a_section(std::string_view header) {
  return fmt::format("config.toml not changed: {} is written as an inline table or with dotted keys; set it there by hand",
                     header);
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

// The switch line turned on: its value becomes true, and what follows the value (a comment of
// the user's) stays as it was.
std::string switched_on_line(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return "hooks = true";
  size_t value = equals + 1;
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
  size_t after = value;
  while (after < line.size() && line[after] != '#' && line[after] != ' ' && line[after] != '\t') ++after;
  std::string_view rest = line.substr(after);
  // Only a plain value and a comment: anything else is written afresh.
  if (!trim_ws(rest).empty() && !trim_ws(rest).starts_with('#')) return "hooks = true";
  return std::string(trim_start_ws(line.substr(0, equals))).empty() ? "hooks = true"
                                                                      : "hooks = true" + std::string(rest);
}

struct FeatureEdit {
  std::string text;
  CodexFeatureChange change = CodexFeatureChange::None;
  std::string replaced_line;
};

// The feature edit on a text: the new text (the same text when nothing needs to change).
HookResult<FeatureEdit> edit_features(const std::string& text) {
  FeatureEdit result{text, CodexFeatureChange::None, {}};
  auto layout = parse_config(text);
  if (!layout) return std::unexpected(layout.error());
  std::vector<std::string> lines = split_toml_lines(text);

  TomlDocument::TableLocation features = layout->locate_table({"features"});
  switch (features.form) {
    case TomlDocument::TableForm::Section: {
      const size_t header = features.header_line;
      const size_t end = layout->section_end(header + 1, lines.size());
      bool has_switch = false;
      bool switched_on = false;
      std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(header + 1));
      for (size_t i = header + 1; i < end; ++i) {
        std::string_view line = trim_start_ws(lines[i]);
        if (!layout->is_continuation(i) && is_toml_key_line(line, "hooks")) {
          has_switch = true;
          // A switch that Codex already reads as on stays as written, comment and all.
          if (!switched_on && layout->boolean_at({"features", "hooks"}) != true) {
            if (result.change == CodexFeatureChange::None) {
              result.change = CodexFeatureChange::Replaced;
              result.replaced_line = lines[i];
            }
            kept.push_back(switched_on_line(lines[i]));
            switched_on = true;
            continue;
          }
        }
        kept.push_back(lines[i]);
      }
      if (!has_switch) {
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(header + 1), "hooks = true");
        result.change = CodexFeatureChange::Inserted;
      }
      kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
      lines = std::move(kept);
      break;
    }
    case TomlDocument::TableForm::Other:
      if (layout->boolean_at({"features", "hooks"}) == true) return result;
      return std::unexpected(refused(not_a_section("[features]")));
    case TomlDocument::TableForm::Absent:
      append_table(lines, {"[features]", "hooks = true"});
      result.change = CodexFeatureChange::Table;
      break;
  }
  if (lines == split_toml_lines(text)) return FeatureEdit{text, CodexFeatureChange::None, {}};
  auto edited = join_as(lines, text);
  if (!edited) return std::unexpected(edited.error());
  if (auto checked = check_edit(text, *edited); !checked) return std::unexpected(checked.error());
  result.text = std::move(*edited);
  return result;
}

// What undo_features did to the settings.
enum class FeatureUndo { None, Restored, Erased, TableErased };
struct UndoneFeatures {
  std::string text;
  FeatureUndo undo = FeatureUndo::None;
};

// Switching off: the feature switch as it was before we set it, while its line is still ours.
HookResult<UndoneFeatures> undo_features(const std::string& text, CodexFeatureChange change,
                                         std::string_view replaced_line) {
  if (change == CodexFeatureChange::None) return UndoneFeatures{text, FeatureUndo::None};
  auto layout = parse_config(text);
  if (!layout) return std::unexpected(layout.error());
  TomlDocument::TableLocation features = layout->locate_table({"features"});
  if (features.form != TomlDocument::TableForm::Section) return UndoneFeatures{text, FeatureUndo::None};
  std::vector<std::string> lines = split_toml_lines(text);
  const size_t header = features.header_line;
  const size_t end = layout->section_end(header + 1, lines.size());
  size_t at = end;
  bool only_switch = true;
  for (size_t i = header + 1; i < end; ++i) {
    std::string_view line = trim_start_ws(lines[i]);
    if (at == end && !layout->is_continuation(i) && is_toml_key_line(line, "hooks")) at = i;
    else if (!trim_ws(line).empty()) only_switch = false;
  }
  // Only while the switch line is still the one we wrote.
  const bool inserted = change == CodexFeatureChange::Inserted || change == CodexFeatureChange::Table;
  if (at == end || lines[at] != (inserted ? std::string("hooks = true") : switched_on_line(replaced_line)))
    return UndoneFeatures{text, FeatureUndo::None};
  auto erase = [&lines](size_t from, size_t to) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to));
  };
  FeatureUndo undo = FeatureUndo::Erased;
  switch (change) {
    case CodexFeatureChange::Replaced:
      lines[at] = std::string(replaced_line);
      undo = FeatureUndo::Restored;
      break;
    case CodexFeatureChange::Table:
      if (only_switch) {
        // The table we appended, with the empty line we put before it.
        auto [from, to] = table_span(lines, header, end);
        erase(from, to);
        undo = FeatureUndo::TableErased;
        break;
      }
      [[fallthrough]];
    case CodexFeatureChange::Inserted:
      erase(at, at + 1);
      break;
    case CodexFeatureChange::None:
      break;
  }
  auto edited = join_as(lines, text);
  if (!edited) return std::unexpected(edited.error());
  if (auto checked = check_edit(text, *edited); !checked) return std::unexpected(checked.error());
  return UndoneFeatures{std::move(*edited), undo};
}

// The settings once undo_features has done what it says it did.
void expect_features_undone(Json& expected, FeatureUndo undo, std::string_view replaced_line) {
  if (undo == FeatureUndo::None || !expected.is_object()) return;
  if (undo == FeatureUndo::Restored) {
    // The user's line, read alone, gives the value it held.
    const Json alone = toml_tree("[features]\n" + std::string(replaced_line) + "\n");
    const Json* features = json_member(alone, "features");
    const Json* value = features ? json_member(*features, "hooks") : nullptr;
    if (value) expect_value(expected, {"features"}, "hooks", *value);
    else expected = Json();
    return;
  }
  Json* features = tree_table(expected, {"features"});
  if (!features) {
    expected = Json();
    return;
  }
  features->erase("hooks");
  if (undo == FeatureUndo::TableErased && features->empty()) expected.erase("features");
}

// Which state tables an edit moved (from key, to key) and which it took out, by their keys.
struct StateTableMoves {
  std::vector<std::pair<std::string, std::string>> renamed;
  std::vector<std::string> removed;
};
struct MovedTables {
  std::string text;
  StateTableMoves moves;
};

// The settings once those tables have moved and gone.
void expect_tables_moved(Json& expected, const StateTableMoves& moves) {
  if (moves.renamed.empty() && moves.removed.empty()) return;
  Json* state = tree_table(expected, {"hooks", "state"});
  if (!state) {
    expected = Json();
    return;
  }
  std::vector<std::pair<std::string, Json>> landing;
  for (const auto& [from, to] : moves.renamed) {
    if (auto it = state->find(from); it != state->end()) landing.emplace_back(to, *it);
  }
  for (const auto& [from, to] : moves.renamed) state->erase(from);
  for (const std::string& key : moves.removed) state->erase(key);
  for (auto& [to, table] : landing) (*state)[to] = std::move(table);
}

// The state tables of moved hooks follow them; those of removed hooks go, except where a hook of
// ours is trusted at the same position again (`kept_keys`); a stale table standing where a moved
// one lands goes too, so that no table names a hook it was not written for.
HookResult<MovedTables> move_state_tables(const std::string& text, const fs::path& hooks_path,
                                          const CodexHookMoves& moves, const std::vector<std::string>& kept_keys) {
  if (moves.empty()) return MovedTables{text, {}};
  auto layout = parse_config(text);
  if (!layout) return std::unexpected(layout.error());
  std::vector<std::string> lines = split_toml_lines(text);
  struct Action {
    size_t header;
    std::optional<std::string> renamed;  // none: the table goes
  };
  std::vector<Action> actions;
  std::vector<std::string> sources, targets;
  StateTableMoves done;
  for (const auto& [event, groups] : moves) {
    if (!codex_state_event_name(event)) continue;
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t h = 0; h < groups[g].size(); ++h) {
        const std::string key = codex_hook_state_key(hooks_path, event, g, h);
        const auto& now = groups[g][h];
        if (now && *now == std::pair{g, h}) continue;
        TomlDocument::TableLocation table = layout->locate_table({"hooks", "state", key});
        if (table.form != TomlDocument::TableForm::Section) continue;
        if (!now && std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
        sources.push_back(key);
        if (!now) {
          actions.push_back({table.header_line, std::nullopt});
          done.removed.push_back(key);
          continue;
        }
        std::string target = codex_hook_state_key(hooks_path, event, now->first, now->second);
        targets.push_back(target);
        done.renamed.emplace_back(key, target);
        actions.push_back({table.header_line, std::move(target)});
      }
    }
  }
  for (const std::string& target : targets) {
    if (std::find(sources.begin(), sources.end(), target) != sources.end()) continue;
    TomlDocument::TableLocation stale = layout->locate_table({"hooks", "state", target});
    if (stale.form != TomlDocument::TableForm::Section) continue;
    actions.push_back({stale.header_line, std::nullopt});
    done.removed.push_back(target);
  }
  if (actions.empty()) return MovedTables{text, {}};
  // Every line is judged by its place in the text as read; the kept ones are then put together.
  std::vector<bool> gone(lines.size(), false);
  for (const Action& action : actions) {
    if (action.renamed) {
      lines[action.header] = codex_state_header(*action.renamed);
      continue;
    }
    const size_t end = layout->section_end(action.header + 1, lines.size());
    // The empty line before a table goes with it, as it came with it.
    auto [from, to] = table_span(lines, action.header, end);
    for (size_t i = from; i < to; ++i) gone[i] = true;
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(lines[i]));
  }
  lines = std::move(kept);
  auto edited = join_as(lines, text);
  if (!edited) return std::unexpected(edited.error());
  if (auto checked = check_edit(text, *edited); !checked) return std::unexpected(checked.error());
  return MovedTables{std::move(*edited), std::move(done)};
}

// The trust edit on a text: the new text (the same text when every table is already right).
HookResult<std::string> edit_trust(const std::string& original, const std::vector<TrustEntry>& entries) {
  std::string text = original;
  for (const TrustEntry& entry : entries) {
    auto layout = parse_config(text);
    if (!layout) return std::unexpected(layout.error());
    std::vector<std::string> lines = split_toml_lines(text);
    const std::string header = codex_state_header(entry.key);
    const std::string hash = quote_double(entry.hash);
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
    auto joined = join_as(lines, text);
    if (!joined) return std::unexpected(joined.error());
    text = std::move(*joined);
  }
  if (auto checked = check_edit(original, text); !checked) return std::unexpected(checked.error());
  return text;
}

}  // namespace

CodexHookMoves codex_hook_moves(const Json& hooks_object) {
  CodexHookMoves moves;
  if (!hooks_object.is_object()) return moves;
  for (const auto& [event, groups] : hooks_object.items()) {
    if (!groups.is_array()) continue;
    // As remove_own_hooks takes them out: our hook objects, and a group once its list held
    // something and nothing is left in it.
    std::vector<std::vector<std::optional<std::pair<size_t, size_t>>>> places;
    size_t next_group = 0;
    for (const Json& group : groups) {
      const Json* handlers = json_array_member(group, "hooks");
      std::vector<std::optional<std::pair<size_t, size_t>>> hooks(handlers ? handlers->size() : 0);
      if (is_own_hook_object(group, AgentKind::Codex)) {
        places.push_back(std::move(hooks));
        continue;
      }
      size_t kept = 0;
      if (handlers) {
        for (size_t h = 0; h < handlers->size(); ++h) {
          if (!is_own_hook_object((*handlers)[h], AgentKind::Codex)) hooks[h] = std::pair{next_group, kept++};
        }
      }
      if (!handlers || handlers->empty() || kept > 0) ++next_group;
      places.push_back(std::move(hooks));
    }
    moves.emplace_back(event, std::move(places));
  }
  return moves;
}

HookResult<CodexConfigEdit> plan_codex_config_edit(const fs::path& config_path, const fs::path& hooks_path,
                                                   const Json& document, std::string_view relay_path,
                                                   const CodexHookMoves& moves) {
  auto original = read_config_text(config_path);
  if (!original) return std::unexpected(original.error());
  std::vector<TrustEntry> entries = trust_entries(hooks_path, document, relay_path);
  std::vector<std::string> kept_keys;
  for (const TrustEntry& entry : entries) kept_keys.push_back(entry.key);
  auto moved = move_state_tables(*original, hooks_path, moves, kept_keys);
  if (!moved) return std::unexpected(moved.error());
  auto featured = edit_features(moved->text);
  if (!featured) return std::unexpected(featured.error());
  CodexConfigEdit edit{.before = *original,
                       .after = featured->text,
                       .feature_changed = featured->text != moved->text,
                       .trust_changed = moved->text != *original,
                       .feature = featured->change,
                       .replaced_line = featured->replaced_line,
                       .expected = toml_tree(*original)};
  // The same edits, made to the settings themselves.
  expect_tables_moved(edit.expected, moved->moves);
  expect_value(edit.expected, {"features"}, "hooks", true);
  for (const TrustEntry& entry : entries) {
    expect_value(edit.expected, {"hooks", "state", entry.key}, "enabled", true);
    expect_value(edit.expected, {"hooks", "state", entry.key}, "trusted_hash", entry.hash);
  }
  if (entries.empty()) return edit;
  auto trusted = edit_trust(edit.after, entries);
  if (!trusted) return std::unexpected(trusted.error());
  edit.trust_changed = edit.trust_changed || *trusted != edit.after;
  edit.after = std::move(*trusted);
  return edit;
}

HookResult<CodexConfigEdit> plan_codex_config_removal(const fs::path& config_path, const fs::path& hooks_path,
                                                      const CodexHookMoves& moves, CodexFeatureChange feature,
                                                      std::string_view replaced_line, bool users_unchanged,
                                                      bool created_file) {
  auto original = read_config_text(config_path);
  if (!original) return std::unexpected(original.error());
  CodexConfigEdit edit;
  edit.before = *original;
  edit.after = *original;
  edit.remove_file = created_file;
  if (original->empty() && !document_exists(config_path)) return edit;
  auto moved = move_state_tables(*original, hooks_path, moves, {});
  if (!moved) return std::unexpected(moved.error());
  edit.trust_changed = moved->text != *original;
  edit.after = std::move(moved->text);
  edit.expected = toml_tree(*original);
  expect_tables_moved(edit.expected, moved->moves);
  if (users_unchanged) {
    auto undone = undo_features(edit.after, feature, replaced_line);
    if (!undone) return std::unexpected(undone.error());
    edit.feature_changed = undone->text != edit.after;
    edit.after = std::move(undone->text);
    expect_features_undone(edit.expected, undone->undo, replaced_line);
  }
  return edit;
}

HookResult<bool> store_codex_config_edit(const fs::path& config_path, const CodexConfigEdit& edit) {
  if (edit.remove_file && trim_ws(edit.after).empty()) {
    auto removed = remove_file_if_unchanged(config_path, FileContent(edit.before));
    if (!removed) return std::unexpected(io_error(removed.error()));
    if (*removed == Replaced::TargetChanged) return std::unexpected(changed_error(config_path));
    return true;
  }
  return store_if_changed(config_path, edit);
}

}  // namespace mewlark::agents
