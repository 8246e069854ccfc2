// The user's files exactly as they were: switching an integration on changes only our entries
// (the user's key order, indentation unit, line ends and one-line arrays stay), switching it off
// takes out exactly what switching on added, and the files keep their mode and their links.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/hook_document_edit.h"
#include "mewlark/agents/json_layout.h"
#include "mewlark/agents/toml_lines.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(RewriteJsonText, ChangesOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::string original;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const Case cases[] = {
      {"unchanged text stays byte for byte", "\t{ \"b\" :1,\"a\":[ 1,2 ] }\r\n", [](Json&) {},
       "\t{ \"b\" :1,\"a\":[ 1,2 ] }\r\n"},
      {"a member goes at the end, keys keep their order", "{\n  \"b\": 1,\n  \"a\": 2\n}\n",
       [](Json& d) { d["c"] = Json::array({1}); }, "{\n  \"b\": 1,\n  \"a\": 2,\n  \"c\": [\n    1\n  ]\n}\n"},
      {"tabs and CR LF are the file's unit and line end", "{\r\n\t\"x\": {}\r\n}",
       [](Json& d) { d["x"]["k"] = Json{{"y", true}}; }, "{\r\n\t\"x\": {\r\n\t\t\"k\": {\r\n\t\t\t\"y\": true\r\n\t\t}\r\n\t}\r\n}"},
      {"four spaces", "{\n    \"a\": []\n}", [](Json& d) { d["a"].push_back("z"); },
       "{\n    \"a\": [\n        \"z\"\n    ]\n}"},
      {"a one-line array stays on one line", "{\n  \"a\": [1, {\"k\": 2}]\n}",
       [](Json& d) { d["a"].push_back(Json{{"m", Json::array({3})}}); },
       "{\n  \"a\": [1, {\"k\": 2}, {\"m\": [3]}]\n}"},
      {"a minified file stays minified", R"({"a":[1],"b":{}})",
       [](Json& d) { d["b"]["c"] = Json::array({1, 2}); }, R"({"a":[1],"b":{"c":[1,2]}})"},
      {"removal takes the separator with it", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}",
       [](Json& d) { d.erase("b"); }, "{\n  \"a\": 1,\n  \"c\": 3\n}"},
      {"removing the first member", "{\n  \"a\": 1,\n  \"b\": 2\n}", [](Json& d) { d.erase("a"); },
       "{\n  \"b\": 2\n}"},
      {"an emptied list closes up", "{\n  \"a\": [\n    1\n  ]\n}", [](Json& d) { d["a"] = Json::array(); },
       "{\n  \"a\": []\n}"},
      {"an element edited inside keeps its layout", "[\n  {\"k\": [1,  2], \"z\": 0}\n]",
       [](Json& d) { d[0]["k"].erase(0); }, "[\n  {\"k\": [2], \"z\": 0}\n]"},
      {"a blank text is written in two-space form", " \n", [](Json& d) { d = Json{{"a", 1}}; },
       "{\n  \"a\": 1\n}"},
  };
  for (const Case& c : cases) {
    Json document = c.original.find_first_not_of(" \n") == std::string::npos ? Json() : Json::parse(c.original);
    c.edit(document);
    EXPECT_EQ(rewrite_json_text(c.original, document), c.expected) << c.name;
  }
}

struct Agent {
  const char* name;
  const char* event;  // one of our events, where the user's own hook sits too
  fs::path (*path)(const fs::path& profile_dir);
  HookResult<bool> (*register_hooks)(const HookContext&);
  HookResult<uint64_t> (*unregister_hooks)(const HookContext&);
  bool (*registered)(const HookContext&);
};

const Agent kAgents[] = {
    {"Claude Code", "PreToolUse", claude_settings_path, register_claude_code_hook, unregister_claude_code_hook,
     is_claude_code_hook_registered},
    {"Cursor", "stop", cursor_hooks_path, register_cursor_hook, unregister_cursor_hook, is_cursor_hook_registered},
    {"Gemini CLI", "BeforeTool", gemini_settings_path, register_gemini_hook, unregister_gemini_hook,
     is_gemini_hook_registered},
    {"Codex", "PreToolUse", codex_hooks_path, register_codex_hook, unregister_codex_hook, is_codex_hook_registered},
};

// Documents as the agents' own tools write them (JSON.stringify with two spaces) and as people
// write them by hand. EVENT stands for the agent's event that holds the user's hook.
struct Fixture {
  const char* name;
  std::string text;
  std::string unit;  // the indentation every line of it uses
};

