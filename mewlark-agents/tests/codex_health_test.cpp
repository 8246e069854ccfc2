/*
 * Drives the Codex hook health check and the startup trust repair through changes to hooks.json
 * and config.toml in one profile directory. Most tests register the hook first, damage one of the
 * two files with the fixture's helpers, and run the check again; it reads the files afresh, so
 * each result reflects the latest edit. Besides its lists and flags, the check gives a single
 * message, and several tests pin which problem that message names when more than one is present.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/codex_hooks.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Kept in the order of CODEX_HOOK_EVENTS, because the event lists are compared as vectors and a
// different order would fail.
const std::vector<std::string> kAllEvents(CODEX_HOOK_EVENTS.begin(), CODEX_HOOK_EVENTS.end());

class CodexHealth : public ::testing::Test {
 protected:
  fs::path hooks() { return codex_hooks_path(profile.dir.path()); }
  fs::path config() { return codex_config_path(profile.dir.path()); }
  CodexHookHealth health() { return check_codex_hooks(profile.context); }
  // Returns void because gtest's fatal assertions can only stand in functions that return nothing.
  void registered() { ASSERT_TRUE(register_codex_hook(profile.context)); }
  // Rewrites one member of the registered document.
  void edit_hooks(const std::function<void(Json&)>& edit) {
    // Call this after registered(): the file must exist and parse, and indexing "hooks" in a
    // document without that key would add a null member. The rewrite changes the layout of the
    // text, which does not make the trust hashes stale.
    Json doc = Json::parse(slurp(hooks()));
    edit(doc["hooks"]);
    spit(hooks(), doc.dump());
  }
  // Changes the first occurrence only, so the caller must know which one comes first. Text that is
  // not found fails the test before anything is written.
  void replace_in_config(const std::string& from, const std::string& to) {
    std::string text = slurp(config());
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    spit(config(), text.replace(at, from.size(), to));
  }
  Profile profile;
};

TEST_F(CodexHealth, DocumentProblems) {
  // The switch is written before any hooks.json exists, showing that feature_enabled is read from
  // config.toml even when the document is missing.
  spit(config(), "[features]\nhooks = true\n");
  CodexHookHealth h = health();
  EXPECT_EQ(h.message, "Codex hooks.json not found.");
  EXPECT_TRUE(h.feature_enabled);
  EXPECT_FALSE(h.registered || h.enabled || h.trusted || h.runnable);
  EXPECT_EQ(h.missing_events, kAllEvents);

  // A file holding only whitespace counts as broken JSON, not as an empty document.
  spit(hooks(), "  \n");
  EXPECT_EQ(health().message, "Codex hooks.json is not valid JSON.");
  spit(hooks(), R"({"hooks":[]})");
  EXPECT_EQ(health().message, "Codex hooks.json has no hooks object.");
  EXPECT_EQ(health().missing_events, kAllEvents);
}

TEST_F(CodexHealth, RunnableRightAfterRegistration) {
  registered();
  CodexHookHealth h = health();
  EXPECT_TRUE(h.registered && h.feature_enabled && h.enabled && h.trusted && h.runnable);
  EXPECT_TRUE(h.missing_events.empty() && h.disabled_events.empty() && h.untrusted_events.empty() &&
              h.modified_events.empty());
  EXPECT_EQ(h.message, "Codex hook is runnable.");
  // Compares the whole object, so a renamed, added or dropped key fails here. The snake_case
  // fields appear under camelCase keys.
  EXPECT_EQ(codex_hook_health_json(h),
            Json::parse(R"({"registered":true,"featureEnabled":true,"enabled":true,"trusted":true,"runnable":true,
              "missingEvents":[],"disabledEvents":[],"untrustedEvents":[],"modifiedEvents":[],
              "message":"Codex hook is runnable."})"));
}

TEST_F(CodexHealth, MissingEventsAndFeature) {
  registered();
  // The Stop group is still in the file, but with this matcher it no longer counts as a current
  // registration. One missing event is enough to clear registered, enabled, trusted and runnable
  // together.
  edit_hooks([](Json& hooks) { hooks["Stop"][0]["matcher"] = "x"; });
  CodexHookHealth h = health();
  EXPECT_EQ(h.missing_events, std::vector<std::string>{"Stop"});
  EXPECT_FALSE(h.registered || h.enabled || h.trusted || h.runnable);
  EXPECT_EQ(h.message, "Missing Codex hook events: Stop.");

  // SessionStart is broken after Stop yet listed before it, since the list follows event order.
  // With the switch off as well, the message names the feature and leaves the missing events to
  // the list.
  edit_hooks([](Json& hooks) { hooks.erase("SessionStart"); });
  replace_in_config("hooks = true", "hooks = false");
  h = health();
  EXPECT_EQ(h.missing_events, (std::vector<std::string>{"SessionStart", "Stop"}));
  EXPECT_EQ(h.message, "Codex hooks feature is disabled.");
}

TEST_F(CodexHealth, FeatureOffWithEverythingElseRight) {
  registered();
  // Puts a TOML string where the boolean was. Only the feature flag and runnable fall;
  // registration, enabled state and trust are judged separately.
  replace_in_config("hooks = true", "hooks = \"true\"  # a text, not the switch");
  CodexHookHealth h = health();
  EXPECT_TRUE(h.registered && h.enabled && h.trusted);
  EXPECT_FALSE(h.feature_enabled || h.runnable);
  EXPECT_EQ(h.message, "Codex hooks feature is disabled.");
}

TEST_F(CodexHealth, DisabledStaleAndUntrusted) {
  registered();
  // SessionStart is the first table: its "enabled = true" is the first after the switch.
  replace_in_config("enabled = true", "enabled = false");
  CodexHookHealth h = health();
  EXPECT_EQ(h.disabled_events, std::vector<std::string>{"SessionStart"});
  EXPECT_FALSE(h.enabled || h.runnable);
  // The enabled flag sits beside the hash in the state table and is not part of what is hashed, so
  // turning an event off leaves it trusted.
  EXPECT_TRUE(h.trusted);
  EXPECT_EQ(h.message, "Codex hook events are disabled: SessionStart.");

  // Registering again also turns SessionStart back on, which the enabled check below relies on.
  registered();
  edit_hooks([](Json& hooks) {
    // get_ref gives a reference to the string inside the document, so the append changes it in
    // place. The longer command still names our relay, which keeps the event registered, but its
    // hash no longer fits the stored one.
    std::string& command = hooks["PreToolUse"][0]["hooks"][0]["command"].get_ref<std::string&>();
    command += " --verbose";
  });
  h = health();
  EXPECT_TRUE(h.registered && h.enabled);
  EXPECT_EQ(h.modified_events, std::vector<std::string>{"PreToolUse"});
  EXPECT_EQ(h.message, "Codex hook trust hashes are stale: PreToolUse.");

  // config.toml that is not TOML: no state tables, but the switch line still counts.
  spit(config(), "[features]\nhooks = true\n[broken\n");
  h = health();
  EXPECT_TRUE(h.feature_enabled);
  EXPECT_EQ(h.untrusted_events, kAllEvents);
  EXPECT_EQ(h.message,
            "Codex hook events need trust: SessionStart, UserPromptSubmit, PreToolUse, PostToolUse, PermissionRequest, "
            "Stop.");
}

TEST_F(CodexHealth, DebugForm) {
  CodexHookHealth h;
  h.registered = true;
  h.missing_events = {"Stop"};
  h.message = "say \"hi\"";
  EXPECT_EQ(codex_hook_health_debug(h),
            "CodexHookHealth { registered: true, feature_enabled: false, enabled: false, trusted: false, runnable: "
            "false, missing_events: [\"Stop\"], disabled_events: [], untrusted_events: [], modified_events: [], "
            "message: \"say \\\"hi\\\"\" }");
}

TEST_F(CodexHealth, StartupRepairOnlyForUntrustedRegistrations) {
  // With nothing registered the repair has no work, and it must not create hooks.json by itself.
  EXPECT_EQ(repair_codex_hook_trust_on_startup(profile.context), CodexTrustRepair::NotNeeded);
  EXPECT_FALSE(fs::exists(hooks()));

  registered();
  // Trust tables lost (for example config.toml replaced by the user), switch still on.
  spit(config(), "[features]\nhooks = true\n");
  ASSERT_FALSE(health().trusted);
  // The registration is present and the switch is on, so only trust is lacking. The later call
  // finds the tables in place and reports NotNeeded.
  EXPECT_EQ(repair_codex_hook_trust_on_startup(profile.context), CodexTrustRepair::Repaired);
  EXPECT_TRUE(health().runnable);
  EXPECT_EQ(repair_codex_hook_trust_on_startup(profile.context), CodexTrustRepair::NotNeeded);

  // The feature off: left alone.
  spit(config(), "[features]\nhooks = false\n");
  EXPECT_EQ(repair_codex_hook_trust_on_startup(profile.context), CodexTrustRepair::NotNeeded);
  EXPECT_EQ(slurp(config()), "[features]\nhooks = false\n");

  // A repair that cannot write its tables is reported and changes nothing in config.toml.
  spit(config(), "[features]\nhooks = true\n[hooks.state]\n'" + codex_hook_state_key(hooks(), "Stop", 0, 0) +
                     "' = { enabled = true }\n");
  // The Stop entry has no trusted_hash, so a repair is due, but it is an inline table under the
  // same key that the repair needs. Indices 0 and 0 fit because registration into an empty profile
  // put our group and hook first.
  EXPECT_EQ(repair_codex_hook_trust_on_startup(profile.context), CodexTrustRepair::Failed);
}

}  // namespace
}  // namespace mewlark::agents
