#include "mewlark/agents/codex_hooks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_document_edit.h"
#include "mewlark/agents/toml_lines.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDocument = "hooks.json";
constexpr int64_t kPermissionTimeout = 7200;
constexpr std::string_view kArguments = agent_info(AgentKind::Codex).relay_arguments;

size_t remove_own_groups(Json& groups) { return remove_own_hooks(groups, AgentKind::Codex); }

}  // namespace

std::optional<std::string_view> codex_state_event_name(std::string_view event) {
  static constexpr std::array<std::string_view, 6> kStateNames = {
      "session_start", "user_prompt_submit", "pre_tool_use", "post_tool_use", "permission_request", "stop"};
  for (size_t i = 0; i < CODEX_HOOK_EVENTS.size(); ++i) {
    if (CODEX_HOOK_EVENTS[i] == event) return kStateNames[i];
  }
  return std::nullopt;
}

fs::path codex_home_dir(const fs::path& profile_dir) { return profile_dir / ".codex"; }
fs::path codex_hooks_path(const fs::path& profile_dir) { return codex_home_dir(profile_dir) / "hooks.json"; }
fs::path codex_config_path(const fs::path& profile_dir) { return codex_home_dir(profile_dir) / "config.toml"; }

std::string codex_hook_command(std::string_view relay_path, CommandStyle style) {
  if (style == CommandStyle::Posix) return guarded_relay_command(relay_path, kArguments);
  return "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& " +
         quote_single_doubled(relay_path) + " " + std::string(kArguments) + "\"";
}

Json codex_hook_group(std::string_view event, std::string_view relay_path, CommandStyle style) {
  Json hook{{"command", codex_hook_command(relay_path, style)}, {"type", "command"}};
  if (event == "PermissionRequest") hook["timeout"] = kPermissionTimeout;
  return Json{{"hooks", Json::array({hook})}, {"matcher", ""}};
}

bool is_own_codex_command(std::string_view command) { return own_command_for(command, AgentKind::Codex).has_value(); }

bool is_own_codex_group(const Json& group) {
  const Json* hooks = json_array_member(group, "hooks");
  if (!hooks) return false;
  for (const Json& hook : *hooks) {
    if (is_own_hook_object(hook, AgentKind::Codex)) return true;
  }
  return false;
}

bool codex_command_matches(std::string_view command, std::string_view relay_path) {
  return command_runs_relay(command, relay_path, AgentKind::Codex);
}

bool is_current_codex_group(const Json& group, std::string_view event, std::string_view relay_path) {
  if (!is_own_codex_group(group)) return false;
  const Json& hooks = group["hooks"];
  bool matched = false;
  for (const Json& hook : hooks) {
    const std::string* command = json_text(hook, "command");
    if (command && codex_command_matches(*command, relay_path)) {
      matched = true;
      break;
    }
  }
  if (!matched) return false;
  const std::string* matcher = json_text(group, "matcher");
  if (matcher && !matcher->empty()) return false;
  if (event != "PermissionRequest") return true;
  for (const Json& hook : hooks) {
    const Json* timeout = json_member(hook, "timeout");
    if (timeout && timeout->is_number_integer() &&
        ((timeout->is_number_unsigned() && timeout->get<uint64_t>() == kPermissionTimeout) ||
         (!timeout->is_number_unsigned() && timeout->get<int64_t>() == kPermissionTimeout))) {
      return true;
    }
  }
  return false;
}

