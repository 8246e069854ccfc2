/*
 * Adds, refreshes, removes and checks the relay's entries in the hooks.json of a profile's .cursor
 * directory. Registration opens the document as an edit, works out one command per event, takes
 * out the relay's old entries, appends new ones and saves; those steps must keep that order.
 * Refresh and removal pass the path to shared document helpers, while the check compares the
 * commands in each entry with the relay path.
 */
#include "mewlark/agents/cursor_hooks.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_document_edit.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr HookDocumentShape kShape{"hooks.json", "hooks", "hooks."};
constexpr std::string_view kArguments = agent_info(AgentKind::Cursor).relay_arguments;

}  // namespace

fs::path cursor_hooks_path(const fs::path& profile_dir) { return profile_dir / ".cursor" / "hooks.json"; }

// Reads both the flat and the nested form: an entry with command "a" and a hooks array holding
// command "b" yields "a", then "b". An entry that is not an object yields no commands.
std::vector<std::string> cursor_entry_commands(const Json& entry) {
  std::vector<std::string> commands;
  if (!entry.is_object()) return commands;
  if (const std::string* command = json_text(entry, "command")) commands.push_back(*command);
  if (const Json* hooks = json_array_member(entry, "hooks")) {
    for (const Json& hook : *hooks) {
      if (const std::string* command = json_text(hook, "command")) commands.push_back(*command);
    }
  }
  return commands;
}

// Windows gets the double-quoted path followed by the arguments. Every other style gets [ -x
// 'path' ] || exit 0; exec 'path' and the arguments, so a relay that is not there or not
// executable ends the hook with status 0.
std::string cursor_hook_command(std::string_view relay_path, CommandStyle style) {
  if (style == CommandStyle::Windows) return quote_double(relay_path) + " " + std::string(kArguments);
  return guarded_relay_command(relay_path, kArguments);
}

HookResult<uint64_t> refresh_cursor_hooks(const HookContext& context) {
  return refresh_document(cursor_hooks_path(context.profile_dir), context,
                          CommandRefresh{AgentKind::Cursor, context.relay_path});
}

namespace {

HookResult<bool> register_cursor_hook_once(const HookContext& context) {
  auto edit = HookDocumentEdit::open(cursor_hooks_path(context.profile_dir), read_cursor_hooks, context);
  if (!edit) return std::unexpected(edit.error());
  Json& document = edit->document();
  if (document.is_object()) member_or_create(document, "version", 1);
  auto hooks = entries_event_map(document, kShape);
  if (!hooks) return std::unexpected(hooks.error());

  const std::string command = cursor_hook_command(context.relay_path, context.style);
  // Built before the removal below, because text the user added to an old command can be taken
  // over only while that entry is still in the document. commands[i] belongs to
  // CURSOR_HOOK_EVENTS[i], and the adding loop relies on that pairing.
  std::vector<std::string> commands;
  for (std::string_view event : CURSOR_HOOK_EVENTS)
    commands.push_back(
        command_keeping_user_text(command, json_array_member(**hooks, event), context, AgentKind::Cursor));
  std::vector<std::string_view> emptied;
  for (auto& [event, entries] : (*hooks)->items()) {
    // Both conditions are needed: a list that was already empty has nothing removed and is not
    // noted.
    if (remove_own_hooks(entries, AgentKind::Cursor) > 0 && entries.empty()) emptied.push_back(event);
  }
  for (size_t i = 0; i < CURSOR_HOOK_EVENTS.size(); ++i) {
    auto entries = entries_event_list(**hooks, CURSOR_HOOK_EVENTS[i], kShape);
    if (!entries) return std::unexpected(entries.error());
    (*entries)->push_back(Json{{"command", commands[i]}});
  }
  // Lists of the events we no longer use go once our entries have left them empty; the user's
  // own empty lists stay.
  erase_empty_lists(**hooks, lists_among(CURSOR_LEGACY_EVENTS, emptied));
  // No comparison with the opened document is made here, so an attempt that succeeds always
  // reports true.
  if (auto saved = edit->save(true); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace

HookResult<bool> register_cursor_hook(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Cursor"));
  // Each attempt opens the document anew, so no edit is carried from one try to the next.
  return with_edit_retries([&] { return register_cursor_hook_once(context); });
}

HookResult<uint64_t> unregister_cursor_hook(const HookContext& context) {
  return unregister_hook_document(cursor_hooks_path(context.profile_dir), AgentKind::Cursor, context);
}

bool is_cursor_hook_registered(const HookContext& context) {
  // A path that is blank or only quotes normalises to nothing and could match no command, so the
  // document is not consulted.
  if (normalize_command_text(context.relay_path).empty()) return false;
  return every_hook_event_holds(AgentKind::Cursor, cursor_hooks_path(context.profile_dir),
                                [&context](std::string_view, const Json& entry) {
                                  const std::vector<std::string> commands = cursor_entry_commands(entry);
                                  // One matching command is enough for an entry to count.
                                  return std::any_of(commands.begin(), commands.end(), [&](const std::string& command) {
                                    return command_runs_relay(command, context.relay_path, AgentKind::Cursor);
                                  });
                                });
}

}  // namespace mewlark::agents
