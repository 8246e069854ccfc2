// The app started from a build tree must find what it writes into the agents' settings and what
// it copies out exactly as an installed one does: the relay and the launcher beside itself, the
// status-line script and the editor extension in ../share/mewlark. This reads the real program
// folder of this build, so a layout change that strands the app's helpers fails here.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mewlark/agents/cli_launchers.h"
#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/agents/statusline.h"
#include "mewlark/platform/process_table_fake.h"

namespace mewlark::agents {
namespace {

namespace fs = std::filesystem;

bool runnable(const std::string& path) { return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

TEST(ProgramFolder, TheBuiltAppFindsItsHelpersAndFilesBesideItself) {
  const fs::path app = fs::path(MEWLARK_PROGRAM_DIR) / "mewlark-app";
  // The relay and launcher named in the agents' settings and the launcher scripts.
  EXPECT_TRUE(runnable(helper_path_for(app.string(), CommandStyle::Posix))) << helper_path_for(app.string(), CommandStyle::Posix);
  EXPECT_TRUE(runnable(cli_launcher_path_for(app.string(), CommandStyle::Posix)))
      << cli_launcher_path_for(app.string(), CommandStyle::Posix);
  // The status-line wrapper, found where an install keeps it.
  const std::string script = find_statusline_script_for(app.string(), CommandStyle::Posix);
  EXPECT_EQ(fs::path(script), fs::path(MEWLARK_PROGRAM_DIR).parent_path() / "share/mewlark/helpers/mewlark-statusline.sh");
  EXPECT_TRUE(runnable(script)) << script;
  // The editor extension, searched from the running program's path.
  platform::FakeProcessTable table;
  table.set_own_executable_path(app.string());
  platform::ScopedProcessTable scoped(table);
  auto bridge = bridge_source_dir();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(*bridge, fs::path(MEWLARK_PROGRAM_DIR).parent_path() / "share/mewlark/mewlark-vscode-bridge");
}

}  // namespace
}  // namespace mewlark::agents
