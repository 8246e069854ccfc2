// mewlark-e2e-register: writes our hook registration for one agent into the user profile
// (HOME / USERPROFILE), with an explicit relay path, by calling the same registration code the
// application's integration commands run. The end-to-end driver uses it so the agents run the
// relay of this build tree (the application would name the relay beside its own program).
//   mewlark-e2e-register <claude|codex|gemini> <relay path>
//   mewlark-e2e-register all <relay path> <status-line script>
// "all" switches every integration on: the hooks of Claude Code, Codex, Cursor and Gemini CLI and
// Claude Code's status line (pointed at the given script).
//   mewlark-e2e-register off-codex|off-gemini <relay path>
//   mewlark-e2e-register trust-codex <event> <group index> <hook index>
// "off-<agent>" switches that integration off again; "trust-codex" trusts the hook at that
// position of ~/.codex/hooks.json as Codex does when its user accepts a hook (a state table with
// the hook's hash appended to config.toml).
// Prints "registered" on success, the registration error on standard error otherwise.

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/statusline.h"
#include "mewlark/base/paths.h"

namespace {

using namespace mewlark::agents;

bool report(std::string_view agent, const HookResult<bool>& result) {
  if (result) return true;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(agent.size()), agent.data(),
               display_hook_config_error(result.error()).c_str());
  return false;
}

// The trust state must read back as runnable, or Codex skips our hooks without a word.
bool codex_runnable(const HookContext& context) {
  const CodexHookHealth health = check_codex_hooks(context);
  if (!health.runnable) std::fprintf(stderr, "%s\n", codex_hook_health_debug(health).c_str());
  return health.runnable;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view agent = argc > 1 ? argv[1] : "";
  if (agent == "trust-codex" && argc == 5) {
    const std::filesystem::path hooks = codex_hooks_path(mewlark::user_profile_dir());
    std::ifstream in(hooks);
    const mewlark::Json document = mewlark::Json::parse(in, nullptr, false);
    const size_t g = std::stoul(argv[3]), h = std::stoul(argv[4]);
    const mewlark::Json& group = document["hooks"][argv[2]][g];
    const std::optional<std::string> hash = codex_hook_trust_hash(argv[2], group, group["hooks"][h]);
    if (!hash) return 1;
    std::ofstream(codex_config_path(mewlark::user_profile_dir()), std::ios::app)
        << "\n" << codex_state_header(codex_hook_state_key(hooks, argv[2], g, h)) << "\nenabled = true\ntrusted_hash = \""
        << *hash << "\"\n";
    std::puts("trusted");
    return 0;
  }
  if ((agent == "off-codex" || agent == "off-gemini") && argc == 3) {
    const HookContext context{mewlark::user_profile_dir(), argv[2], CommandStyle::Posix, true, mewlark::app_data_dir()};
    auto removed = agent == "off-codex" ? unregister_codex_hook(context) : unregister_gemini_hook(context);
    if (!removed) {
      std::fprintf(stderr, "%s: %s\n", argv[1] + 4, display_hook_config_error(removed.error()).c_str());
      return 1;
    }
    std::printf("removed %llu\n", static_cast<unsigned long long>(*removed));
    return 0;
  }
  if (!(argc == 3 || (argc == 4 && agent == "all"))) {
    std::fputs("usage: mewlark-e2e-register <claude|codex|gemini> <relay path>\n"
               "       mewlark-e2e-register all <relay path> <status-line script>\n",
               stderr);
    return 2;
  }
  // As the application registers by default: Claude Code's terminal-title switch is on.
  const HookContext context{mewlark::user_profile_dir(), argv[2], CommandStyle::Posix, true, mewlark::app_data_dir()};
  bool ok = false;
  if (agent == "claude") ok = report(agent, register_claude_code_hook(context));
  else if (agent == "codex") ok = report(agent, register_codex_hook(context)) && codex_runnable(context);
  else if (agent == "gemini") ok = report(agent, register_gemini_hook(context));
  else if (agent == "all") {
    const StatuslineInstall statusline{context.profile_dir, argv[3], context.app_data_dir, CommandStyle::Posix};
    ok = report("claude", register_claude_code_hook(context)) && report("codex", register_codex_hook(context)) &&
         codex_runnable(context) && report("cursor", register_cursor_hook(context)) &&
         report("gemini", register_gemini_hook(context)) &&
         report("status line", install_statusline_wrapper(statusline));
  } else {
    std::fprintf(stderr, "unknown agent %s\n", argv[1]);
  }
  if (!ok) return 1;
  std::puts("registered");
  return 0;
}
