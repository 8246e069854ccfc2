/*
 * Checks the Codex hook from its smallest parts up to whole registrations in hooks.json and
 * config.toml. The first tests pin the command text, the recognition of our groups, the canonical
 * text with its hash, and the state keys against literal values. The registration tests then use
 * those same functions to build the config.toml they expect, so a fault in a part shows up in its
 * own test first. A rule running through the failure tests is that a refused or failed
 * registration leaves both files as they were.
 */
#include "mewlark/agents/codex_hooks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Json J(const std::string& text) { return Json::parse(text); }

// The exact bytes that are hashed: no spaces, keys in alphabetical order, and defaults such as
// "async" written out. Any change in spacing or key order would give another digest.
constexpr const char* kWindowsPermissionCanonical =
    R"({"event_name":"permission_request","hooks":[{"async":false,"command":"powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& 'C:\\Program Files\\Mewlark\\mewlark-hook.exe' --source codex\"","timeout":7200,"type":"command"}],"matcher":""})";
// Stop differs from the permission text in two ways: it has no matcher, although the registered
// group carries an empty one, and its timeout is the default 600, which the group does not state.
constexpr const char* kWindowsStopCanonical =
    R"({"event_name":"stop","hooks":[{"async":false,"command":"powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& 'C:\\Program Files\\Mewlark\\mewlark-hook.exe' --source codex\"","timeout":600,"type":"command"}]})";

// "sha256:" and the digest that coreutils' sha256sum prints for the text.
std::string sha256sum_of(const std::string& text) {
  // Must live until the command has finished, since the file being hashed lies inside it.
  TempDir dir;
  spit(dir.path() / "canonical", text);
  std::string command = "sha256sum '" + (dir.path() / "canonical").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[128] = {};
  // One line is enough, as sha256sum prints the digest first and the file name after it. If
  // nothing can be read, the text stays empty and the comparison in the caller fails.
  std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  // A SHA-256 digest is 64 hex digits, so this cuts off the file name. The expected value
  // therefore comes from a separate program and not from the hashing code under test.
  return "sha256:" + out.substr(0, 64);
}

class CodexHooks : public ::testing::Test {
 protected:
  fs::path hooks() { return codex_hooks_path(profile.dir.path()); }
  fs::path config() { return codex_config_path(profile.dir.path()); }
  Json document() { return J(slurp(hooks())); }
  Profile profile;
};

TEST(CodexCommand, BothFormsAndRecognition) {
  EXPECT_EQ(codex_hook_command(kWindowsRelay, CommandStyle::Windows),
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& 'C:\\Program "
            "Files\\Mewlark\\mewlark-hook.exe' --source codex\"");
  // The POSIX form ends with status 0 when the relay is not an executable file, so a removed relay
  // does not make the hook fail. Otherwise exec replaces the shell with the relay.
  EXPECT_EQ(codex_hook_command(kPosixRelay, CommandStyle::Posix),
            "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook' --source codex");
  // Inside PowerShell single quotes an apostrophe is written twice, so O'Neil becomes O''Neil.
  EXPECT_EQ(codex_hook_command("C:\\O'Neil\\mewlark-hook.exe", CommandStyle::Windows),
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& "
            "'C:\\O''Neil\\mewlark-hook.exe' --source codex\"");

  // Our commands name their own relay even when its path holds an apostrophe.
  for (const char* relay : {"C:\\O'Neil\\mewlark-hook.exe", "/home/o'neil/bin/mewlark-hook"}) {
    for (CommandStyle style : {CommandStyle::Windows, CommandStyle::Posix}) {
      EXPECT_TRUE(codex_command_matches(codex_hook_command(relay, style), relay)) << relay;
    }
  }
  // A match needs both the full relay path and the "--source codex" marker: the first command
  // lacks the marker, and the second has the right file name in another directory. An empty relay
  // path matches nothing.
  EXPECT_FALSE(codex_command_matches("'/opt/mewlark/bin/mewlark-hook'", kPosixRelay));
  EXPECT_FALSE(codex_command_matches("'/usr/bin/mewlark-hook' --source codex", kPosixRelay));
  EXPECT_FALSE(codex_command_matches("mewlark-hook --source codex", ""));

  // "own" means the group is recognised as ours, whatever its age; "current" also demands that it
  // fits this event and this relay. An own group that is not current is one that registration
  // should replace.
  struct Case {
    const char* group;
    const char* event;
    bool own;
    bool current;
  };
  // For Stop, a missing matcher is as good as an empty one, while "Bash" makes the group outdated.
  // PermissionRequest also needs the integer 7200: no timeout or 7200.0 is not current. The
  // timeout may sit on another hook of the same group, as the row with three hooks shows. The old
  // relay name counts as ours even in capitals, but never as current. A "hooks" member that is an
  // object instead of an array is not ours.
  const Case cases[] = {
      {R"({"matcher":"","hooks":[{"command":"'/opt/mewlark/bin/mewlark-hook' --source codex"}]})", "Stop", true, true},
      {R"({"hooks":[{"command":"'/opt/mewlark/bin/mewlark-hook' --source codex"}]})", "Stop", true, true},
      {R"({"matcher":"Bash","hooks":[{"command":"'/opt/mewlark/bin/mewlark-hook' --source codex"}]})", "Stop", true,
       false},
      {R"({"matcher":"","hooks":[{"command":"'/opt/mewlark/bin/mewlark-hook' --source codex"}]})", "PermissionRequest",
       true, false},
      {R"({"matcher":"","hooks":[{"command":"'/opt/mewlark/bin/mewlark-hook' --source codex","timeout":7200.0}]})",
       "PermissionRequest", true, false},
      {R"({"matcher":"","hooks":[{"command":"x"},{"command":"'/opt/mewlark/bin/mewlark-hook' --source codex"},{"timeout":7200}]})",
       "PermissionRequest", true, true},
      {R"({"hooks":[{"command":"C:\\Old\\TINDREL-HOOK.exe --source codex"}]})", "Stop", true, false},
      {R"({"hooks":[{"command":"'/opt/mewlark/bin/mewlark-hook'"}]})", "Stop", false, false},
      {R"({"hooks":{"command":"mewlark-hook --source codex"}})", "Stop", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_codex_group(J(c.group)), c.own) << c.group;
    EXPECT_EQ(is_current_codex_group(J(c.group), c.event, kPosixRelay), c.current) << c.group << " " << c.event;
  }
}

