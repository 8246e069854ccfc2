#include "mewlark/agents/claude_code_hooks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_document_edit.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDocument = "settings.json";
constexpr std::string_view kLogTarget = "mewlark_agents::claude_code";
// The name our title variable's record goes by in the settings file's record (it lives in "env").
constexpr std::string_view kTitleRecord = "env";

// The command is one of ours for the current relay name, in the shape of the form in force.
bool has_form(const std::string& command, ClaudeCommandForm form) {
  std::optional<OwnCommand> own = own_command_for(command, AgentKind::Claude);
  if (!own || own->earlier_product) return false;
  switch (form) {
    case ClaudeCommandForm::PowerShell:
      return own->shape == OwnCommand::Shape::PowerShellCommand && command.starts_with("powershell.exe ");
    case ClaudeCommandForm::Plain:
      return own->shape == OwnCommand::Shape::Word && trim_ws(command).starts_with('"');
    case ClaudeCommandForm::Posix:
      return own->shape == OwnCommand::Shape::Guarded;
  }
  return false;
}

bool group_is_registered(const Json& group, std::string_view event, ClaudeCommandForm form) {
  if (!is_own_claude_hook_group(group)) return false;
  const std::string* matcher = json_text(group, "matcher");
  if ((matcher ? std::string_view(*matcher) : std::string_view()) != claude_hook_matcher(event)) return false;
  const Json* hooks = json_array_member(group, "hooks");
  if (!hooks) return false;
  for (const Json& hook : *hooks) {
    const std::string* command = json_text(hook, "command");
    if (command && has_form(*command, form)) return true;
  }
  return false;
}

// An earlier version kept the title record in a file of its own, believed by the settings path
// alone; it no longer says anything, and goes with our first write of the settings (a preview
// writes nothing).
void drop_earlier_title_record(const HookContext& context) {
  std::error_code ec;
  if (!context.app_data_dir.empty()) fs::remove(claude_title_env_record_path(context.app_data_dir), ec);
}

// The title variable's part of one edit of the settings document. What we remember of it (that
// we added it, and whether we made "env" for it) is kept with the document's own record, so it is
// believed only while the file is exactly as our last write left it: a file the user replaced or
// rewrote holds their variable, whatever its value.
class TitleEnvEdit {
 public:
  TitleEnvEdit(const HookContext& context, HookDocumentEdit& edit)
      : edit_(edit), can_remember_(!context.app_data_dir.empty()) {
    if (std::optional<Json> record = edit.own_record(kTitleRecord)) {
      if (std::optional<bool> created_env = json_bool(*record, "createdEnv")) ours_ = created_env;
    }
  }

  // Adds our variable where it is absent and keeps ours; one the user set or changed stays as
  // it is and is not ours. True when it added it.
  HookResult<bool> add(Json& document) {
    auto env = document.find("env");
    if (env != document.end() && !env->is_object()) {
      return std::unexpected(schema_error(kDocument, "settings.env is not a JSON object"));
    }
    const bool env_absent = env == document.end();
    if (!env_absent) {
      auto value = env->find(kClaudeTitleEnvName);
      if (value != env->end()) {
        if (!(ours_ && *value == "1")) edit_.set_own_record(kTitleRecord, std::nullopt);
        return false;
      }
    }
    if (!can_remember_) {
      return std::unexpected(HookConfigError{
          HookConfigError::Kind::Refused,
          fmt::format("cannot determine Mewlark's data folder; {} not added to Claude Code settings",
                      kClaudeTitleEnvName)});
    }
    if (env_absent) document["env"] = Json::object();
    edit_.set_own_record(kTitleRecord, Json{{"createdEnv", env_absent}});
    document["env"][std::string(kClaudeTitleEnvName)] = "1";
    return true;
  }

  // Removes our variable while it still holds our "1"; true when the document changed. "env"
  // goes with it when we made it and nothing else is left in it.
  bool remove(Json& document) {
    edit_.set_own_record(kTitleRecord, std::nullopt);
    if (!ours_ || !document.is_object()) return false;
    auto env = document.find("env");
    if (env == document.end() || !env->is_object()) return false;
    auto value = env->find(kClaudeTitleEnvName);
    if (value == env->end() || *value != "1") return false;
    env->erase(value);
    if (env->empty() && *ours_) document.erase("env");
    return true;
  }

 private:
  HookDocumentEdit& edit_;
  bool can_remember_;
  std::optional<bool> ours_;  // our variable is in the file (whether we made "env" for it)
};

}  // namespace

