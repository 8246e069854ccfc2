#include "mewlark/agents/gemini_hooks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDocument = "settings.json";

Json own_group(const std::string& command) {
  return Json{{"hooks", Json::array({Json{{"command", command},
                                          {"description", "Send Gemini CLI session activity to Mewlark."},
                                          {"name", "mewlark"},
                                          {"timeout", 5000},
                                          {"type", "command"}}})},
              {"matcher", ""}};
}

bool matcher_matches_all(const Json& group) {
  const Json* matcher = json_member(group, "matcher");
  if (!matcher || !matcher->is_string()) return true;
  const auto& text = matcher->get_ref<const std::string&>();
  return text.empty() || text == "*";
}

}  // namespace

fs::path gemini_settings_path(const fs::path& profile_dir) { return profile_dir / ".gemini" / "settings.json"; }

bool is_own_gemini_command(std::string_view lowered) {
  return names_own_relay(lowered) && contains_text(lowered, "--source gemini");
}

bool is_own_gemini_hook(const Json& hook) {
  const std::string* command = json_text(hook, "command");
  return command && is_own_gemini_command(ascii_lower(*command));
}

size_t remove_own_gemini_entries(Json& event_array) {
  if (!event_array.is_array()) return 0;
  Json kept = Json::array();
  size_t removed = 0;
  for (Json& entry : event_array) {
    if (is_own_gemini_hook(entry)) {
      ++removed;
      continue;
    }
    Json* hooks = hooks_value(entry);
    if (hooks && hooks->is_array() && !hooks->empty()) {
      Json kept_hooks = Json::array();
      for (Json& hook : *hooks) {
        if (is_own_gemini_hook(hook)) ++removed;
        else kept_hooks.push_back(std::move(hook));
      }
      *hooks = std::move(kept_hooks);
      if (hooks->empty()) continue;  // the group held only our hooks
    }
    kept.push_back(std::move(entry));
  }
  event_array = std::move(kept);
  return removed;
}

std::string gemini_hook_command(std::string_view relay_path, CommandStyle style) {
  if (style == CommandStyle::Windows) return "& " + quote_single_doubled(relay_path) + " --source gemini";
  return guarded_relay_command(relay_path, "--source gemini");
}

HookResult<uint64_t> refresh_gemini_hooks(const HookContext& context) {
  const CommandRefresh refresh{gemini_hook_command(context.relay_path, context.style),
                               context.relay_path, is_own_gemini_command};
  return refresh_document(gemini_settings_path(context.profile_dir), context, refresh);
}

HookResult<bool> register_gemini_hook(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Gemini CLI"));
  fs::path path = gemini_settings_path(context.profile_dir);
  auto document = read_hooks_document(path);
  if (!document) return std::unexpected(document.error());
  const Json as_read = *document;
  if (!document->is_object()) return std::unexpected(schema_error(kDocument, "settings root is not a JSON object"));
  Json* hooks = member_or_create(*document, "hooks", Json::object());
  if (!hooks->is_object()) return std::unexpected(schema_error(kDocument, "settings.hooks is not a JSON object"));

  for (auto& [event, entries] : hooks->items()) remove_own_gemini_entries(entries);
  erase_empty_lists(*hooks, GEMINI_LEGACY_EVENTS);
  const std::string command = gemini_hook_command(context.relay_path, context.style);
  for (std::string_view event : GEMINI_HOOK_EVENTS) {
    Json* entries = member_or_create(*hooks, event, Json::array());
    if (!entries->is_array()) {
      return std::unexpected(schema_error(kDocument, fmt::format("hooks.{} is not an array", event)));
    }
    entries->push_back(own_group(command));
  }
  if (*document == as_read) return false;
  if (auto written = write_hooks_document(path, *document, true); !written) return std::unexpected(written.error());
  return true;
}

HookResult<uint64_t> unregister_gemini_hook(const HookContext& context) {
  return remove_own_entries_from_document(gemini_settings_path(context.profile_dir), read_hooks_document,
                                          remove_own_gemini_entries);
}

bool is_gemini_hook_registered(const HookContext& context) {
  if (normalize_command_text(context.relay_path).empty()) return false;
  auto document = read_document_strict(gemini_settings_path(context.profile_dir));
  if (!document) return false;
  const Json* hooks = json_object_member(*document, "hooks");
  if (!hooks) return false;
  for (std::string_view event : GEMINI_HOOK_EVENTS) {
    const Json* groups = json_array_member(*hooks, event);
    if (!groups) return false;
    bool found = false;
    for (const Json& group : *groups) {
      if (!group.is_object() || !matcher_matches_all(group)) continue;
      const Json* group_hooks = json_array_member(group, "hooks");
      if (!group_hooks) continue;
      for (const Json& hook : *group_hooks) {
        const std::string* command = json_text(hook, "command");
        found = found || (command && command_runs_relay(*command, context.relay_path, "--source gemini"));
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace mewlark::agents
