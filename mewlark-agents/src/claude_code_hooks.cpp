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

// The command is one of ours for the current relay name, in the shape of the form in force.
bool has_form(const std::string& command, ClaudeCommandForm form) {
  std::optional<OwnCommand> own = own_command_for(command, HookAgent::Claude);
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

// What we remember of the title variable we put into a settings document.
struct TitleRecord {
  std::string settings;      // the settings file it went into
  bool created_env = false;  // "env" was absent, so it goes again with our variable
  bool operator==(const TitleRecord&) const = default;
};

constexpr size_t kMaxRecordBytes = 64 * 1024;

// A record we cannot read counts as absent: then nothing is ours to remove.
std::optional<TitleRecord> read_title_record(const fs::path& path) {
  auto text = read_regular_file(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto parsed = parse_hooks_text(*text);
  if (!parsed) return std::nullopt;
  const std::string* settings = json_text(*parsed, "settings");
  std::optional<bool> created_env = json_bool(*parsed, "createdEnv");
  if (!settings || !created_env) return std::nullopt;
  return TitleRecord{*settings, *created_env};
}

// The title variable's part of one edit of the settings document: decided in memory with the
// rest of the edit, then written record first and document second.
class TitleEnvEdit {
 public:
  TitleEnvEdit(const HookContext& context, const fs::path& settings_path)
      : app_data_dir_(context.app_data_dir), settings_(settings_path.string()) {
    if (app_data_dir_.empty()) return;
    record_path_ = claude_title_env_record_path(app_data_dir_);
    stored_ = read_title_record(record_path_);
    if (stored_ && stored_->settings == settings_) ours_ = stored_;
    after_ = ours_;
  }

  // Adds our variable where it is absent and keeps ours; one the user set or changed stays as
  // it is and is not ours.
  HookResult<void> add(Json& document) {
    auto env = document.find("env");
    if (env != document.end() && !env->is_object()) {
      return std::unexpected(schema_error(kDocument, "settings.env is not a JSON object"));
    }
    const bool env_absent = env == document.end();
    if (!env_absent) {
      auto value = env->find(kClaudeTitleEnvName);
      if (value != env->end()) {
        if (!(ours_ && *value == "1")) after_.reset();
        return {};
      }
    }
    if (app_data_dir_.empty()) {
      return std::unexpected(HookConfigError{
          HookConfigError::Kind::Refused,
          fmt::format("cannot determine Mewlark's data folder; {} not added to Claude Code settings",
                      kClaudeTitleEnvName)});
    }
    if (env_absent) {
      document["env"] = Json::object();
      after_ = TitleRecord{settings_, true};
    } else {
      after_ = TitleRecord{settings_, ours_ && ours_->created_env};
    }
    document["env"][std::string(kClaudeTitleEnvName)] = "1";
    return {};
  }

  // Removes our variable while it still holds our "1"; true when the document changed. "env"
  // goes with it only when we made it and the file is still as our last write left it.
  bool remove(Json& document, bool file_still_ours) {
    after_.reset();
    if (!ours_ || !document.is_object()) return false;
    auto env = document.find("env");
    if (env == document.end() || !env->is_object()) return false;
    auto value = env->find(kClaudeTitleEnvName);
    if (value == env->end() || *value != "1") return false;
    env->erase(value);
    if (env->empty() && ours_->created_env && file_still_ours) document.erase("env");
    return true;
  }

  // Writes the record, then the document; when the document cannot be written the record is
  // put back, so that it never claims a variable the file does not hold or the other way round.
  HookResult<void> commit(HookDocumentEdit& edit, bool create_parent) {
    const bool record_changes = changes_record();
    if (record_changes) {
      if (auto kept = put_record(after_); !kept) return kept;
    }
    if (auto written = edit.save(create_parent); !written) {
      if (record_changes) (void)put_record(stored_);
      return std::unexpected(written.error());
    }
    return {};
  }

  bool holds_ours() const { return ours_.has_value(); }

  // Drops our record when the document no longer holds our variable and is not rewritten.
  // Failing to drop it only leaves a record that the next edit settles.
  void settle_without_document() {
    if (changes_record()) (void)put_record(after_);
  }

 private:
  bool changes_record() const { return after_ ? after_ != stored_ : ours_.has_value(); }

  HookResult<void> put_record(const std::optional<TitleRecord>& record) {
    if (!record) {
      std::error_code ec;
      fs::remove(record_path_, ec);
      if (ec) return std::unexpected(io_error(fmt::format("{}: {}", record_path_.string(), ec.message())));
      return {};
    }
    if (auto made = create_private_directories(record_path_.parent_path(), app_data_dir_); !made) {
      return std::unexpected(io_error(fmt::format("{}: {}", record_path_.parent_path().string(), made.error())));
    }
    return write_hooks_document(record_path_, Json{{"createdEnv", record->created_env}, {"settings", record->settings}},
                                false);
  }

  fs::path app_data_dir_;
  fs::path record_path_;
  std::string settings_;
  std::optional<TitleRecord> stored_;  // whatever the record file holds
  std::optional<TitleRecord> ours_;    // stored_, when it names this settings file
  std::optional<TitleRecord> after_;   // the record once this edit is written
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
      if (is_own_hook_object(hook, HookAgent::Claude)) return true;
    }
    return false;
  }
  return is_own_hook_object(group, HookAgent::Claude);
}