fs::path claude_title_env_record_path(const fs::path& app_data_dir) {
  return app_data_dir / "data" / "claude-title-env.json";
}

fs::path claude_settings_path(const fs::path& profile_dir) { return profile_dir / ".claude" / "settings.json"; }

std::string_view claude_hook_matcher(std::string_view event) {
  if (event == "PreToolUse") return "AskUserQuestion|Agent|Task|Edit|Write|MultiEdit|NotebookEdit|Bash";
  if (event == "PostToolUse") return "AskUserQuestion|Agent|Task|TodoWrite|Edit|Write|MultiEdit|NotebookEdit|Bash";
  if (event == "PreCompact" || event == "PostCompact") return "manual|auto";
  if (event == "PermissionRequest") return "AskUserQuestion";
  return "";
}

bool claude_hook_uses_powershell() {
  for (std::string_view name : {"MEWLARK_CLAUDE_HOOK_POWERSHELL", "MEWLARK_CLAUDE_HOOK_USE_POWERSHELL",
                                "TINDREL_CLAUDE_HOOK_POWERSHELL", "TINDREL_CLAUDE_HOOK_USE_POWERSHELL"}) {
    std::optional<std::string> value = env_var(name);
    if (!value || !is_valid_utf8(*value)) continue;
    std::string choice = ascii_lower(trim_ws(*value));
    return choice == "1" || choice == "on" || choice == "yes" || choice == "true";
  }
  return true;
}

ClaudeCommandForm claude_command_form(CommandStyle style) {
  if (style == CommandStyle::Posix) return ClaudeCommandForm::Posix;
  return claude_hook_uses_powershell() ? ClaudeCommandForm::PowerShell : ClaudeCommandForm::Plain;
}

std::string claude_hook_command(std::string_view relay_path, ClaudeCommandForm form) {
  switch (form) {
    case ClaudeCommandForm::PowerShell:
      return "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& " +
             quote_single_doubled(relay_path) + "\"";
    case ClaudeCommandForm::Plain:
      return quote_double(relay_path);
    case ClaudeCommandForm::Posix:
      break;
  }
  return guarded_relay_command(relay_path, "");
}

bool is_own_claude_hook_group(const Json& group) {
  if (!group.is_object()) return false;
  if (const Json* hooks = json_array_member(group, "hooks")) {
    for (const Json& hook : *hooks) {
      if (is_own_hook_object(hook, AgentKind::Claude)) return true;
    }
    return false;
  }
  return is_own_hook_object(group, AgentKind::Claude);
}

size_t remove_own_claude_groups(Json& event_array) { return remove_own_hooks(event_array, AgentKind::Claude); }

HookResult<uint64_t> refresh_claude_code_hooks(const HookContext& context) {
  return refresh_document(claude_settings_path(context.profile_dir), context,
                          CommandRefresh{AgentKind::Claude, context.relay_path});
}

namespace {

// The title variable keeps its own record (TitleEnvEdit), so the shared one leaves "env" out.
constexpr std::string_view kOwnRecords[] = {"env"};
constexpr HookDocumentShape kShape{kDocument, "settings", "settings.hooks."};

HookResult<HookDocumentEdit> open_settings(const HookContext& context, DocumentReader read) {
  return HookDocumentEdit::open(claude_settings_path(context.profile_dir), read, context, kOwnRecords);
}

// The edit that switching Claude Code on makes, worked out in memory: our group appended to each
// event (earlier groups of ours taken out), and our title variable added or taken out.
struct ClaudeRegistration {
  HookDocumentEdit edit;
  bool replaced = false;     // earlier groups of ours were taken out
  bool title_added = false;  // our title variable goes in with the groups
};

HookResult<ClaudeRegistration> plan_claude_registration(const HookContext& context) {
  auto edit = open_settings(context, read_claude_settings);
  if (!edit) return std::unexpected(edit.error());
  ClaudeRegistration plan{std::move(*edit), false, false};
  Json& document = plan.edit.document();
  auto hooks = entries_event_map(document, kShape);
  if (!hooks) return std::unexpected(hooks.error());

  const std::string command = claude_hook_command(context.relay_path, claude_command_form(context.style));
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    auto groups = entries_event_list(**hooks, event, kShape);
    if (!groups) return std::unexpected(groups.error());
    const std::string kept = command_keeping_user_text(command, *groups, context, AgentKind::Claude);
    plan.replaced |= remove_own_claude_groups(**groups) > 0;
    (*groups)->push_back(Json{{"matcher", claude_hook_matcher(event)},
                              {"hooks", Json::array({Json{{"type", "command"}, {"command", kept}}})}});
  }
  TitleEnvEdit title(context, plan.edit);
  if (context.disable_claude_title) {
    auto added = title.add(document);
    if (!added) return std::unexpected(added.error());
    plan.title_added = *added;
  } else {
    title.remove(document);
  }
  return plan;
}