const Fixture kFixtures[] = {
    {"the agents' own format",
     "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"EVENT\": [\n      {\n        \"matcher\": \"Bash\",\n"
     "        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"echo mine\"\n"
     "          }\n        ]\n      }\n    ]\n  },\n  \"permissions\": {\n    \"allow\": [],\n    \"deny\": [\n"
     "      \"Bash(rm:*)\"\n    ]\n  }\n}",
     "  "},
    {"no hooks at all, final line feed", "{\n  \"model\": \"opus\"\n}\n", "  "},
    {"four spaces, keys in the user's order, one-line arrays",
     "{\n    \"zeta\": 1,\n    \"alpha\": {\"nested\": true},\n    \"hooks\": {\n"
     "        \"EVENT\": [{\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"echo mine\"}]}]\n"
     "    },\n    \"list\": [1, 2, 3]\n}\n",
     "    "},
    {"tabs and CR LF",
     "{\r\n\t\"theme\": \"dark\",\r\n\t\"hooks\": {\r\n\t\t\"EVENT\": [\r\n\t\t\t{\r\n\t\t\t\t\"matcher\": \"\",\r\n"
     "\t\t\t\t\"hooks\": [\r\n\t\t\t\t\t{\"type\": \"command\", \"command\": \"echo mine\"}\r\n\t\t\t\t]\r\n\t\t\t}\r\n"
     "\t\t]\r\n\t}\r\n}\r\n",
     "\t"},
    {"comma-first lines, no final line feed",
     "{ \"model\": \"opus\"\n, \"permissions\": { \"allow\": [\"Bash(ls)\"] }\n, \"hooks\":\n  { \"EVENT\":\n"
     "    [ { \"matcher\": \"Bash\", \"hooks\": [ { \"type\": \"command\", \"command\": \"echo mine\" } ] }\n    ]\n  }\n}",
     "  "},
    {"blanks before commas", "{\"a\": 1 , \"hooks\": {\"EVENT\": [] , \"Other\": [ ]} , \"b\": 2}\n", "  "},
    {"empty containers with blanks inside",
     "{\n  \"hooks\": {\n    \"EVENT\": [\n    ]\n  },\n  \"env\": { },\n  \"list\": [ ]\n}\n", "  "},
    {"an empty root with a blank inside", "{ }", "  "},
};

// The top-level keys in the order the text has them.
std::vector<std::string> key_order(const std::string& text) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  return keys;
}

TEST(DocumentLayout, OnChangesOnlyOurEntriesAndOffGivesTheFileBack) {
  for (const Agent& agent : kAgents) {
    for (const Fixture& fixture : kFixtures) {
      SCOPED_TRACE(std::string(agent.name) + ", " + fixture.name);
      Profile profile;
      profile.context.app_data_dir = profile.dir.path() / "local" / "Mewlark";
      const fs::path path = agent.path(profile.dir.path());
      const std::string original = replaced_all(fixture.text, "EVENT", agent.event);
      spit(path, original);

      ASSERT_TRUE(agent.register_hooks(profile.context));
      ASSERT_TRUE(agent.registered(profile.context));
      const std::string on = slurp(path);
      // The user's keys first, in their order; ours after them.
      const std::vector<std::string> before = key_order(original), after = key_order(on);
      ASSERT_GE(after.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << on;
      // The user's hook is still there, as it was written.
      if (original.find("echo mine") != std::string::npos) {
        const size_t at = original.find("{\"type\"");
        if (at != std::string::npos) { EXPECT_NE(on.find(original.substr(at, original.find('}', at) - at)), std::string::npos); }
      }
      // Every line is indented with the file's own unit, and ends as the file's lines end.
      size_t line_start = 0;
      while (line_start < on.size()) {
        size_t end = on.find('\n', line_start);
        if (end == std::string::npos) end = on.size();
        std::string_view line(on.data() + line_start, end - line_start);
        const size_t indent = line.find_first_not_of(" \t");
        if (indent != std::string_view::npos && indent > 0) {
          std::string_view lead = line.substr(0, indent);
          EXPECT_EQ(lead.size() % fixture.unit.size(), 0u) << line;
          EXPECT_EQ(lead.find_first_not_of(fixture.unit[0]), std::string_view::npos) << line;
        }
        if (fixture.unit == "\t" && end < on.size()) { EXPECT_TRUE(line.ends_with('\r')) << line; }
        line_start = end + 1;
      }
      if (fixture.text.find("[{\"matcher\"") != std::string::npos) {
        // Our entry joins the user's one-line list on that line.
        EXPECT_NE(on.find("\"echo mine\"}]}, {"), std::string::npos) << on;
        EXPECT_NE(on.find("\"list\": [1, 2, 3]"), std::string::npos);
      }

      ASSERT_TRUE(agent.unregister_hooks(profile.context));
      EXPECT_EQ(slurp(path), original);
      EXPECT_FALSE(fs::exists(profile.context.app_data_dir / "data" / "added-members.json"));
    }
  }
}

TEST(DocumentLayout, AFileWeCreatedGoesAgainAndWithoutARecordTheUsersListsStay) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    profile.context.app_data_dir = profile.dir.path() / "local" / "Mewlark";
    const fs::path path = agent.path(profile.dir.path());
    ASSERT_TRUE(agent.register_hooks(profile.context));
    ASSERT_TRUE(agent.unregister_hooks(profile.context));
    EXPECT_FALSE(fs::exists(path));

    // A list the user had, empty, stays empty; an event list we made goes.
    const std::string original = replaced_all("{\n  \"hooks\": {\n    \"EVENT\": []\n  }\n}", "EVENT", agent.event);
    spit(path, original);
    ASSERT_TRUE(agent.register_hooks(profile.context));
    ASSERT_TRUE(agent.unregister_hooks(profile.context));
    EXPECT_EQ(slurp(path), original);

    // Nothing remembered (no data folder): the same JSON with our emptied lists left, never a
    // member of the user's taken.
    HookContext forgetful = profile.context;
    forgetful.app_data_dir.clear();
    ASSERT_TRUE(agent.register_hooks(forgetful));
    ASSERT_TRUE(agent.unregister_hooks(forgetful));
    const Json left = Json::parse(slurp(path));
    EXPECT_EQ(left["hooks"][agent.event], Json::array());
    for (const auto& [event, list] : left["hooks"].items()) EXPECT_EQ(list, Json::array()) << event;
  }
}

