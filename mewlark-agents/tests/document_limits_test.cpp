// Agents' documents that we must not rewrite or cannot read safely: every register and
// unregister refuses with a clear error and leaves the file as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/statusline.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct Agent {
  const char* name;
  fs::path (*path)(const fs::path& profile_dir);
  HookResult<bool> (*register_hooks)(const HookContext&);
  HookResult<uint64_t> (*unregister_hooks)(const HookContext&);
  bool (*registered)(const HookContext&);
};

const Agent kAgents[] = {
    {"Claude Code", claude_settings_path, register_claude_code_hook, unregister_claude_code_hook,
     is_claude_code_hook_registered},
    {"Cursor", cursor_hooks_path, register_cursor_hook, unregister_cursor_hook, is_cursor_hook_registered},
    {"Gemini CLI", gemini_settings_path, register_gemini_hook, unregister_gemini_hook, is_gemini_hook_registered},
    {"Codex", codex_hooks_path, register_codex_hook, unregister_codex_hook, is_codex_hook_registered},
};

template <class T>
std::string error_text(const HookResult<T>& result) {
  return result ? std::string("(succeeded)") : display_hook_config_error(result.error());
}

// A 30-digit integer would come back as 1.2345678901234568e+29: no rewrite at all.
TEST(DocumentNumbers, NumberThatCannotBeWrittenBackRefusesEveryRewrite) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    const fs::path path = agent.path(profile.dir.path());
    ASSERT_TRUE(agent.register_hooks(profile.context)) << agent.name;
    const std::string text = slurp(path);
    // Our entries are in place, so the unregister would write too.
    std::string with_big = text;
    with_big.insert(with_big.find('{') + 1, "\n  \"big\": 123456789012345678901234567890,");
    const std::string error = path.filename().string() +
                              " not changed: it holds the number 123456789012345678901234567890, which would not "
                              "be written back exactly; edit that value by hand";
    expect_refused_untouched(path, with_big, error, [&] { return agent.register_hooks(profile.context); });
    expect_refused_untouched(path, with_big, error, [&] { return agent.unregister_hooks(profile.context); });
    // Reading alone is fine: the status check still sees our entries.
    EXPECT_TRUE(agent.registered(profile.context));
  }
}

// The JSON reader takes a NUL byte for the end of the text: everything after it (here the
// user's permissions) would be lost on a rewrite, and a status read only half the file. Every
// register, unregister and status path refuses such a document and leaves it as it was.
TEST(DocumentWhole, NulByteIsRefusedByEveryPathAndLeftAsItWas) {
  const std::string tail = std::string(1, '\0') + R"j({"permissions":{"allow":["Bash(ls)"]}})j";
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    const fs::path path = agent.path(profile.dir.path());
    const std::string plain = R"({"model":"opus"})" + tail;
    expect_refused_untouched(path, plain, "invalid JSON: NUL byte at line 1, column 17",
                             [&] { return agent.register_hooks(profile.context); });
    ASSERT_TRUE(fs::remove(path));
    // Our entries in front of the NUL: unregistering would write, and the status would see them.
    ASSERT_TRUE(agent.register_hooks(profile.context));
    const std::string ours = slurp(path) + "\n" + tail;
    const std::string error = fmt::format("invalid JSON: NUL byte at line {}, column 1",
                                          std::count(ours.begin(), ours.end(), '\n') + 1);
    expect_refused_untouched(path, ours, error, [&] { return agent.register_hooks(profile.context); });
    expect_refused_untouched(path, ours, error, [&] { return agent.unregister_hooks(profile.context); });
    EXPECT_FALSE(agent.registered(profile.context));
    EXPECT_EQ(slurp(path), ours);
  }
  Profile profile;
  const fs::path settings = claude_settings_path(profile.dir.path());
  const fs::path script = profile.dir.path() / "mewlark-statusline.sh";
  spit(script, "#!/bin/sh\n");
  const StatuslineInstall install{profile.dir.path(), script.string(), profile.dir.path() / "data", CommandStyle::Posix};
  expect_refused_untouched(settings, R"({"model":"opus"})" + tail, "invalid JSON: NUL byte at line 1, column 17",
                           [&] { return install_statusline_wrapper(install); });
  EXPECT_FALSE(is_statusline_wrapper_installed(profile.dir.path()));
  ASSERT_TRUE(register_codex_hook(profile.context));
  spit(codex_hooks_path(profile.dir.path()), slurp(codex_hooks_path(profile.dir.path())) + tail);
  EXPECT_EQ(check_codex_hooks(profile.context).message, "Codex hooks.json is not valid JSON.");
}

