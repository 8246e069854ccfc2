#pragma once
// Temporary folders and file helpers for the document tests.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace mewlark::agents::testing {

using mewlark::testing::TempDir;

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a fixture as a file saved a while ago: an edit takes a blank or unreadable text for the
// file's content only once nothing has written to it for a moment (kSettleTime), and a fixture
// is not a save in progress.
inline void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::error_code ec;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1), ec);
}

}  // namespace mewlark::agents::testing

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents::testing {

inline constexpr const char* kWindowsRelay = "C:\\Program Files\\Mewlark\\mewlark-hook.exe";
inline constexpr const char* kPosixRelay = "/opt/mewlark/bin/mewlark-hook";

// A temporary user profile with the relay of a POSIX install.
struct Profile {
  TempDir dir;
  HookContext context{.profile_dir = dir.path(), .relay_path = kPosixRelay, .style = CommandStyle::Posix};
};

// Runs `action` on a document holding `text` and checks that it fails with `error` and
// leaves the file byte for byte as it was.
template <class Action>
void expect_refused_untouched(const std::filesystem::path& path, const std::string& text, const std::string& error,
                              Action action) {
  spit(path, text);
  auto result = action();
  ASSERT_FALSE(result.has_value()) << text;
  EXPECT_EQ(display_hook_config_error(result.error()), error) << text;
  EXPECT_EQ(slurp(path), text);
}

}  // namespace mewlark::agents::testing

#include <nlohmann/json.hpp>

#include "mewlark/agents/codex_hooks.h"

namespace mewlark::agents::testing {

// config.toml edited and stored as a registration does it, the hooks feature alone (a document
// without hooks of ours), or with the trust of `document`'s hooks of this relay.
inline HookResult<bool> ensure_codex_hooks_feature(const std::filesystem::path& config_path) {
  auto edit = plan_codex_config_edit(config_path, {}, Json::object(), kPosixRelay);
  if (!edit) return std::unexpected(edit.error());
  return store_codex_config_edit(config_path, *edit);
}
inline HookResult<bool> ensure_codex_hook_trust(const std::filesystem::path& config_path,
                                                const std::filesystem::path& hooks_path, const Json& document,
                                                std::string_view relay_path) {
  auto edit = plan_codex_config_edit(config_path, hooks_path, document, relay_path);
  if (!edit) return std::unexpected(edit.error());
  return store_codex_config_edit(config_path, *edit);
}

}  // namespace mewlark::agents::testing