TEST(CodexTrustHash, CanonicalTextMatchesSha256sum) {
  // Starts from the groups that the code itself builds, so the test ties together the command, the
  // group and the canonical text. The text is compared before the hash, because a wrong text is
  // far easier to read than a wrong digest.
  Json permission = codex_hook_group("PermissionRequest", kWindowsRelay, CommandStyle::Windows);
  Json stop = codex_hook_group("Stop", kWindowsRelay, CommandStyle::Windows);
  EXPECT_EQ(codex_hook_canonical_text("PermissionRequest", permission, permission["hooks"][0]),
            kWindowsPermissionCanonical);
  EXPECT_EQ(codex_hook_canonical_text("Stop", stop, stop["hooks"][0]), kWindowsStopCanonical);
  EXPECT_EQ(codex_hook_trust_hash("PermissionRequest", permission, permission["hooks"][0]),
            sha256sum_of(kWindowsPermissionCanonical));
  EXPECT_EQ(codex_hook_trust_hash("Stop", stop, stop["hooks"][0]), sha256sum_of(kWindowsStopCanonical));
}

TEST(CodexTrustHash, DefinitionFields) {
  // Every row shares this matcher. It reaches the canonical text for the tool events and
  // SessionStart, but is dropped for UserPromptSubmit and Stop.
  const Json group = J(R"({"matcher":"Bash"})");
  struct Case {
    const char* event;
    const char* hook;
    // An empty optional means that the hook has no canonical text, and so nothing to hash.
    std::optional<std::string> canonical;
  };
  // A timeout of 0 is raised to 1, while 30.5 and -3 fall back to 600. In the 30.5 row timeout_sec
  // is 45 but goes unused, because "timeout" is present; it counts only when that key is absent. A
  // Windows command in either spelling replaces "command" unless it is not a string, and the type
  // always comes out as "command". The largest signed 64-bit timeout is kept and one more gives no
  // text, as do a command that is not a string and an unknown event.
  const Case cases[] = {
      {"PreToolUse", R"({"command":"c","timeout":0})",
       R"({"event_name":"pre_tool_use","hooks":[{"async":false,"command":"c","timeout":1,"type":"command"}],"matcher":"Bash"})"},
      {"PreToolUse", R"({"command":"c","timeout":30.5,"timeout_sec":45})",
       R"({"event_name":"pre_tool_use","hooks":[{"async":false,"command":"c","timeout":600,"type":"command"}],"matcher":"Bash"})"},
      {"PostToolUse", R"({"command":"c","timeout_sec":45,"type":"other","async":true})",
       R"({"event_name":"post_tool_use","hooks":[{"async":true,"command":"c","timeout":45,"type":"command"}],"matcher":"Bash"})"},
      {"SessionStart", R"({"command":"c","timeout":-3,"commandWindows":"w","statusMessage":"s\n"})",
       R"({"event_name":"session_start","hooks":[{"async":false,"command":"w","statusMessage":"s\n","timeout":600,"type":"command"}],"matcher":"Bash"})"},
      {"UserPromptSubmit", R"({"command":"c","command_windows":"w","status_message":"m"})",
       R"({"event_name":"user_prompt_submit","hooks":[{"async":false,"command":"w","statusMessage":"m","timeout":600,"type":"command"}]})"},
      {"Stop", R"({"command":"c","commandWindows":5})",
       R"({"event_name":"stop","hooks":[{"async":false,"command":"c","timeout":600,"type":"command"}]})"},
      {"Stop", R"({"command":"c","timeout":9223372036854775807})",
       R"({"event_name":"stop","hooks":[{"async":false,"command":"c","timeout":9223372036854775807,"type":"command"}]})"},
      {"Stop", R"({"command":"c","timeout":9223372036854775808})", std::nullopt},
      {"Stop", R"({"command":5})", std::nullopt},
      {"Notification", R"({"command":"c"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex_hook_canonical_text(c.event, group, J(c.hook)), c.canonical) << c.hook;
  }
  // A hook that is a bare string instead of an object is turned down without an exception.
  EXPECT_EQ(codex_hook_canonical_text("Stop", group, Json("c")), std::nullopt);
}

TEST(CodexTrustKey, KeyAndHeaderQuoting) {
  // The key joins the path of hooks.json, the event in snake_case, the group index and the hook
  // index with colons. Here 0 and 2 mean the third hook of the first group, so moving a group
  // changes its key.
  EXPECT_EQ(codex_hook_state_key("C:\\Users\\u\\.codex\\hooks.json", "PreToolUse", 0, 2),
            "C:\\Users\\u\\.codex\\hooks.json:pre_tool_use:0:2");
  // An event outside the known list keeps its name as given.
  EXPECT_EQ(codex_hook_state_key("/h/hooks.json", "Other", 3, 0), "/h/hooks.json:Other:3:0");
  // A TOML literal string in single quotes takes backslashes as they are, so a Windows path needs
  // no escaping.
  EXPECT_EQ(codex_state_header("C:\\u\\hooks.json:stop:0:0"), "[hooks.state.'C:\\u\\hooks.json:stop:0:0']");
  // A literal string cannot hold an apostrophe, so this path moves to double quotes, where its
  // backslashes and quotation marks must be escaped.
  EXPECT_EQ(codex_state_header("C:\\o'n\"x\\hooks.json:stop:0:0"),
            "[hooks.state.\"C:\\\\o'n\\\"x\\\\hooks.json:stop:0:0\"]");
}

TEST_F(CodexHooks, RegisterIntoEmptyProfileTwiceIsByteIdentical) {
  ASSERT_EQ(register_codex_hook(profile.context), true);
  Json doc = document();
  ASSERT_EQ(doc["hooks"].size(), 6u);
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    Json expected = J(R"([{"hooks":[{"command":"[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; )"
                      R"(exec '/opt/mewlark/bin/mewlark-hook' --source codex","type":"command"}],"matcher":""}])");
    // Only the permission event gets a timeout of its own; the other five groups leave it out.
    if (event == "PermissionRequest") expected[0]["hooks"][0]["timeout"] = 7200;
    EXPECT_EQ(doc["hooks"][std::string(event)], expected) << event;
  }

  // The missing config.toml gets the feature switch, then one table per hook.
  std::string expected_config = "[features]\nhooks = true\n";
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    // The hash is taken from the group as read back from disk, so it covers what was really
    // written.
    const Json& group = doc["hooks"][std::string(event)][0];
    expected_config += "\n" + codex_state_header(codex_hook_state_key(hooks(), event, 0, 0)) + "\nenabled = true\n" +
                       "trusted_hash = \"" + *codex_hook_trust_hash(event, group, group["hooks"][0]) + "\"\n";
  }
  EXPECT_EQ(slurp(config()), expected_config);

  // The second run has to replace our groups and tables in place. Appending would leave two of
  // each, and any drift in layout would also break the byte comparison.
  const std::string hooks_text = slurp(hooks());
  ASSERT_EQ(register_codex_hook(profile.context), true);
  EXPECT_EQ(slurp(hooks()), hooks_text);
  EXPECT_EQ(slurp(config()), expected_config);
  EXPECT_TRUE(is_codex_hook_registered(profile.context));
}