// A member name written twice in one object: the reader keeps the last value, so a rewrite would
// drop the first. Rewrites refuse; reading alone loses nothing and still answers.
TEST(DocumentWhole, RepeatedMemberRefusesEveryRewrite) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    const fs::path path = agent.path(profile.dir.path());
    ASSERT_TRUE(agent.register_hooks(profile.context));
    std::string twice = slurp(path);
    twice.insert(twice.find('{') + 1, R"("model": "opus", "model": "sonnet",)");
    const std::string error = path.filename().string() +
                              " not changed: the member \"model\" appears more than once in one object, and only the "
                              "last would be written back; remove the others by hand";
    expect_refused_untouched(path, twice, error, [&] { return agent.register_hooks(profile.context); });
    expect_refused_untouched(path, twice, error, [&] { return agent.unregister_hooks(profile.context); });
    EXPECT_TRUE(agent.registered(profile.context));
  }
}

TEST(DocumentNumbers, NumbersThatFitKeepTheirValues) {
  Profile profile;
  const fs::path path = claude_settings_path(profile.dir.path());
  spit(path, R"({"a":12345678901234567890,"b":-9223372036854775808,"c":1.10,"d":1e2,"e":0.1,"f":-0.0,"g":2.5e-7})");
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  const std::string text = slurp(path);
  // Numbers we do not change keep their text, whatever our writer would make of them.
  EXPECT_TRUE(text.starts_with(R"({"a":12345678901234567890,"b":-9223372036854775808,"c":1.10,"d":1e2,"e":0.1,)"
                               R"("f":-0.0,"g":2.5e-7,)"))
      << text;
  Json document = Json::parse(text);
  EXPECT_EQ(document["c"], 1.1);
  EXPECT_EQ(document["d"], 100.0);
  EXPECT_EQ(document["e"], 0.1);
  EXPECT_TRUE(std::signbit(document["f"].get<double>()));
  EXPECT_EQ(document["g"], 2.5e-7);
}

// A FIFO in place of a document must not hang a command, and a huge file is not read.
TEST(DocumentReads, FifoAndOversizeFilesAreRefused) {
  ::alarm(60);  // a hang ends the run instead of stalling it
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    const fs::path path = agent.path(profile.dir.path());
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const std::string& failure : {error_text(agent.register_hooks(profile.context)),
                                       error_text(agent.unregister_hooks(profile.context))}) {
      EXPECT_EQ(failure, "io error: " + path.string() + ": not a regular file");
    }
    EXPECT_FALSE(agent.registered(profile.context));
    EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);

    fs::remove(path);
    const std::string huge = R"({"hooks":{},"x":")" + std::string(kMaxConfigBytes, 'x') + "\"}";
    expect_refused_untouched(path, huge,
                             "io error: " + path.string() + ": larger than the 4 MiB limit (" +
                                 std::to_string(huge.size()) + " bytes)",
                             [&] { return agent.register_hooks(profile.context); });
    EXPECT_FALSE(agent.registered(profile.context));
  }

  // Codex's config.toml: the registration stops before writing hooks.json, the health report
  // reads it as absent.
  Profile profile;
  const fs::path config = codex_config_path(profile.dir.path());
  fs::create_directories(config.parent_path());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(error_text(register_codex_hook(profile.context)), "io error: " + config.string() + ": not a regular file");
  EXPECT_FALSE(fs::exists(codex_hooks_path(profile.dir.path())));
  CodexHookHealth health = check_codex_hooks(profile.context);
  EXPECT_FALSE(health.feature_enabled);
  EXPECT_EQ(health.message, "Codex hooks.json not found.");
  ::alarm(0);
}

}  // namespace
}  // namespace mewlark::agents