namespace {

// Puts the hooks document back as `before` had it (removes it when there was none), while it still
// holds what we wrote; a save made meanwhile stands.
HookResult<void> restore_hooks_bytes(const fs::path& path, const FileContent& written, const FileContent& before) {
  auto restored = before ? replace_file_if_unchanged(path, written, *before) : remove_file_if_unchanged(path, written);
  if (!restored) return std::unexpected(io_error(restored.error()));
  return {};
}

// Writes the hooks document and brings config.toml into line with it (feature switch, trust of
// our hooks). config.toml is checked and edited in memory first: a file we must refuse leaves
// both documents as they were. Both files change or neither: the hooks document as it was goes
// back when config.toml cannot be written (a full disk, a quota, or a save made meanwhile, after
// which the caller edits both again), so status and health never disagree about a registration
// that was only half made. `as_read` is what the hooks document held when it was read.
HookResult<CodexConfigEdit> store_codex_hooks(const HookContext& context, const Json& document,
                                              const FileContent& as_read) {
  const fs::path path = codex_hooks_path(context.profile_dir);
  const fs::path config = codex_config_path(context.profile_dir);
  auto edit = plan_codex_config_edit(config, path, document, context.relay_path);
  if (!edit) return std::unexpected(edit.error());
  const std::string text = document_text(document, &as_read);
  if (auto written = write_document_text(path, text, WriteProof::json(document), true, &as_read); !written)
    return std::unexpected(written.error());
  auto stored = store_codex_config_edit(config, *edit);
  if (!stored) {
    if (stored.error().kind == HookConfigError::Kind::Changed) {
      // Only config.toml changed meanwhile: the hooks document goes back and the whole edit runs again.
      (void)restore_hooks_bytes(path, text, as_read);
      return std::unexpected(stored.error());
    }
    const std::string failure = fmt::format("{}: {}", config.filename().string(), stored.error().detail);
    if (auto restored = restore_hooks_bytes(path, text, as_read); !restored) {
      return std::unexpected(io_error(fmt::format("{}; {} could not be put back as it was: {}", failure,
                                                  path.filename().string(), restored.error().detail)));
    }
    return std::unexpected(HookConfigError{stored.error().kind,
                                           fmt::format("{}; {} was left as it was", failure, path.filename().string())});
  }
  return std::move(*edit);
}

// Bringing our commands up to date renews their trust, as registration does; a user who switched
// Codex's hooks feature off, or one of our hooks off in its state table, keeps that choice, and
// the document is then left as it is.
bool codex_refresh_allowed(const HookContext& context, const Json& document) {
  auto text = read_config_file(codex_config_path(context.profile_dir));
  if (!text || !codex_feature_switch_on(*text)) return false;
  auto config = TomlDocument::parse(*text);
  const Json* hooks = json_object_member(document, "hooks");
  if (!config || !hooks) return true;
  const fs::path path = codex_hooks_path(context.profile_dir);
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (size_t g = 0; g < groups.size(); ++g) {
      const Json* handlers = json_array_member(groups[g], "hooks");
      if (!handlers) continue;
      for (size_t h = 0; h < handlers->size(); ++h) {
        const std::string* command = json_text((*handlers)[h], "command");
        if (!command || !is_own_codex_command(*command)) continue;
        const std::string key = codex_hook_state_key(path, event, g, h);
        if (config->boolean_at({"hooks", "state", key, "enabled"}) == false) return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

constexpr HookDocumentShape kShape{kDocument, "hooks", "hooks."};

// The hooks document and config.toml written together, both or neither (as store_codex_hooks).
HookResult<void> store_codex_files(const HookContext& context, HookDocumentEdit& edit, const CodexConfigEdit& config_edit,
                                   bool create_parent) {
  const fs::path config = codex_config_path(context.profile_dir);
  if (auto kept = edit.store_record(); !kept) return kept;
  if (auto written = edit.write_document(create_parent); !written) {
    edit.restore_record();
    return written;
  }
  auto stored = store_codex_config_edit(config, config_edit);
  if (stored) return {};
  edit.restore_record();
  const HookConfigError& error = stored.error();
  auto restored = edit.undo_write();
  if (error.kind == HookConfigError::Kind::Changed) return std::unexpected(error);
  const std::string failure = fmt::format("{}: {}", config.filename().string(), error.detail);
  const std::string name = codex_hooks_path(context.profile_dir).filename().string();
  if (!restored) {
    return std::unexpected(io_error(
        fmt::format("{}; {} could not be put back as it was: {}", failure, name, restored.error().detail)));
  }
  return std::unexpected(HookConfigError{error.kind, fmt::format("{}; {} was left as it was", failure, name)});
}

std::string_view feature_change_name(CodexFeatureChange change) {
  switch (change) {
    case CodexFeatureChange::Inserted:
      return "inserted";
    case CodexFeatureChange::Replaced:
      return "replaced";
    case CodexFeatureChange::Table:
      return "table";
    case CodexFeatureChange::None:
      break;
  }
  return "";
}

CodexFeatureChange feature_change_of(std::string_view name) {
  for (CodexFeatureChange change :
       {CodexFeatureChange::Inserted, CodexFeatureChange::Replaced, CodexFeatureChange::Table}) {
    if (feature_change_name(change) == name) return change;
  }
  return CodexFeatureChange::None;
}

// The user's hooks in an event map (ours taken out already): every event that holds something.
Json users_hooks(const Json* hooks) {
  Json kept = Json::object();
  if (!hooks || !hooks->is_object()) return kept;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array() || !groups.empty()) kept[event] = groups;
  }
  return kept;
}

HookResult<bool> register_codex_hook_once(const HookContext& context) {
  const fs::path path = codex_hooks_path(context.profile_dir);
  const fs::path config = codex_config_path(context.profile_dir);
  auto edit = HookDocumentEdit::open(path, read_hooks_document, context);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  auto hooks = entries_event_map(document, kShape);
  if (!hooks) return std::unexpected(hooks.error());

  std::vector<std::string> commands;
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    commands.push_back(command_keeping_user_text(codex_hook_command(context.relay_path, context.style),
                                                 json_array_member(**hooks, event), context, AgentKind::Codex));
  }
  const CodexHookMoves moves = codex_hook_moves(**hooks);
  bool changed = false;
  for (auto& [event, groups] : (*hooks)->items()) changed = remove_own_groups(groups) > 0 || changed;
  const Json users = users_hooks(*hooks);
  for (size_t i = 0; i < CODEX_HOOK_EVENTS.size(); ++i) {
    auto groups = entries_event_list(**hooks, CODEX_HOOK_EVENTS[i], kShape);
    if (!groups) return std::unexpected(groups.error());
    Json group = codex_hook_group(CODEX_HOOK_EVENTS[i], context.relay_path, context.style);
    group["hooks"][0]["command"] = commands[i];
    if (std::find((*groups)->begin(), (*groups)->end(), group) == (*groups)->end()) {
      (*groups)->push_back(std::move(group));
      changed = true;
    }
  }
  auto planned = plan_codex_config_edit(config, path, document, context.relay_path, moves);
  if (!planned) return std::unexpected(planned.error());
  // The feature switch we set is remembered before anything is written, so that switching off
  // can undo it; a switch that was already on is the user's.
  const std::optional<Json> note = read_added_note(context.app_data_dir, config);
  const bool remember = planned->feature != CodexFeatureChange::None;
  Json entry_written;
  if (remember) {
    // A config.toml that did not exist is ours alone until someone else writes into it.
    const bool created = planned->before.empty() && !document_exists(config);
    // With the user's own hooks as they stood then: while they are the same, they did without
    // the feature before we switched it on.
    Json entry{{"featureSwitch", feature_change_name(planned->feature)},
               {"line", planned->replaced_line},
               {"createdFile", created},
               {"userHooks", users}};
    entry_written = entry;
    if (auto kept = write_added_note(context.app_data_dir, config, entry); !kept) return std::unexpected(kept.error());
  }
  if (auto stored = store_codex_files(context, *edit, *planned, true); !stored) {
    if (remember) (void)write_added_note(context.app_data_dir, config, note);
    return std::unexpected(stored.error());
  }
  // The note now describes config.toml as we left it; one that no longer fitted the file before
  // this edit is not made to fit it now: the switch is then the user's.
  std::optional<Json> current;
  if (remember) current = entry_written;
  else if (note && note_fits_file(*note, followed_path(config), planned->before)) current = note;
  if (current) (void)write_added_note(context.app_data_dir, config, stamped_note(*current, followed_path(config), planned->after));
  else if (note) (void)write_added_note(context.app_data_dir, config, std::nullopt);
  return changed || planned->feature_changed || planned->trust_changed;
}


HookResult<uint64_t> refresh_codex_hooks_once(const HookContext& context) {
  FileContent as_read;
  auto read = read_for_refresh(codex_hooks_path(context.profile_dir), context, &as_read);
  if (!read) return std::unexpected(read.error());
  if (!*read) return 0;
  Json& document = **read;
  const Json before = document;
  const uint64_t changed = refresh_entry_commands(document, {AgentKind::Codex, context.relay_path});
  if (changed == 0 || !codex_refresh_allowed(context, before)) return 0;
  if (auto stored = store_codex_hooks(context, document, as_read); !stored) return std::unexpected(stored.error());
  return changed;
}

}  // namespace