TEST_F(CodexHooks, RegisterKeepsForeignGroupsAndReplacesOwn) {
  // Seeds four situations: a user's group before an outdated one of ours under Stop, a group for
  // another agent under PreToolUse, and one of ours under an event that registration does not use.
  spit(hooks(), R"({"other":1,"hooks":{
      "Stop":[{"matcher":"","hooks":[{"command":"notify-send done"}]},
              {"hooks":[{"command":"C:\\old\\tindrel-hook.exe --source codex"}]}],
      "PreToolUse":[{"hooks":[{"command":"/x/mewlark-hook --source claude"}]}],
      "Notification":[{"hooks":[{"command":"mewlark-hook --source codex"}]}]}})");
  ASSERT_EQ(register_codex_hook(profile.context), true);
  Json doc = document();
  EXPECT_EQ(doc["other"], 1);
  // The outdated group is removed and the new one goes to the end: two groups, not three.
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send done");
  EXPECT_TRUE(is_current_codex_group(doc["hooks"]["Stop"][1], "Stop", kPosixRelay));
  EXPECT_EQ(doc["hooks"]["PreToolUse"].size(), 2u);  // another agent's marker is not ours
  // Our group is cleared even from an event we do not register for. The emptied array stays in the
  // document.
  EXPECT_EQ(doc["hooks"]["Notification"], Json::array());
  // Our groups sit behind the user's, so their trust tables carry group index 1.
  EXPECT_NE(slurp(config()).find(codex_state_header(codex_hook_state_key(hooks(), "Stop", 1, 0))), std::string::npos);
  EXPECT_TRUE(check_codex_hooks(profile.context).runnable);
}

