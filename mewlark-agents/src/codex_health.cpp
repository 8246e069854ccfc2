// Codex hook health: whether ~/.codex/hooks.json holds our hook for every event we need, whether
// config.toml's hooks feature switch is on, and what is missing, for the settings page.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/toml_lines.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

// The switch line decides: "hooks = <value>" is on when the value, trimmed, is "true" in any
// ASCII case (so a trailing comment turns it off).
bool switch_line_on(std::string_view line) {
  // The cut is at the first '='. Without one, npos + 1 wraps to 0 and the whole line is taken as
  // the value.
  std::string_view value = line.substr(line.find('=') + 1);
  return iequals_ascii(trim_ws(value), "true");
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// For the early exits of check_codex_hooks, where no event could be looked at. It leaves the flags
// alone, so a feature_enabled worked out before stays in the report.
void all_missing(CodexHookHealth& health, std::string message) {
  health.missing_events.assign(CODEX_HOOK_EVENTS.begin(), CODEX_HOOK_EVENTS.end());
  health.message = std::move(message);
}

// Escapes only quotes and backslashes; a line break goes through as it is. The text a"b becomes
// "a\"b".
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(debug_text(item));
  return "[" + fmt::format("{}", fmt::join(quoted, ", ")) + "]";
}

// The hook of `event` that Codex would run for us: the first matching hook of the first
// current group; nothing when the event is missing.
struct FoundHook {
  // Positions count every entry of the lists, other people's included, because the state key is
  // built from them. With a user's group first and ours second, our only hook is at group 1, hook
  // 0.
  size_t group_index;
  size_t hook_index;
  // Both pointers lead into the parsed hooks document, so a FoundHook may be used only while that
  // document lives unchanged.
  const Json* group;
  const Json* hook;
};

std::optional<FoundHook> find_event_hook(const Json& hooks, std::string_view event, std::string_view relay_path) {
  const Json* groups = json_array_member(hooks, event);
  if (!groups || groups->empty()) return std::nullopt;
  for (size_t g = 0; g < groups->size(); ++g) {
    const Json& group = (*groups)[g];
    // Groups that are not current for this event and relay path are passed over, but they still
    // advance g.
    if (!is_current_codex_group(group, event, relay_path)) continue;
    const Json* handlers = json_array_member(group, "hooks");
    if (!handlers) return std::nullopt;
    for (size_t h = 0; h < handlers->size(); ++h) {
      const std::string* command = json_text((*handlers)[h], "command");
      // A handler without a text command, met before ours, ends the search, and the event is
      // reported as missing.
      if (!command) return std::nullopt;
      if (codex_command_matches(*command, relay_path)) return FoundHook{g, h, &group, &(*handlers)[h]};
    }
  }
  return std::nullopt;
}

}  // namespace

// A full TOML parse decides when it succeeds, and a switch that is absent or not a boolean then
// counts as off. The line scan serves only text that does not parse.
bool codex_feature_switch_on(std::string_view config_text) {
  std::vector<std::string> lines = split_toml_lines(config_text);
  // As Codex reads it: "hooks = true  # mine" is on, "hooks = \"true\"" is not.
  if (auto layout = TomlDocument::parse(config_text)) return layout->boolean_at({"features", "hooks"}) == true;
  // Otherwise the lines alone: sections start at header lines, [features] written exactly.
  bool in_features = false;
  for (const std::string& raw : lines) {
    std::string_view line = trim_ws(raw);
    if (line.empty()) continue;
    if (is_toml_header_line(line)) {
      // Any other header ends the section, even one that only differs in spacing, such as "[
      // features ]".
      in_features = line == "[features]";
      continue;
    }
    // The first hooks line inside the section decides; later ones are not looked at.
    if (in_features && is_toml_key_line(line, "hooks")) return switch_line_on(line);
  }
  return false;
}

