// Every agent's registration reads back as registered right after it succeeded, wherever the
// programs are installed: also under a prefix with an apostrophe, which each command form quotes
// in its own way ('' in PowerShell, '\'' in sh, as is inside double quotes).

#include <gtest/gtest.h>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;

struct Agent {
  const char* name;
  HookResult<bool> (*reg)(const HookContext&);
  bool (*registered)(const HookContext&);
  bool checks_the_path;  // Claude Code's status looks at the command's form only
};

TEST(InstallPaths, RegisteredRightAfterRegistrationWhateverThePrefix) {
  const Agent agents[] = {{"Claude Code", register_claude_code_hook, is_claude_code_hook_registered, false},
                          {"Codex", register_codex_hook, is_codex_hook_registered, true},
                          {"Cursor", register_cursor_hook, is_cursor_hook_registered, true},
                          {"Gemini CLI", register_gemini_hook, is_gemini_hook_registered, true}};
  const struct {
    const char* relay;
    CommandStyle style;
  } installs[] = {{"/home/o'neil/.local/opt/mewlark/bin/mewlark-hook", CommandStyle::Posix},
                  {"/opt/it's mewlark/bin/mewlark-hook", CommandStyle::Posix},
                  {"C:\\Users\\O'Neil\\Mewlark\\mewlark-hook.exe", CommandStyle::Windows},
                  {kPosixRelay, CommandStyle::Posix}};
  for (const auto& install : installs) {
    for (const Agent& agent : agents) {
      SCOPED_TRACE(std::string(agent.name) + " at " + install.relay);
      TempDir profile;
      const HookContext context{.profile_dir = profile.path(), .relay_path = install.relay, .style = install.style};
      EXPECT_FALSE(agent.registered(context));
      auto done = agent.reg(context);
      ASSERT_TRUE(done) << display_hook_config_error(done.error());
      EXPECT_TRUE(agent.registered(context));
      // Another installation still reads as not registered.
      const HookContext elsewhere{
          .profile_dir = profile.path(), .relay_path = "/usr/lib/mewlark/bin/mewlark-hook", .style = install.style};
      if (agent.checks_the_path) { EXPECT_FALSE(agent.registered(elsewhere)); }
    }
  }
}

}  // namespace
}  // namespace mewlark::agents