TEST_F(CodexHooks, WrongShapesFailUntouched) {
  auto action = [&] { return register_codex_hook(profile.context); };
  expect_refused_untouched(hooks(), "[1]", "hooks.json schema unexpected: hooks root is not a JSON object", action);
  expect_refused_untouched(hooks(), R"({"hooks":[]})", "hooks.json schema unexpected: hooks.hooks is not a JSON object",
                           action);
  expect_refused_untouched(hooks(), R"({"hooks":{"Stop":{}}})", "hooks.json schema unexpected: hooks.Stop is not an array",
                           action);
  // The trailing comma makes this invalid JSON, so it fails in the parser before any check of its
  // shape. Only the start of the message is compared, since the rest is the parser's own wording.
  spit(hooks(), "{\"hooks\":{},}");
  auto invalid = register_codex_hook(profile.context);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(display_hook_config_error(invalid.error()).starts_with("invalid JSON: ")) << display_hook_config_error(invalid.error());
  EXPECT_FALSE(fs::exists(config()));
}

// A config.toml we must refuse is found before either file is written: no hooks.json is
// created, an existing one keeps its bytes.
TEST_F(CodexHooks, RefusedConfigLeavesHooksDocumentAlone) {
  struct Case {
    const char* name;
    std::string config;
    const char* error_start;
  };
  // The first two configs cannot be read as TOML: one repeats a key, the other holds the byte
  // 0xff, which never occurs in UTF-8. The others are valid TOML, but written in forms the editor
  // will not change. The dotted form gets the same message as the inline one.
  const Case cases[] = {
      {"duplicate key", "[features]\nhooks = true\nhooks = false\n", "config.toml is not valid TOML: "},
      {"invalid UTF-8", "model = \"\xff\"\n", "io error: "},
      {"features inline", "features = { hooks = false }\n", "config.toml not changed: [features] is written as an inline"},
      {"features dotted", "features.hooks = false\n", "config.toml not changed: [features] is written as an inline"},
      {"state table inline", "[features]\nhooks = true\n[hooks]\nstate = {}\n", "config.toml "},
  };
  const std::string user_hooks = R"({"hooks":{"Stop":[{"hooks":[{"command":"notify-send done"}]}]}})";
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", hooks.json present" : ", no hooks.json"));
      // Removing a file that does not exist is not an error, so each round can start this way.
      fs::remove(hooks());
      if (existing) spit(hooks(), user_hooks);
      spit(config(), c.config);
      auto result = register_codex_hook(profile.context);
      ASSERT_FALSE(result);
      EXPECT_TRUE(display_hook_config_error(result.error()).starts_with(c.error_start))
          << display_hook_config_error(result.error());
      EXPECT_EQ(fs::exists(hooks()), existing);
      if (existing) {
        EXPECT_EQ(slurp(hooks()), user_hooks);
      }
      EXPECT_EQ(slurp(config()), c.config);
    }
  }
}

