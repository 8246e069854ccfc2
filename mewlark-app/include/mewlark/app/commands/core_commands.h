#pragma once
// The commands whose bodies live in the application core: ping, the system theme, settings,
// sessions, permission and question answers, debug mode, legal documents and sound effects.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/app/settings.h"

namespace mewlark {

// --- system theme ---

// Colour as the window manager reports it: alpha, red, green, blue from the high byte down.
Json system_theme_json(std::optional<uint32_t> argb);
// The desktop's accent colour, when the platform has one to offer (none on Linux).
std::optional<uint32_t> system_accent_argb();

// --- debug mode and legal documents ---

std::expected<bool, std::string> set_debug_mode_enabled(bool enabled);
// {"kind", "title", "body"}; error "unknown legal document: {kind}".
std::expected<Json, std::string> legal_document(std::string_view kind);

// --- sound effects ---

struct Tone {
  uint32_t hz = 0;
  uint32_t ms = 0;
  bool operator==(const Tone&) const = default;
};
inline constexpr uint32_t kToneGapMs = 25;
std::vector<Tone> beep_pattern(std::string_view kind);

// Where sound effects go. On this platform the page plays its own sounds; the native side
// only keeps the kinds asked for.
class SoundSink {
 public:
  virtual ~SoundSink() = default;
  virtual void play(std::string_view kind, const std::vector<Tone>& tones) = 0;
};

// --- the core table ---

struct CoreCommandContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<SoundSink> sounds;
  // Runs when integrations.wezterm_enabled changes (the WezTerm integration's sync).
  std::function<void()> sync_wezterm = [] {};
  // Runs when integrations.disable_claude_title changes, before it is stored.
  ApplyClaudeTitle apply_claude_title;
};

// Wires every core body into the table.
void register_core_commands(CommandTable& table, CoreCommandContext context);

}  // namespace mewlark