HookResult<bool> register_claude_code_hook_once(const HookContext& context) {
  auto plan = plan_claude_registration(context);
  if (!plan) return std::unexpected(plan.error());
  if (auto written = plan->edit.save(true); !written) return std::unexpected(written.error());
  drop_earlier_title_record(context);
  if (plan->replaced) MK_INFO(kLogTarget, "removed legacy Mewlark hook entries while registering");
  return true;
}

HookResult<uint64_t> unregister_claude_code_hook_once(const HookContext& context) {
  const fs::path path = claude_settings_path(context.profile_dir);
  if (!document_exists(path)) return 0;
  auto edit = open_settings(context, read_rewritable_strict);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  uint64_t removed = 0;
  if (Json* hooks = hooks_value(document); hooks && hooks->is_object()) {
    for (auto& [event, groups] : hooks->items()) removed += remove_own_claude_groups(groups);
  }
  TitleEnvEdit title(context, *edit);
  if (!title.remove(document) && removed == 0) return 0;
  if (removed > 0) edit->remove_added();
  if (auto written = edit->save(false); !written) return std::unexpected(written.error());
  drop_earlier_title_record(context);
  return removed;
}

HookResult<bool> sync_claude_title_env_once(const HookContext& context) {
  const fs::path path = claude_settings_path(context.profile_dir);
  const bool wanted = context.disable_claude_title && is_claude_code_hook_registered(context);
  // Nothing of ours to take out: the document is not even read.
  if (!wanted && (!names_own_record(context.app_data_dir, path, kTitleRecord) || !document_exists(path))) return false;
  auto edit = open_settings(context, read_claude_settings);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  const Json before = document;
  TitleEnvEdit title(context, *edit);
  if (wanted) {
    // Registered means the root is an object.
    if (auto added = title.add(document); !added) return std::unexpected(added.error());
  } else {
    title.remove(document);
  }
  if (document == before) return false;
  if (auto written = edit->save(false); !written) return std::unexpected(written.error());
  drop_earlier_title_record(context);
  return true;
}

}  // namespace

HookResult<bool> register_claude_code_hook(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Claude Code"));
  return with_edit_retries([&] { return register_claude_code_hook_once(context); });
}

HookResult<uint64_t> unregister_claude_code_hook(const HookContext& context) {
  return with_edit_retries([&] { return unregister_claude_code_hook_once(context); });
}

HookResult<bool> sync_claude_title_env(const HookContext& context) {
  return with_edit_retries([&] { return sync_claude_title_env_once(context); });
}

HookResult<std::string> preview_claude_code_hook(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Claude Code"));
  auto plan = plan_claude_registration(context);
  if (!plan) return std::unexpected(plan.error());
  // Our group is the last of each event's list, as the write puts it there.
  const Json& hooks = plan->edit.document()["hooks"];
  std::string text = "\"hooks\": {\n";
  for (size_t i = 0; i < CLAUDE_HOOK_EVENTS.size(); ++i) {
    const Json& groups = hooks[std::string(CLAUDE_HOOK_EVENTS[i])];
    text += fmt::format("  {}: [{}{}]{}\n", to_json_compact(Json(CLAUDE_HOOK_EVENTS[i])),
                        groups.size() > 1 ? "…, " : "", to_json_compact(groups.back()),
                        i + 1 < CLAUDE_HOOK_EVENTS.size() ? "," : "");
  }
  text += "}";
  // Beside "hooks" on its closing line, so that the whole reads as the members of one object.
  if (plan->title_added) {
    text += fmt::format(", \"env\": {{{}: {}}}", to_json_compact(Json(kClaudeTitleEnvName)),
                        to_json_compact(plan->edit.document()["env"][std::string(kClaudeTitleEnvName)]));
  }
  return text;
}

bool is_claude_code_hook_registered(const HookContext& context) {
  const ClaudeCommandForm form = claude_command_form(context.style);
  return every_hook_event_holds(AgentKind::Claude, claude_settings_path(context.profile_dir),
                                [form](std::string_view event, const Json& group) {
                                  return group_is_registered(group, event, form);
                                });
}

}  // namespace mewlark::agents