size_t remove_own_claude_groups(Json& event_array) { return remove_own_hooks(event_array, HookAgent::Claude); }

HookResult<uint64_t> refresh_claude_code_hooks(const HookContext& context) {
  return refresh_document(claude_settings_path(context.profile_dir), context,
                          CommandRefresh{HookAgent::Claude, context.relay_path});
}

namespace {

// The title variable keeps its own record (TitleEnvEdit), so the shared one leaves "env" out.
constexpr std::string_view kOwnRecords[] = {"env"};
constexpr HookDocumentShape kShape{kDocument, "settings", "settings.hooks."};

HookResult<HookDocumentEdit> open_settings(const HookContext& context, DocumentReader read) {
  return HookDocumentEdit::open(claude_settings_path(context.profile_dir), read, context, kOwnRecords);
}

HookResult<bool> register_claude_code_hook_once(const HookContext& context) {
  fs::path path = claude_settings_path(context.profile_dir);
  auto edit = open_settings(context, read_claude_settings);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  auto hooks = entries_event_map(document, kShape);
  if (!hooks) return std::unexpected(hooks.error());

  const std::string command = claude_hook_command(context.relay_path, claude_command_form(context.style));
  bool replaced = false;
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    auto groups = entries_event_list(**hooks, event, kShape);
    if (!groups) return std::unexpected(groups.error());
    const std::string kept = command_keeping_user_text(command, *groups, context, HookAgent::Claude);
    replaced |= remove_own_claude_groups(**groups) > 0;
    (*groups)->push_back(Json{{"matcher", claude_hook_matcher(event)},
                              {"hooks", Json::array({Json{{"type", "command"}, {"command", kept}}})}});
  }
  TitleEnvEdit title(context, path);
  if (context.disable_claude_title) {
    if (auto added = title.add(document); !added) return std::unexpected(added.error());
  } else {
    title.remove(document, edit->still_ours());
  }
  if (auto written = title.commit(*edit, true); !written) return std::unexpected(written.error());
  if (replaced) MK_INFO(kLogTarget, "removed legacy Mewlark hook entries while registering");
  return true;
}

HookResult<uint64_t> unregister_claude_code_hook_once(const HookContext& context) {
  const fs::path path = claude_settings_path(context.profile_dir);
  TitleEnvEdit title(context, path);
  if (!document_exists(path)) {
    title.settle_without_document();
    return 0;
  }
  auto edit = open_settings(context, read_rewritable_strict);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  uint64_t removed = 0;
  if (Json* hooks = hooks_value(document); hooks && hooks->is_object()) {
    for (auto& [event, groups] : hooks->items()) removed += remove_own_claude_groups(groups);
  }
  if (!title.remove(document, edit->still_ours()) && removed == 0) {
    title.settle_without_document();
    return 0;
  }
  if (removed > 0) edit->remove_added();
  if (auto written = title.commit(*edit, false); !written) return std::unexpected(written.error());
  return removed;
}

HookResult<bool> sync_claude_title_env_once(const HookContext& context) {
  const fs::path path = claude_settings_path(context.profile_dir);
  TitleEnvEdit title(context, path);
  const bool wanted = context.disable_claude_title && is_claude_code_hook_registered(context);
  // Nothing of ours to take out: the document is not even read.
  if (!wanted && (!title.holds_ours() || !document_exists(path))) {
    title.settle_without_document();
    return false;
  }
  auto edit = open_settings(context, read_claude_settings);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  const Json before = document;
  if (wanted) {
    // Registered means the root is an object.
    if (auto added = title.add(document); !added) return std::unexpected(added.error());
  } else {
    title.remove(document, edit->still_ours());
  }
  if (document == before) {
    title.settle_without_document();
    return false;
  }
  if (auto written = title.commit(*edit, false); !written) return std::unexpected(written.error());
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

bool is_claude_code_hook_registered(const HookContext& context) {
  auto document = read_document_strict(claude_settings_path(context.profile_dir));
  if (!document) return false;
  const Json* hooks = json_object_member(*document, "hooks");
  if (!hooks) return false;
  const ClaudeCommandForm form = claude_command_form(context.style);
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    const Json* groups = json_array_member(*hooks, event);
    if (!groups) return false;
    bool found = false;
    for (const Json& group : *groups) found = found || group_is_registered(group, event, form);
    if (!found) return false;
  }
  return true;
}

}  // namespace mewlark::agents
