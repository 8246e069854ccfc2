/*
 * Maintains the relay's hook groups in the settings.json of a profile's .gemini directory.
 * Registration keeps a copy of the opened document, prepares one command per event, removes the
 * relay's old entries, appends one new group per event, and saves only if the result differs from
 * the copy. Refresh and removal go through shared document helpers. The registration check accepts
 * just those groups that apply to everything and hold a command running the relay at the given
 * path.
 */
#include "mewlark/agents/gemini_hooks.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_document_edit.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr HookDocumentShape kShape{"settings.json", "settings", "hooks."};
constexpr std::string_view kArguments = agent_info(AgentKind::Gemini).relay_arguments;

// The command sits inside the group's hooks array, which is where is_gemini_hook_registered looks
// for it. The empty matcher has to stay one that matcher_matches_all accepts, or a fresh
// registration would be reported as absent.
Json own_group(const std::string& command) {
  return Json{{"hooks", Json::array({Json{{"command", command},
                                          {"description", "Send Gemini CLI session activity to Mewlark."},
                                          {"name", "mewlark"},
                                          {"timeout", 5000},
                                          {"type", "command"}}})},
              {"matcher", ""}};
}

// A missing or non-string matcher counts as matching all, as do "" and "*". Other text is not
// interpreted: "write_file" gives false.
bool matcher_matches_all(const Json& group) {
  const Json* matcher = json_member(group, "matcher");
  if (!matcher || !matcher->is_string()) return true;
  const auto& text = matcher->get_ref<const std::string&>();
  return text.empty() || text == "*";
}

}  // namespace

fs::path gemini_settings_path(const fs::path& profile_dir) { return profile_dir / ".gemini" / "settings.json"; }

size_t remove_own_gemini_entries(Json& event_array) { return remove_own_hooks(event_array, AgentKind::Gemini); }

// PowerShell needs the call operator & to run a quoted path instead of treating it as a string. A
// quote in the path is doubled, so C:\it's\r.exe becomes & 'C:\it''s\r.exe' before the arguments.
std::string gemini_hook_command(std::string_view relay_path, CommandStyle style) {
  if (style == CommandStyle::Windows) return "& " + quote_single_doubled(relay_path) + " " + std::string(kArguments);
  return guarded_relay_command(relay_path, kArguments);
}

HookResult<uint64_t> refresh_gemini_hooks(const HookContext& context) {
  return refresh_document(gemini_settings_path(context.profile_dir), context,
                          CommandRefresh{AgentKind::Gemini, context.relay_path});
}

namespace {

HookResult<bool> register_gemini_hook_once(const HookContext& context) {
  auto edit = HookDocumentEdit::open(gemini_settings_path(context.profile_dir), read_gemini_settings, context, {},
                                     JsonGrammar::Comments);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  // A deep copy, taken before the first step that may change the document; taken later, it would
  // hide changes from the comparison at the end.
  const Json unchanged = document;
  auto hooks = entries_event_map(document, kShape);
  if (!hooks) return std::unexpected(hooks.error());

  const std::string command = gemini_hook_command(context.relay_path, context.style);
  // Filled while the old entries are still present, since their user-added text is read from them.
  // The order follows GEMINI_HOOK_EVENTS, and the index ties each command to its event when the
  // groups are added.
  std::vector<std::string> commands;
  for (std::string_view event : GEMINI_HOOK_EVENTS)
    commands.push_back(
        command_keeping_user_text(command, json_array_member(**hooks, event), context, AgentKind::Gemini));
  std::vector<std::string_view> emptied;
  for (auto& [event, entries] : (*hooks)->items()) {
    if (remove_own_gemini_entries(entries) > 0 && entries.empty()) emptied.push_back(event);
  }
  // Lists of the events we no longer use go once our entries have left them empty; the user's
  // own empty lists stay.
  erase_empty_lists(**hooks, lists_among(GEMINI_LEGACY_EVENTS, emptied));
  for (size_t i = 0; i < GEMINI_HOOK_EVENTS.size(); ++i) {
    auto entries = entries_event_list(**hooks, GEMINI_HOOK_EVENTS[i], kShape);
    if (!entries) return std::unexpected(entries.error());
    (*entries)->push_back(own_group(commands[i]));
  }
  // Removing and re-adding an identical group at the end of its list leaves the document equal, so
  // nothing is saved and the result is false. Array order counts: if the relay's group stood
  // before a user's group, it moves behind it, which is a change and is saved.
  if (document == unchanged) return false;
  if (auto saved = edit->save(true); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace

HookResult<bool> register_gemini_hook(const HookContext& context) {
  // Without a known helper path the call ends here, before the settings are opened.
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Gemini CLI"));
  return with_edit_retries([&] { return register_gemini_hook_once(context); });
}

HookResult<uint64_t> unregister_gemini_hook(const HookContext& context) {
  return unregister_hook_document(gemini_settings_path(context.profile_dir), AgentKind::Gemini, context);
}

bool is_gemini_hook_registered(const HookContext& context) {
  if (normalize_command_text(context.relay_path).empty()) return false;
  return every_hook_event_holds(AgentKind::Gemini, gemini_settings_path(context.profile_dir),
                                [&context](std::string_view, const Json& group) {
                                  // A group narrowed by its matcher does not count, even if its
                                  // command runs the relay, because it would miss part of the
                                  // event's activity.
                                  if (!group.is_object() || !matcher_matches_all(group)) return false;
                                  const Json* hooks = json_array_member(group, "hooks");
                                  return hooks && std::any_of(hooks->begin(), hooks->end(), [&](const Json& hook) {
                                           const std::string* command = json_text(hook, "command");
                                           // The null test comes first because a hook may have no
                                           // command text to dereference.
                                           return command &&
                                                  command_runs_relay(*command, context.relay_path, AgentKind::Gemini);
                                         });
                                });
}

}  // namespace mewlark::agents