// What switching on added beyond our hook entries goes at switching off only while the file is
// exactly as our write left it, and only what we could have added: the record is a hint.
TEST(AddedRecord, IsBelievedOnlyForTheFileAsOurWriteLeftIt) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    profile.context.app_data_dir = profile.dir.path() / "local" / "Mewlark";
    const fs::path path = agent.path(profile.dir.path());
    const fs::path record = added_members_record_path(profile.context.app_data_dir);

    // The user replaces the file we created (saved by rename) with one of their own: it stays,
    // with everything in it but our hooks.
    ASSERT_TRUE(agent.register_hooks(profile.context));
    const std::string theirs = replaced_all(slurp(path), "{", "{ ");
    spit(path.string() + ".new", theirs);
    fs::rename(path.string() + ".new", path);
    ASSERT_TRUE(agent.unregister_hooks(profile.context));
    ASSERT_TRUE(fs::exists(path));
    const Json left = Json::parse(slurp(path));
    EXPECT_FALSE(agent.registered(profile.context));
    EXPECT_TRUE(left.contains("hooks"));  // the lists they saved stay theirs
    if (std::string_view(agent.name) == "Cursor") { EXPECT_EQ(left["version"], 1); }

    // Edited in place while on: our hooks go, what else we added stays.
    fs::remove(path);
    ASSERT_TRUE(agent.register_hooks(profile.context));
    std::ofstream(path, std::ios::app) << "\n";
    ASSERT_TRUE(agent.unregister_hooks(profile.context));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(agent.registered(profile.context));

    // A record that names the user's own members (edited, or damaged) takes none of them.
    const std::string original = "{\"model\": \"opus\", \"permissions\": {\"allow\": []}, \"env\": {\"MY\": \"1\"}}";
    spit(path, original);
    ASSERT_TRUE(agent.register_hooks(profile.context));
    Json notes = Json::parse(slurp(record));
    Json& members = notes[path.string()]["members"];
    members.push_back(Json{{"path", {"model"}}, {"value", "opus"}});
    members.push_back(Json{{"path", {"permissions"}}});
    members.push_back(Json{{"path", {"env", "MY"}}, {"value", "1"}});
    spit(record, notes.dump());
    ASSERT_TRUE(agent.unregister_hooks(profile.context));
    const Json kept = Json::parse(slurp(path));
    EXPECT_EQ(kept["model"], "opus");
    EXPECT_EQ(kept["permissions"], Json::parse(R"({"allow": []})"));
    EXPECT_EQ(kept["env"], Json::parse(R"({"MY": "1"})"));
  }
}