// config.toml cannot be written after hooks.json was (a real write failure: past the process's
// file-size limit, which binds root as well as anyone): hooks.json goes back to its bytes, or
// away when there was none, so status and health agree that nothing was registered.
TEST_F(CodexHooks, FailedConfigWritePutsHooksDocumentBack) {
  // The user's config.toml, large enough that its rewrite passes the limit while hooks.json does not.
  const std::string user_config = "# " + std::string(48 * 1024, 'x') + "\nmodel = \"o3\"\n";
  const std::string user_hooks = R"({"hooks":{"Stop":[{"hooks":[{"command":"notify-send done"}]}]}})";
  // Lowers the limit for one scope and restores it on leaving. It must end before the test writes
  // its files again, or those writes would fail too.
  struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      rlimit limit = saved;
      // Only the soft limit is lowered. An unprivileged process may raise that again up to the
      // hard limit, but could not undo a lower hard limit.
      limit.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, previous);
    }
    rlimit saved{};
    void (*previous)(int) = SIG_DFL;
  };
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "hooks.json present" : "no hooks.json");
    fs::remove(hooks());
    if (existing) spit(hooks(), user_hooks);
    spit(config(), user_config);
    // Taken before the attempt, because the right message depends on whether hooks.json exists in
    // this round.
    const CodexHookHealth health_before = check_codex_hooks(profile.context);
    // Declared outside the block so that it can be examined once the limit is lifted.
    HookResult<bool> result;
    {
      // 32768 bytes lies between the two files: config.toml holds over 49152, while hooks.json
      // with its few groups stays far below. So hooks.json is written first and must then be
      // undone.
      FileSizeLimit limit(32 * 1024);
      result = register_codex_hook(profile.context);
    }
    ASSERT_FALSE(result);
    // EFBIG is error 27 on Linux. The message must also say that hooks.json is back in its earlier
    // state.
    EXPECT_EQ(display_hook_config_error(result.error()),
              "io error: config.toml: File too large (os error 27); hooks.json was left as it was");
    EXPECT_EQ(fs::exists(hooks()), existing);
    if (existing) { EXPECT_EQ(slurp(hooks()), user_hooks); }
    EXPECT_EQ(slurp(config()), user_config);
    EXPECT_FALSE(is_codex_hook_registered(profile.context));
    EXPECT_EQ(check_codex_hooks(profile.context).message, health_before.message);
    // Nothing of the failed write stays beside the files.
    EXPECT_EQ(std::distance(fs::directory_iterator(hooks().parent_path()), fs::directory_iterator()),
              existing ? 2 : 1);
  }
  // With room to write, the same registration goes through.
  ASSERT_TRUE(register_codex_hook(profile.context));
  // The last round left the user's hooks.json in place, so this success also covers adding our
  // groups to an existing document.
  EXPECT_TRUE(check_codex_hooks(profile.context).runnable);
}

TEST_F(CodexHooks, UnregisterCountsOwnGroupsAndTakesTheirTrustTables) {
  // With nothing installed the count is 0, and the call must not create the Codex directory as a
  // side effect.
  EXPECT_EQ(unregister_codex_hook(profile.context), 0u);
  EXPECT_FALSE(fs::exists(codex_home_dir(profile.dir.path())));

  ASSERT_TRUE(register_codex_hook(profile.context));
  Json doc = document();
  // Adds an outdated group of ours and one of the user's behind the current one, to show that
  // removal goes by the command and not by the position.
  doc["hooks"]["Stop"].push_back(J(R"({"hooks":[{"command":"C:\\old\\tindrel-hook.exe --source codex"}]})"));
  doc["hooks"]["Stop"].push_back(J(R"({"hooks":[{"command":"mine"}]})"));
  spit(hooks(), doc.dump());
  // Six groups from the registration plus the outdated one make 7; the user's group is not
  // counted.
  EXPECT_EQ(unregister_codex_hook(profile.context), 7u);
  doc = document();
  EXPECT_EQ(doc["hooks"]["Stop"], J(R"([{"hooks":[{"command":"mine"}]}])"));
  EXPECT_EQ(doc["hooks"]["SessionStart"], Json::array());
  // Our trust tables go with our hooks; a feature switch we did not note as ours stays.
  EXPECT_EQ(slurp(config()), "[features]\nhooks = true\n");
  EXPECT_EQ(unregister_codex_hook(profile.context), 0u);
}

TEST_F(CodexHooks, UnknownRelayIsRefused) {
  // A copy, so the fixture's own context keeps its full relay path.
  HookContext bare = profile.context;
  // A bare file name without a directory is not accepted as a relay path, and the refusal comes
  // before hooks.json is created.
  bare.relay_path = "mewlark-hook";
  ASSERT_FALSE(register_codex_hook(bare));
  EXPECT_FALSE(fs::exists(hooks()));
}

}  // namespace
}  // namespace mewlark::agents
