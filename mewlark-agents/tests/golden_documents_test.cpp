// Whole documents written into an empty profile, in both command forms, pinned byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/base/env.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One row of the table: a pinned file, the command form to write, and the agent's own register and
// path functions, held as std::function so that one loop can drive all agents.
struct Golden {
  const char* file;
  CommandStyle style;
  std::function<HookResult<bool>(const HookContext&)> register_hook;
  std::function<fs::path(const fs::path&)> document_path;
};

TEST(GoldenDocuments, RegisterIntoEmptyProfile) {
  FakeEnv env;  // no switches: the Claude PowerShell form is in force on Windows
  ScopedEnv scoped(env);
  const Golden goldens[] = {
      {"claude-windows.json", CommandStyle::Windows, register_claude_code_hook, claude_settings_path},
      {"claude-posix.json", CommandStyle::Posix, register_claude_code_hook, claude_settings_path},
      {"cursor-windows.json", CommandStyle::Windows, register_cursor_hook, cursor_hooks_path},
      {"cursor-posix.json", CommandStyle::Posix, register_cursor_hook, cursor_hooks_path},
      {"gemini-windows.json", CommandStyle::Windows, register_gemini_hook, gemini_settings_path},
      {"gemini-posix.json", CommandStyle::Posix, register_gemini_hook, gemini_settings_path},
  };
  for (const Golden& golden : goldens) {
    SCOPED_TRACE(golden.file);
    // Both forms of an agent write to the same place in a profile, so each row needs an empty
    // folder of its own; otherwise the second would meet the first one's entries.
    TempDir dir;
    HookContext context{.profile_dir = dir.path(),
                        .relay_path = golden.style == CommandStyle::Windows ? kWindowsRelay : kPosixRelay,
                        .style = golden.style};
    // A failure here ends the whole test, so the rows after it are not compared.
    ASSERT_TRUE(golden.register_hook(context));
    // Key order, indentation and the end of the file all count. An editor that adds a final
    // newline to a golden file breaks the match.
    EXPECT_EQ(slurp(golden.document_path(dir.path())), slurp(fs::path(MEWLARK_AGENTS_GOLDEN_DIR) / golden.file));
  }
}

}  // namespace
}  // namespace mewlark::agents