// Every write goes through one proof: the text must read, with the agent's grammar, as the
// document meant; otherwise nothing is written and the error says so.
TEST(WriteProof, TextThatIsNotTheDocumentMeantIsNeverWritten) {
  TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  const Json meant = Json::parse(R"({"model": "opus", "hooks": {}})");
  struct Case {
    const char* name;
    std::string text;
    JsonGrammar grammar;
    bool written;
  };
  const Case cases[] = {
      {"the document", "{\"model\": \"opus\", \"hooks\": {}}", JsonGrammar::Strict, true},
      {"comma-first layout", "{ \"model\": \"opus\"\n, \"hooks\": {}\n}", JsonGrammar::Strict, true},
      {"a comma doubled", "{\"model\": \"opus\",, \"hooks\": {}}", JsonGrammar::Strict, false},
      {"another document", "{\"model\": \"opus\"}", JsonGrammar::Strict, false},
      {"a comment, in strict JSON", "{\"model\": \"opus\", // c\n \"hooks\": {}}", JsonGrammar::Strict, false},
      {"a comment, where the agent reads them", "{\"model\": \"opus\", // c\n \"hooks\": {}}", JsonGrammar::Comments,
       true},
      {"blank", " \n", JsonGrammar::Strict, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path, "before");
    auto written = write_document_text(path, c.text, WriteProof::json(meant, c.grammar), false);
    EXPECT_EQ(written.has_value(), c.written);
    EXPECT_EQ(slurp(path), c.written ? c.text : "before");
    if (!written) {
      EXPECT_EQ(written.error().kind, HookConfigError::Kind::Refused);
      EXPECT_NE(display_hook_config_error(written.error()).find("nothing was written"), std::string::npos);
    }
  }
}

TEST(DocumentFiles, ModeLinksAndFilesThatAreNotOursToWrite) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.name);
    Profile profile;
    const fs::path path = agent.path(profile.dir.path());
    // The mode stays, group-writable ones included.
    for (mode_t mode : {0664, 0666, 0600}) {
      spit(path, "{}");
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      ASSERT_TRUE(agent.register_hooks(profile.context));
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      fs::remove(path);
    }
    // A link is followed: the file it names is edited and the link stays a link.
    const fs::path real = profile.dir.path() / "dotfiles" / "agent.json";
    spit(real, "{\"mine\": 1}\n");
    fs::create_directories(path.parent_path());
    fs::create_symlink(real, path);
    ASSERT_TRUE(agent.register_hooks(profile.context));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(agent.registered(profile.context));
    EXPECT_TRUE(slurp(real).starts_with("{\"mine\": 1,"));
    fs::remove(path);
    // A link to a file that is not there (a dotfiles checkout not made yet) is named as such.
    fs::create_symlink(profile.dir.path() / "missing" / "agent.json", path);
    auto dangling = agent.register_hooks(profile.context);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(display_hook_config_error(dangling.error()),
              path.string() + " is a link to a missing file; it was left as it is");
    EXPECT_FALSE(fs::exists(profile.dir.path() / "missing"));
    fs::remove(path);
    // Read-only, or another user's: left alone, in words.
    spit(path, "{}");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    auto read_only = agent.register_hooks(profile.context);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(display_hook_config_error(read_only.error()), path.string() + " is read-only; it was left as it is");
    EXPECT_EQ(slurp(path), "{}");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      auto foreign = agent.register_hooks(profile.context);
      ASSERT_FALSE(foreign);
      EXPECT_EQ(display_hook_config_error(foreign.error()),
                path.string() + " belongs to another user; it was left as it is");
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(slurp(path), "{}");
    }
  }
}

}  // namespace
}  // namespace mewlark::agents

namespace mewlark::agents {
namespace {

// Every hook of the hooks document whose state table exists has the hash Codex would compute
// for the hook at that position: Codex shows no trust dialog and calls nothing "modified".
void expect_every_table_names_its_hook(const fs::path& hooks_path, const fs::path& config_path, size_t tables) {
  const Json document = Json::parse(slurp(hooks_path));
  auto config = TomlDocument::parse(slurp(config_path));
  ASSERT_TRUE(config);
  size_t found = 0;
  for (std::string_view event : CODEX_HOOK_EVENTS) {
    const Json& groups = document["hooks"][std::string(event)];
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t h = 0; h < groups[g]["hooks"].size(); ++h) {
        const std::string key = codex_hook_state_key(hooks_path, event, g, h);
        std::optional<std::string> stored = config->text_at({"hooks", "state", key, "trusted_hash"});
        if (!stored) continue;
        ++found;
        EXPECT_EQ(stored, codex_hook_trust_hash(event, groups[g], groups[g]["hooks"][h])) << key;
      }
    }
  }
  EXPECT_EQ(found, tables);
  size_t headers = 0;
  for (size_t at = slurp(config_path).find("[hooks.state."); at != std::string::npos;
       at = slurp(config_path).find("[hooks.state.", at + 1))
    ++headers;
  EXPECT_EQ(headers, tables) << slurp(config_path);
}

