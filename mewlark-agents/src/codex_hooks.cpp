#include "mewlark/agents/codex_hooks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/toml_lines.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDocument = "hooks.json";
constexpr int64_t kPermissionTimeout = 7200;

size_t remove_own_groups(Json& groups) { return remove_own_hooks(groups, HookAgent::Codex); }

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
  if (style == CommandStyle::Posix) return guarded_relay_command(relay_path, "--source codex");
  return "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& " +
         quote_single_doubled(relay_path) + " --source codex\"";
}

Json codex_hook_group(std::string_view event, std::string_view relay_path, CommandStyle style) {
  Json hook{{"command", codex_hook_command(relay_path, style)}, {"type", "command"}};
  if (event == "PermissionRequest") hook["timeout"] = kPermissionTimeout;
  return Json{{"hooks", Json::array({hook})}, {"matcher", ""}};
}

bool is_own_codex_command(std::string_view command) { return own_command_for(command, HookAgent::Codex).has_value(); }

bool is_own_codex_group(const Json& group) {
  const Json* hooks = json_array_member(group, "hooks");
  if (!hooks) return false;
  for (const Json& hook : *hooks) {
    if (is_own_hook_object(hook, HookAgent::Codex)) return true;
  }
  return false;
}

bool codex_command_matches(std::string_view command, std::string_view relay_path) {
  return command_runs_relay(command, relay_path, HookAgent::Codex);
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
  const std::string text = to_json_pretty(document);
  if (auto written = write_document_text(path, text, true, &as_read); !written) return std::unexpected(written.error());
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

HookResult<bool> register_codex_hooks_once(const HookContext& context) {
  const fs::path path = codex_hooks_path(context.profile_dir);
  FileContent as_read;
  auto document = read_hooks_document(path, &as_read);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(schema_error(kDocument, "hooks root is not a JSON object"));
  Json* hooks = member_or_create(*document, "hooks", Json::object());
  if (!hooks->is_object()) return std::unexpected(schema_error(kDocument, "hooks.hooks is not a JSON object"));

  std::vector<std::string> commands;
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    commands.push_back(command_keeping_user_text(codex_hook_command(context.relay_path, context.style),
                                                 json_array_member(*hooks, event), context, HookAgent::Codex));
  }
  bool changed = false;
  for (auto& [event, groups] : hooks->items()) changed = remove_own_groups(groups) > 0 || changed;
  for (size_t i = 0; i < CODEX_HOOK_EVENTS.size(); ++i) {
    const std::string_view event = CODEX_HOOK_EVENTS[i];
    Json* groups = member_or_create(*hooks, event, Json::array());
    if (!groups->is_array()) {
      return std::unexpected(schema_error(kDocument, fmt::format("hooks.{} is not an array", event)));
    }
    Json group = codex_hook_group(event, context.relay_path, context.style);
    group["hooks"][0]["command"] = commands[i];
    if (std::find(groups->begin(), groups->end(), group) == groups->end()) {
      groups->push_back(std::move(group));
      changed = true;
    }
  }
  auto edit = store_codex_hooks(context, *document, as_read);
  if (!edit) return std::unexpected(edit.error());
  return changed || edit->feature_changed || edit->trust_changed;
}

HookResult<uint64_t> refresh_codex_hooks_once(const HookContext& context) {
  FileContent as_read;
  auto read = read_for_refresh(codex_hooks_path(context.profile_dir), context, &as_read);
  if (!read) return std::unexpected(read.error());
  if (!*read) return 0;
  Json& document = **read;
  const Json before = document;
  const uint64_t changed = refresh_entry_commands(document, {HookAgent::Codex, context.relay_path});
  if (changed == 0 || !codex_refresh_allowed(context, before)) return 0;
  if (auto stored = store_codex_hooks(context, document, as_read); !stored) return std::unexpected(stored.error());
  return changed;
}

}  // namespace

HookResult<bool> register_codex_hooks(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Codex"));
  return with_edit_retries([&] { return register_codex_hooks_once(context); });
}

HookResult<uint64_t> refresh_codex_hooks(const HookContext& context) {
  return with_edit_retries([&] { return refresh_codex_hooks_once(context); });
}

HookResult<uint64_t> unregister_codex_hook(const HookContext& context) {
  return remove_own_entries_from_document(codex_hooks_path(context.profile_dir), read_hooks_document,
                                          HookAgent::Codex);
}

bool is_codex_hook_registered(const HookContext& context) { return check_codex_hooks(context).registered; }

}  // namespace mewlark::agents
