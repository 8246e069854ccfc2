#pragma once
// Codex CLI hooks: our groups in ~/.codex/hooks.json, the hooks feature switch and the
// per-hook trust tables in ~/.codex/config.toml, and the health report the settings page shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// The hooked events in registration order (also the order of trust tables and health lists), as the
// agent table gives them.
inline constexpr std::span<const std::string_view> CODEX_HOOK_EVENTS = agent_info(AgentKind::Codex).hook_events;

// "session_start" ... "stop" for the six events (case-sensitive); nothing for other names.
std::optional<std::string_view> codex_state_event_name(std::string_view event);

std::filesystem::path codex_home_dir(const std::filesystem::path& profile_dir);
std::filesystem::path codex_hooks_path(const std::filesystem::path& profile_dir);
std::filesystem::path codex_config_path(const std::filesystem::path& profile_dir);

// Windows: powershell.exe … -Command "& '<relay>' --source codex"; POSIX: guarded_relay_command
// with --source codex.
std::string codex_hook_command(std::string_view relay_path, CommandStyle style);
// {"hooks":[{"command":…,"timeout":7200 (PermissionRequest only),"type":"command"}],"matcher":""}
Json codex_hook_group(std::string_view event, std::string_view relay_path, CommandStyle style);

// One of our commands for Codex (own_command_for, AgentKind::Codex).
bool is_own_codex_command(std::string_view command);
// A group with a hook whose command is one of ours.
bool is_own_codex_group(const Json& group);
// The command names this relay (normalised comparison) and carries "--source codex".
bool codex_command_matches(std::string_view command, std::string_view relay_path);
// An own group with a hook of this relay, an empty matcher, and (PermissionRequest) timeout 7200.
bool is_current_codex_group(const Json& group, std::string_view event, std::string_view relay_path);

// True when anything changed (our groups are always removed and written again, so a
// registration over a registration is true too).
HookResult<bool> register_codex_hook(const HookContext& context);
// Number of our groups removed; config.toml is left alone.
HookResult<uint64_t> unregister_codex_hook(const HookContext& context);
bool is_codex_hook_registered(const HookContext& context);
// Brings our commands in the hooks document, under any event and where they stand, to the current
// text and renews their trust as registration does; nothing is written while the hooks feature or
// one of our hooks is switched off in config.toml. How many commands changed.
HookResult<uint64_t> refresh_codex_hooks(const HookContext& context);

// ---- Trust state in config.toml ----

// "<hooks path>:<state event name>:<group index>:<hook index>".
std::string codex_hook_state_key(const std::filesystem::path& hooks_path, std::string_view event, size_t group_index,
                                 size_t hook_index);
// The key as written inside a table header: 'key', or "key" with escapes when it holds a '.
std::string quote_toml_key(std::string_view key);
// "[hooks.state.<quoted key>]"
std::string codex_state_header(std::string_view key);
// The canonical compact JSON of the hook's definition, or nothing when it has none.
std::optional<std::string> codex_hook_canonical_text(std::string_view event, const Json& group, const Json& hook);
// "sha256:" + hex SHA-256 of the canonical text.
std::optional<std::string> codex_hook_trust_hash(std::string_view event, const Json& group, const Json& hook);

// Where each hook of the hooks document stands after our entries are taken out (remove_own_hooks):
// per event name, per group as read, per hook of its "hooks" list, its new (group, hook) position,
// or none when it was ours and went. Trust tables are keyed by position, so they must move with
// the hooks they name: a table left at a position would name whatever hook comes to stand there.
using CodexHookMoves =
    std::vector<std::pair<std::string, std::vector<std::vector<std::optional<std::pair<size_t, size_t>>>>>>;
CodexHookMoves codex_hook_moves(const Json& hooks_object);

// How switching on set the hooks feature in config.toml, so that switching off can undo just that.
enum class CodexFeatureChange { None, Inserted, Replaced, Table };

// Both config.toml edits worked out in memory, so a registration can refuse before it writes
// any file: `after` is the text to store (equal to `before` when nothing changes). The edits:
// the state tables of moved hooks follow them (`moves`; the tables of our removed hooks go, unless
// a hook of ours takes the same position again), "hooks = true" under [features] (a "codex_hooks"
// line there, the feature's earlier name, is the user's and stays: Codex reads "hooks" first),
// and "enabled = true" with the trust hash in the state table of every hook of this relay in the
// current groups of `document`.
struct CodexConfigEdit {
  std::string before;
  std::string after;
  bool feature_changed = false;
  bool trust_changed = false;
  CodexFeatureChange feature = CodexFeatureChange::None;
  std::string replaced_line;  // the switch line as it was (Replaced)
  bool remove_file = false;   // the file was ours alone: once nothing is left in it, it goes
  // What the text written must read as: the settings `before` read as, with exactly these edits
  // made to them and nothing else (worked out on the settings themselves, not on the lines).
  Json expected;
};
HookResult<CodexConfigEdit> plan_codex_config_edit(const std::filesystem::path& config_path,
                                                   const std::filesystem::path& hooks_path, const Json& document,
                                                   std::string_view relay_path, const CodexHookMoves& moves = {});
// The config.toml edit of switching off: the state tables of our removed hooks go and the user's
// follow their hooks (`moves`); the feature switch goes back as it was before we set it
// (`feature`, `replaced_line`), but only while the user's own hooks are as they were when we set
// it (`users_unchanged`) and the switch line is still ours ("hooks = true"); a file we created
// (`created_file`) goes once that leaves it blank.
HookResult<CodexConfigEdit> plan_codex_config_removal(const std::filesystem::path& config_path,
                                                      const std::filesystem::path& hooks_path,
                                                      const CodexHookMoves& moves, CodexFeatureChange feature,
                                                      std::string_view replaced_line, bool users_unchanged,
                                                      bool created_file = false);
// Writes `after` when it differs from `before`; true when written.
HookResult<bool> store_codex_config_edit(const std::filesystem::path& config_path, const CodexConfigEdit& edit);

// ---- Health ----

struct CodexHookHealth {
  bool registered = false;
  bool feature_enabled = false;
  bool enabled = false;
  bool trusted = false;
  bool runnable = false;
  std::vector<std::string> missing_events;
  std::vector<std::string> disabled_events;
  std::vector<std::string> untrusted_events;
  std::vector<std::string> modified_events;
  std::string message;

  bool operator==(const CodexHookHealth&) const = default;
};

// Reads both Codex files; never writes, never fails.
CodexHookHealth check_codex_hooks(const HookContext& context);
// The page's form: camelCase keys.
Json codex_hook_health_json(const CodexHookHealth& health);
// `CodexHookHealth { registered: true, feature_enabled: …, missing_events: ["Stop"], message: "…" }`
std::string codex_hook_health_debug(const CodexHookHealth& health);
// Whether the feature switch is on in this config.toml text.
bool codex_feature_switch_on(std::string_view config_text);

// The start-up repair: when our hooks are registered, feature-enabled and enabled but not
// trusted, registers them again (which rewrites the trust tables) and logs the outcome.
enum class CodexTrustRepair { NotNeeded, Repaired, Failed };
CodexTrustRepair repair_codex_hook_trust_on_startup(const HookContext& context);

}  // namespace mewlark::agents