// Reads config.toml for the switch and the stored trust state, then hooks.json for the hooks
// themselves, and compares the two event by event. It writes nothing. An unusable hooks.json ends
// the check early with every event missing.
CodexHookHealth check_codex_hooks(const HookContext& context) {
  CodexHookHealth health;
  const fs::path config_path = codex_config_path(context.profile_dir);
  const fs::path hooks_path = codex_hooks_path(context.profile_dir);

  auto config_text = read_config_file(config_path);
  // A config file that cannot be read counts as the switch being off.
  health.feature_enabled = config_text && codex_feature_switch_on(*config_text);
  // Re-read for the state tables, as Codex itself would.
  config_text = read_config_file(config_path);
  // Stays empty when the file cannot be read or parsed. No stored hash is then found, so each
  // event that has our hook is reported as untrusted, and none as disabled.
  std::optional<TomlDocument> config;
  if (config_text) {
    if (auto parsed = TomlDocument::parse(*config_text)) config = std::move(*parsed);
  }

  auto hooks_text = read_config_file(hooks_path);
  if (!hooks_text) {
    all_missing(health, "Codex hooks.json not found.");
    return health;
  }
  auto document = parse_hooks_text(*hooks_text);
  if (!document) {
    all_missing(health, "Codex hooks.json is not valid JSON.");
    return health;
  }
  const Json* hooks = json_object_member(*document, "hooks");
  if (!hooks) {
    all_missing(health, "Codex hooks.json has no hooks object.");
    return health;
  }

  // An event goes into missing_events alone, or is tested further. It can then be disabled and
  // also untrusted or modified, but never both untrusted and modified.
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    std::string name(event);
    std::optional<FoundHook> found = find_event_hook(*hooks, event, context.relay_path);
    std::optional<std::string> computed;
    if (found) computed = codex_hook_trust_hash(event, *found->group, *found->hook);
    // Reached with no hook found, or with one for which no hash could be computed; both count as
    // missing.
    if (!computed) {
      health.missing_events.push_back(name);
      continue;
    }
    std::string key = codex_hook_state_key(hooks_path, event, found->group_index, found->hook_index);
    bool disabled = false;
    std::optional<std::string> stored;
    if (config) {
      // Only an explicit false disables the hook. An absent value is an empty optional, which does
      // not equal false.
      disabled = config->boolean_at({"hooks", "state", key, "enabled"}) == false;
      stored = config->text_at({"hooks", "state", key, "trusted_hash"});
    }
    // No stored hash means the hook was not trusted under this key; a different one means that
    // trust was recorded for other contents.
    if (!stored) health.untrusted_events.push_back(name);
    else if (*stored != *computed) health.modified_events.push_back(name);
    if (disabled) health.disabled_events.push_back(name);
  }

  health.registered = health.missing_events.empty();
  // The three flags are worked out only when no event is missing; otherwise they keep the values
  // the struct starts with.
  if (health.registered) {
    health.enabled = health.disabled_events.empty();
    health.trusted = health.untrusted_events.empty() && health.modified_events.empty();
    health.runnable = health.feature_enabled && health.enabled && health.trusted;
  }

  // The first matching case gives the message, so the order sets what the user is told first. With
  // events missing and the switch off, only the switch is named. The last branch needs no test of
  // its own: with everything else ruled out, untrusted events are what remains.
  if (!health.missing_events.empty() && !health.feature_enabled) health.message = "Codex hooks feature is disabled.";
  else if (!health.missing_events.empty())
    health.message = fmt::format("Missing Codex hook events: {}.", joined(health.missing_events));
  else if (health.runnable) health.message = "Codex hook is runnable.";
  else if (!health.feature_enabled) health.message = "Codex hooks feature is disabled.";
  else if (!health.disabled_events.empty())
    health.message = fmt::format("Codex hook events are disabled: {}.", joined(health.disabled_events));
  else if (!health.modified_events.empty())
    health.message = fmt::format("Codex hook trust hashes are stale: {}.", joined(health.modified_events));
  else health.message = fmt::format("Codex hook events need trust: {}.", joined(health.untrusted_events));
  return health;
}

Json codex_hook_health_json(const CodexHookHealth& health) {
  namespace key = record_keys::codex_hook_health;
  return Json{{key::registered, health.registered},           {key::featureEnabled, health.feature_enabled},
              {key::enabled, health.enabled},                 {key::trusted, health.trusted},
              {key::runnable, health.runnable},               {key::missingEvents, health.missing_events},
              {key::disabledEvents, health.disabled_events},  {key::untrustedEvents, health.untrusted_events},
              {key::modifiedEvents, health.modified_events},  {key::message, health.message}};
}

// One line for the log. The doubled braces are fmt's escape for single ones, and an empty list
// prints as [].
std::string codex_hook_health_debug(const CodexHookHealth& health) {
  return fmt::format(
      "CodexHookHealth {{ registered: {}, feature_enabled: {}, enabled: {}, trusted: {}, runnable: {}, "
      "missing_events: {}, disabled_events: {}, untrusted_events: {}, modified_events: {}, message: {} }}",
      health.registered, health.feature_enabled, health.enabled, health.trusted, health.runnable,
      debug_list(health.missing_events), debug_list(health.disabled_events), debug_list(health.untrusted_events),
      debug_list(health.modified_events), debug_text(health.message));
}

// Registers the hook again only when trust is the one thing wrong. Hooks that are missing,
// switched off by the feature switch or disabled one by one are left alone, so a start does not
// turn on what the user turned off.
CodexTrustRepair repair_codex_hook_trust_on_startup(const HookContext& context) {
  constexpr std::string_view kTarget = "mewlark_app_lib";
  CodexHookHealth before = check_codex_hooks(context);
  if (!before.registered || !before.feature_enabled || !before.enabled || before.trusted) {
    return CodexTrustRepair::NotNeeded;
  }
  // Taken before registering, so that both log lines show the state that led to the repair.
  const std::string before_text = codex_hook_health_debug(before);
  auto repaired = register_codex_hook(context);
  if (!repaired) {
    MK_WARN(kTarget, "failed to repair existing Codex hook trust state",
            log::display("error", display_hook_config_error(repaired.error())), log::display("before", before_text));
    return CodexTrustRepair::Failed;
  }
  // A registration that reports no change still counts as Repaired; the difference shows only in
  // the log's "changed" value.
  MK_INFO(kTarget, "repaired existing Codex hook trust state", log::boolean("changed", *repaired),
          log::display("before", before_text));
  return CodexTrustRepair::Repaired;
}

}  // namespace mewlark::agents
