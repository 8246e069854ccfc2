#pragma once
// The page's agent-integration commands (hook registration per agent, Codex hook health, the
// command launchers, the Claude status line, the IDE bridge extension, the WezTerm status) and
// its terminal commands, wired to the functions of the agent and terminal libraries. Every call
// reads the environment afresh (profile and data folders, PATH), so nothing here is cached.

#include <functional>
#include <memory>
#include <string_view>

#include "mewlark/agents/ide_bridge.h"
#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/base/agent_kind.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/route.h"

namespace mewlark {

struct AppCommandContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  // The editor bridge's source beside the program and its probe's waits.
  agents::IdeBridgeServices bridge;
};

// events::kHookRegistration is sent to every window after a hook registration or removal
// succeeded, whichever window asked, with this payload: `kind` is the hooked agent's key.
Json hook_registration_payload(AgentKind agent, bool registered);

// Claude Code's settings follow the title switch at once: our CLAUDE_CODE_DISABLE_TERMINAL_TITLE
// entry is added while the switch is on and our hooks are registered, and removed otherwise.
// Error: "Claude Code settings: " and the reason.
std::expected<void, std::string> apply_claude_title_setting(bool on);

// The 27 integration commands. The IDE bridge and WezTerm commands wait for probes and child
// processes and therefore run as spawned tasks.
void register_integration_commands(CommandTable& table, AppCommandContext context);

// What the terminal commands and their routes may ask of the application: the session store (a
// copy of every session, and a change to one session's identity), the settings and the WezTerm
// switches, synced with their setting whenever they are read; and the routes' waits, the product's.
terminal::RouteServices app_route_services(std::shared_ptr<AppState> state);

// What dismissing a session changes in the application: the dismissed set, the session store
// and the session list on the page.
terminal::DismissServices app_dismiss_services(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// What the three terminal commands work with.
struct TerminalCommandServices {
  terminal::RouteServices services;
  // The answer's settle wait: the runtime's (the composition binds it); left unset, the answer
  // sleeps on its thread.
  terminal::SettleWait wait;
  terminal::DismissServices dismiss;
};
TerminalCommandServices app_terminal_services(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// focus_terminal, answer_question_in_terminal and dismiss_session.
void register_terminal_commands(CommandTable& table, TerminalCommandServices services);

}  // namespace mewlark