HookResult<bool> register_codex_hook(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Codex"));
  return with_edit_retries([&] { return register_codex_hook_once(context); });
}

HookResult<uint64_t> refresh_codex_hooks(const HookContext& context) {
  return with_edit_retries([&] { return refresh_codex_hooks_once(context); });
}

HookResult<uint64_t> unregister_codex_hook(const HookContext& context) {
  const fs::path path = codex_hooks_path(context.profile_dir);
  const fs::path config = codex_config_path(context.profile_dir);
  // config.toml changes with the hooks document: the trust tables of our hooks go, the user's
  // follow their hooks to where they now stand, and the feature switch goes back as it was when
  // we set it, unless the user's own hooks have changed since (they may count on it now).
  auto store = [&](HookDocumentEdit& edit) -> HookResult<void> {
    const Json* before = json_object_member(edit.original(), "hooks");
    const CodexHookMoves moves = before ? codex_hook_moves(*before) : CodexHookMoves{};
    std::optional<Json> note = read_added_note(context.app_data_dir, config);
    // Believed only while config.toml is exactly as our last write left it.
    if (note) {
      std::optional<std::string> now = document_exists(config) ? read_config_file(config).value_or(std::string())
                                                                : std::optional<std::string>();
      if (!now || !note_fits_file(*note, followed_path(config), *now)) {
        (void)write_added_note(context.app_data_dir, config, std::nullopt);
        note.reset();
      }
    }
    const std::string* change = note ? json_text(*note, "featureSwitch") : nullptr;
    const std::string* line = note ? json_text(*note, "line") : nullptr;
    const bool created = note && json_bool(*note, "createdFile").value_or(false);
    auto planned = plan_codex_config_removal(
        config, path, moves, change ? feature_change_of(*change) : CodexFeatureChange::None,
        line ? std::string_view(*line) : std::string_view(),
        note && users_hooks(hooks_value(edit.document())) == note->value("userHooks", Json::object()), created);
    if (!planned) return std::unexpected(planned.error());
    if (auto stored = store_codex_files(context, edit, *planned, false); !stored) return stored;
    if (note) (void)write_added_note(context.app_data_dir, config, std::nullopt);
    return {};
  };
  return unregister_hook_document(path, AgentKind::Codex, context, store);
}

bool is_codex_hook_registered(const HookContext& context) { return check_codex_hooks(context).registered; }

}  // namespace mewlark::agents
