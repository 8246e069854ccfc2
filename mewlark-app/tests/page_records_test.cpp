// Every record the page receives, written by the serialiser the application really uses, holds
// what the shared protocol says it holds: each field it always sends, with its type, and no key
// the protocol does not know. A fully filled instance must also write every optional field, so a
// field the writer forgot is caught as well as one it misspelt. (The desktop host's own records,
// the monitors and the hover state, are held the same way in its tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/agents/cli_launchers.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/agents/requests.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/commands/integration_commands.h"
#include "mewlark/app/diagnostics/diagnostics_store.h"
#include "mewlark/app/diagnostics/report.h"
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/settings.h"
#include "mewlark/app/updates/update_service.h"
#include "mewlark/app/usage/usage_model.h"
#include "mewlark/base/json.h"
#include "mewlark/terminal/wezterm.h"
#include "page_record_check.h"

namespace mewlark {
namespace {

using testing::sent;

// Optional fields all need a value here, because a full check reports each one that is not
// written. When the protocol gains an optional session field, this function has to set it too. The
// fault test further down also edits this record and depends on its id, title, task and tmux pane.
Session full_session() {
  Session s;
  s.id = "s1";
  s.user = "ada";
  s.title = "fix the parser";
  s.agent = "Claude";
  s.terminal = "xterm";
  s.terminal_name = "XTerm";
  s.permission_mode = "default";
  s.you_say = "fix it";
  s.agent_says = "Edit ✓";
  s.time_ago = "1m";
  s.status = SessionStatus::Awaiting;
  s.last_event_seq = 7;
  s.created_at = 1700000000000;
  s.last_event_at = 1700000001000;
  s.last_running_event_at = 1700000000500;
  // One entry is enough to have the nested record checked; with an empty list, its keys would go
  // unseen.
  s.tasks = {TaskItem{"write the test", "in_progress", "Writing the test"}};
  s.subagents = {SubagentItem{"t1", "Explore repo", "Explore", "completed", 1700000000700}};
  TerminalIdentity& id = s.identity;
  id.pid_chain = {300, 200, 100};
  id.console_title = "[mk-s1] claude";
  id.wt_pid = 90;
  id.wt_hwnd = 4242;
  id.tab_automation_id = "tab-1";
  id.tab_name = "claude";
  // Zero is a real index here, as the negative host_hwnd below is a real handle. A writer that
  // took such values for "not set" would drop the key, and the check would report it.
  id.tab_index = 0;
  id.console_hwnd = 77;
  id.host_kind = terminal::TerminalHostKind::WezTerm;
  id.host_pid = 80;
  id.host_hwnd = -5;
  // WezTerm, tmux and kitty fields are filled together since one record has to carry all the
  // optional keys, whether or not a single terminal would.
  id.wezterm_pane = "3";
  id.wezterm_socket = "/run/user/1000/wezterm/sock";
  id.tmux_pane = "%3";
  id.tmux_socket = "/tmp/tmux-1000/default";
  id.kitty_listen_on = "unix:/tmp/kitty";
  id.kitty_window_id = "4";
  return s;
}

// Sets just the id and the status, so everything else goes out as the type's defaults. This shows
// whether required keys are still written and unset ones take a form the protocol allows.
Session bare_session() {
  Session s;
  s.id = "s2";
  s.status = SessionStatus::Idle;
  return s;
}

// The values are matched to fields by position, and all five are Json, so the compiler would not
// notice a swapped pair.
agents::RequestContext full_context() {
  return {Json::array({300, 200}), Json("title"), Json(90), Json(4242), Json(77)};
}

// The full form adds the diff, the Cursor event and the terminal context, and changes the agent to
// match the event. The other form leaves those fields at their defaults.
agents::PermissionRequest permission(bool full) {
  agents::PermissionRequest r;
  r.request_id = "0123456789abcdef0123456789abcdef";
  r.session_id = "s1";
  r.agent = full ? "Cursor" : "Claude";
  r.tool = "Bash";
  r.target = "rm -rf build";
  if (full) r.diff = "--- a\n+++ b\n";
  r.risk = "high";
  r.tool_input = Json{{"command", "rm -rf build"}};
  r.cwd = "/home/ada";
  r.permission_mode = "default";
  if (full) r.cursor_event = "beforeShellExecution";
  r.context = full ? full_context() : agents::RequestContext{};
  return r;
}

// The full form is an elicitation with a schema, a header and an option description. The other is
// a plain tool question without them, which covers the unset side of the same optional fields.
agents::QuestionRequest question(bool full) {
  agents::QuestionRequest q;
  q.request_id = "fedcba9876543210fedcba9876543210";
  q.session_id = "s1";
  q.agent = "Claude";
  q.hook_event_name = full ? "Elicitation" : "PreToolUse";
  agents::QuestionItem item;
  item.question = "Which one?";
  if (full) item.header = "Pick";
  item.options = {agents::QuestionOption{"A", full ? std::optional<std::string>("the first") : std::nullopt}};
  q.questions = {item};
  q.tool_input = Json::object();
  if (full) q.requested_schema = Json{{"type", "object"}};
  q.cwd = "/home/ada";
  q.context = full ? full_context() : agents::RequestContext{};
  return q;
}

// Both forms carry the counted numbers. Without full, the percentage, the reset time and the
// source stay unset, as when usage is known from counting alone.
usage::UsageSnapshot usage_snapshot(bool full) {
  usage::UsageSnapshot snapshot;
  snapshot.five_hour = {1200, 3, full ? std::optional<double>(41.5) : std::nullopt,
                        full ? std::optional<std::string>("2026-12-16T18:00:00Z") : std::nullopt};
  snapshot.seven_day = {9000, 20, full ? std::optional<double>(12.0) : std::nullopt,
                        full ? std::optional<std::string>("2026-12-20T00:00:00Z") : std::nullopt};
  snapshot.computed_at = 1700000000000;
  if (full) snapshot.source = "statusline";
  return snapshot;
}

usage::ProvidersUsage providers_usage(bool full) {
  usage::ProvidersUsage usage;
  usage.claude = usage_snapshot(full);
  // The comma joins both assignments into one statement, so the condition covers the two of them;
  // a semicolon in its place would fill gemini every time.
  if (full) usage.codex = usage_snapshot(true), usage.gemini = usage_snapshot(true);
  usage.computed_at = 1700000000000;
  return usage;
}

updates::UpdateCheckResult update_check(bool full) {
  // Starts from the application's own "current" result, so the case without an update checks the
  // fields as the application fills them, not a hand-made copy.
  updates::UpdateCheckResult result = updates::update_status_current("5.1.2", false);
  // All three assignments hang on the condition through the commas, so the state never says
  // "available" without a version and a link.
  if (full) result.state = "available", result.available_version = "5.2.0", result.release_url = "https://x/notes";
  return result;
}

// Produces a payload with both kinds of change. The first refresh knows s1 and s2; then s2 is
// removed and s1 gets a new title, so the changes since that point hold one altered session and
// one removal.
std::string session_list_changes() {
  auto store = std::make_shared<Locked<SessionMap>>();
  // The guard from lock() is a temporary that ends with the statement, which leaves the store
  // unlocked when the feed refreshes from it.
  store->lock()->emplace("s1", full_session());
  store->lock()->emplace("s2", bare_session());
  auto feed = make_session_list_feed(store);
  // This number is the point the page would ask from. It must be taken before the edits, or the
  // payload would have nothing to report.
  const uint64_t first = feed->refresh();
  store->lock()->erase("s2");
  store->lock()->at("s1").title = "changed";
  feed->refresh();
  return feed->payload_since(first);
}

struct Case {
  std::string label;
  std::string record;  // the protocol's name, or "list of" one
  // A function rather than a finished value, so a record is built when its case is checked and not
  // while the table is put together.
  std::function<Json()> write;
  bool full;  // every optional field is set
};

std::vector<Case> cases() {
  using agents::to_json;
  // Types with optional parts mostly come as a pair, one row filled and one sparse. A row marked
  // false still has its required keys and its types checked; true additionally demands the
  // optional ones, so its builder must set them all. Session rows take element 0 because the
  // serialiser writes a list.
  return {
      {"a full session", "Session", [] { return sent(serialize_sessions({full_session()}))[0]; }, true},
      {"a session with nothing optional", "Session", [] { return sent(serialize_sessions({bare_session()}))[0]; },
       false},
      {"the session list's changes", "SessionListChanges", [] { return sent(session_list_changes()); }, true},
      {"a Cursor permission request", "PermissionRequest", [] { return sent(to_json(permission(true))); }, true},
      {"a Claude permission request", "PermissionRequest", [] { return sent(to_json(permission(false))); }, false},
      {"an elicitation in the bar", "QuestionRequest",
       [] { return sent(question_for_page(question(true), "hook")); }, true},
      {"a question answered in the terminal", "QuestionRequest",
       [] { return sent(question_for_page(question(false), "terminal")); }, false},
      {"a question's time-out", "TimeoutPayload",
       [] { return sent(request_timeout_payload("r1", "timeout", std::string("s1"))); }, true},
      {"a permission's time-out", "TimeoutPayload", [] { return sent(request_timeout_payload("r1", "dropped")); },
       false},
      {"an answered question cleared", "QuestionClearEvent",
       [] { return sent(question_clear_payload(std::string("r1"), std::string("s1"))); }, true},
      {"a settled session's questions cleared", "QuestionClearEvent",
       [] { return sent(question_clear_payload(std::nullopt, std::string("s1"))); }, false},
      {"a hook registered", "HookRegistrationEvent", [] { return sent(hook_registration_payload(AgentKind::Codex, true)); },
       true},
      {"the settings", "SettingsSnapshot",
       [] { return sent(settings_snapshot_json({{"bar.expanded", "true"}, {"language", "ja"}})); }, true},
      {"the system theme", "SystemTheme", [] { return sent(system_theme_json(0xC84080FFu)); }, true},
      {"a legal document", "LegalDocument", [] { return sent(*legal_document("third_party_notices")); }, true},
      {"usage of every provider", "ProvidersUsage", [] { return sent(providers_usage_to_json(providers_usage(true))); },
       true},
      {"usage counted in tokens only", "ProvidersUsage",
       [] { return sent(providers_usage_to_json(providers_usage(false))); }, false},
      {"an available update", "UpdateCheckResult", [] { return sent(updates::serialize_update_status(update_check(true))); },
       true},
      {"no update", "UpdateCheckResult", [] { return sent(updates::serialize_update_status(update_check(false))); }, false},
      {"a download's progress", "UpdateProgressEvent",
       [] { return sent(updates::serialize_update_progress({"downloading", "5.2.0", 100, 2000, "Downloading"})); }, true},
      {"an install's end", "UpdateProgressEvent",
       [] { return sent(updates::serialize_update_progress({"installed", std::nullopt, std::nullopt, std::nullopt, "Done"})); },
       false},
      {"the diagnostics summary", "DiagnosticsSummary",
       [] { return sent(diagnostics::summary_json({true, false, 30, 2, {{"app.start", 3}}})); }, true},
      {"a diagnostic export", "DiagnosticExport", [] { return sent(diagnostics::export_json({"/tmp/report.txt"})); }, true},
      {"Codex's hook health", "CodexHookHealth",
       [] {
         // The list gets an entry so that its element type is checked too; an empty list would fit
         // any element type.
         agents::CodexHookHealth health;
         health.missing_events = {"Stop"};
         health.message = "Codex hooks are not registered.";
         return sent(codex_hook_health_json(health));
       },
       true},
      {"an installed bridge", "IdeBridgeStatus",
       [] { return sent(agents::ide_bridge_status_json({true, true, true, true, false, false, true, "/a", "/b"})); },
       true},
      {"a bridge without its files", "IdeBridgeStatus",
       [] { return sent(agents::ide_bridge_status_json({})); }, false},
      {"WezTerm's status", "WezTermIntegrationStatus",
       [] { return sent(Json(terminal::WezTermIntegrationStatus{true, true, true, 2, false, "ready"})); }, true},
      {"a launcher entry", "AiCliTool",
       [] {
         // The braces fill the fields by position, and several neighbours are strings. Swapping
         // two of them would still compile and could still pass, since the check looks at keys and
         // types rather than at the meaning of a value.
         return sent(agents::ai_cli_tool_json({"Qwen Code", "qwen-code", "Qwen", "qwen", {"--yolo"}, "mewlark-qwen-code",
                                               true}));
       },
       true},
  };
}

TEST(PageRecords, EveryRecordIsWrittenAsTheProtocolDescribesIt) {
  const Json records = testing::protocol_records();
  for (const Case& c : cases()) {
    // A new check for each case keeps the problems of one record out of the next one's list.
    testing::RecordCheck check(records, c.full);
    // The name is passed twice: once as the protocol type to look up and once as the start of the
    // path in messages, which grows into forms like Session.tasks[0].status.
    check.record(c.write(), c.record, c.record);
    // Comparing with an empty list, instead of testing for emptiness, prints the problems
    // themselves. EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(check.problems, std::vector<std::string>{}) << c.label;
  }
}

// The page's type of a status is the protocol's closed choice: each status the host has is in it.
TEST(PageRecords, EverySessionStatusIsOneThePageKnows) {
  const Json records = testing::protocol_records();
  // Walks the numeric values from 0 to Archived, which relies on the statuses being numbered
  // without gaps and on Archived being the last. A status added behind it has to become the new
  // bound, or it is not visited.
  for (auto n = 0; n <= static_cast<int>(SessionStatus::Archived); ++n) {
    Session s = bare_session();
    s.status = static_cast<SessionStatus>(n);
    // The session is a bare one, so optional keys must not be demanded here.
    testing::RecordCheck check(records, false);
    check.record(sent(serialize_sessions({s}))[0], "Session", "Session");
    EXPECT_EQ(check.problems, std::vector<std::string>{}) << session_status_text(s.status);
  }
}

// The check itself must see the faults it is there for.
TEST(PageRecords, TheCheckFindsAMisspeltKeyAMissingFieldAndAWrongType) {
  const Json records = testing::protocol_records();
  struct Fault {
    std::string label;
    std::function<void(Json&)> apply;
    std::string expected;
  };
  // Each expected text is the beginning of a problem, not the whole of it. The unwritten tmuxPane
  // counts as a fault because full_session sets it and the check below runs in full mode; a sparse
  // check would accept its absence.
  const std::vector<Fault> faults = {
      {"a misspelt key", [](Json& v) { v["sessionID"] = v["id"], v.erase("id"); }, "Session.sessionID is sent but not described"},
      {"a missing field", [](Json& v) { v.erase("lastEventSeq"); }, "Session.lastEventSeq is described as always sent but missing"},
      {"an optional field not written", [](Json& v) { v.erase("tmuxPane"); }, "Session.tmuxPane is not written"},
      {"a wrong type", [](Json& v) { v["createdAt"] = "yesterday"; }, "Session.createdAt is not integer"},
      {"a nested fault", [](Json& v) { v["tasks"][0].erase("status"); }, "Session.tasks[0].status is described as always sent"},
      {"a null where none may be", [](Json& v) { v["title"] = nullptr; }, "Session.title is null"},
      {"a status the page does not know", [](Json& v) { v["status"] = "Active"; }, "Session.status is not SessionStatus"},
  };
  for (const Fault& fault : faults) {
    // Every fault starts from an undamaged record, so a problem found belongs to that fault and
    // not to an earlier one.
    Json value = sent(serialize_sessions({full_session()}))[0];
    fault.apply(value);
    testing::RecordCheck check(records, true);
    check.record(value, "Session", "Session");
    // One fault can cause several problems: renaming id to sessionID gives an unknown key and also
    // a missing id. It is therefore enough that one of them starts with the expected text.
    const bool found = std::ranges::any_of(check.problems, [&](const std::string& p) { return p.starts_with(fault.expected); });
    EXPECT_TRUE(found) << fault.label << ": " << ::testing::PrintToString(check.problems);
  }
}

}  // namespace
}  // namespace mewlark
