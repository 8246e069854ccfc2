// mewlark-e2e-register: writes our hook registration for one agent into the user profile
// (HOME / USERPROFILE), with an explicit relay path, by calling the same registration code the
// application's integration commands run. The end-to-end driver uses it so the agents run the
// relay of this build tree (the application would name the relay beside its own program).
//   mewlark-e2e-register <claude|codex|gemini> <relay path>
// Prints "registered" on success, the registration error on standard error otherwise.

#include <cstdio>
#include <string>
#include <string_view>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/base/paths.h"

int main(int argc, char** argv) {
  using namespace mewlark::agents;
  if (argc != 3) {
    std::fputs("usage: mewlark-e2e-register <claude|codex|gemini> <relay path>\n", stderr);
    return 2;
  }
  const std::string_view agent = argv[1];
  // As the application registers by default: Claude Code's terminal-title switch is on.
  const HookContext context{mewlark::user_profile_dir(), argv[2], CommandStyle::Posix, true, mewlark::app_data_dir()};
  HookResult<bool> result = std::unexpected(HookConfigError{HookConfigError::Kind::Refused, "unknown agent"});
  if (agent == "claude") result = register_claude_code_hook(context);
  else if (agent == "codex") result = register_codex_hooks(context);
  else if (agent == "gemini") result = register_gemini_hook(context);
  if (!result) {
    std::fprintf(stderr, "%s\n", display_hook_config_error(result.error()).c_str());
    return 1;
  }
  if (agent == "codex") {
    // The trust state must read back as runnable, or Codex skips our hooks without a word.
    const CodexHookHealth health = check_codex_hooks(context);
    if (!health.runnable) {
      std::fprintf(stderr, "%s\n", codex_hook_health_debug(health).c_str());
      return 1;
    }
  }
  std::puts("registered");
  return 0;
}