TEST(CodexTrustTables, FollowTheHooksTheyNameThroughOffAndOn) {
  Profile profile;
  profile.context.app_data_dir = profile.dir.path() / "local" / "Mewlark";
  const fs::path hooks = codex_hooks_path(profile.dir.path());
  const fs::path config = codex_config_path(profile.dir.path());
  const std::string user_config = "# mine\nmodel = \"o3\"  # a comment\n\n[profiles.fast]\nmodel = \"o4-mini\"\n";
  spit(config, user_config);

  // On: our groups stand first. Then the user adds a hook of their own after ours, and Codex
  // trusts it in a table of its own.
  ASSERT_TRUE(register_codex_hook(profile.context));
  Json document = Json::parse(slurp(hooks));
  const Json mine = Json::parse(R"({"hooks":[{"type":"command","command":"echo mine"}],"matcher":"Bash"})");
  document["hooks"]["PreToolUse"].push_back(mine);
  spit(hooks, document.dump(2));
  const std::string user_key = codex_hook_state_key(hooks, "PreToolUse", 1, 0);
  spit(config, slurp(config) + "\n" + codex_state_header(user_key) + "\nenabled = true\ntrusted_hash = \"" +
                   *codex_hook_trust_hash("PreToolUse", mine, mine["hooks"][0]) + "\"\n");
  expect_every_table_names_its_hook(hooks, config, 7);

  // Off: our tables go, and the user's moves to where their hook now stands (index 0).
  ASSERT_EQ(unregister_codex_hook(profile.context), 6u);
  expect_every_table_names_its_hook(hooks, config, 1);
  EXPECT_NE(slurp(config).find(codex_state_header(codex_hook_state_key(hooks, "PreToolUse", 0, 0))), std::string::npos);
  // The feature switch we set stays: the user's hooks changed since (their hook came after ours).
  EXPECT_TRUE(codex_feature_switch_on(slurp(config)));

  // On again: ours land after the user's, each table on its own hook; nothing needs trust.
  ASSERT_TRUE(register_codex_hook(profile.context));
  expect_every_table_names_its_hook(hooks, config, 7);
  EXPECT_TRUE(check_codex_hooks(profile.context).runnable) << check_codex_hooks(profile.context).message;
  // Registering again changes neither file.
  const std::string hooks_text = slurp(hooks), config_text = slurp(config);
  ASSERT_TRUE(register_codex_hook(profile.context));
  EXPECT_EQ(slurp(hooks), hooks_text);
  EXPECT_EQ(slurp(config), config_text);
}

TEST(CodexTrustTables, OffGivesConfigBackAsItWas) {
  // With comments, keys of the user's and a switch that was off; and with no file at all.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"the user's config", "# mine\nmodel = \"o3\"  # a comment\n\n[features]\nweb = true\nhooks = false\n"},
      {"no [features]", "model = \"o3\"\n"},
      {"an empty [features]", "[features]\n\n[tui]\nx = 1\n"},
      {"no file", std::nullopt},
      // The feature's earlier name is the user's setting too (Codex reads "hooks" before it).
      {"codex_hooks on", "[features]\ncodex_hooks = true\n"},
      {"codex_hooks off", "[features]\ncodex_hooks = false\nweb = true\n"},
      {"codex_hooks tab-indented", "model = \"o3\"\n\n[features]\n\tcodex_hooks = true\n"},
      {"codex_hooks under [ features ]", "[ features ]\ncodex_hooks = false\n"},
      {"codex_hooks under [\"features\"]", "[\"features\"]\ncodex_hooks = true\n"},
      {"codex_hooks beside a switch that was off", "[features]\ncodex_hooks = true  # old name\nhooks = false\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Profile profile;
    profile.context.app_data_dir = profile.dir.path() / "local" / "Mewlark";
    const fs::path config = codex_config_path(profile.dir.path());
    if (text) spit(config, *text);
    ASSERT_TRUE(register_codex_hook(profile.context));
    ASSERT_TRUE(check_codex_hooks(profile.context).runnable);
    ASSERT_EQ(unregister_codex_hook(profile.context), 6u);
    EXPECT_EQ(fs::exists(config), text.has_value());
    if (text) { EXPECT_EQ(slurp(config), *text); }
    EXPECT_FALSE(fs::exists(codex_hooks_path(profile.dir.path())));
    EXPECT_FALSE(fs::exists(profile.context.app_data_dir / "data" / "added-members.json"));
  }
}

}  // namespace
}  // namespace mewlark::agents
