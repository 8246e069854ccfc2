// Session store throughput: applying a mixed stream of hook events across 200 sessions, and one
// "mewlark:sessions" emit of 200 records. Each is printed as a ratio against a baseline measured
// in the same run: parsing the same event lines (work every event costs before it is applied),
// and writing the same 200 records through the generic JSON writer. The process table is a
// scripted one holding the events' pid chains, so terminal host detection runs without the cost
// of reading /proc, which belongs to the terminal library's own measurements.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/app/event_emitter.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/process_table.h"

namespace {

using mewlark::Json;

constexpr int kEvents = 100'000;
constexpr int kSessions = 200;

std::vector<std::string> mixed_event_lines() {
  std::vector<std::string> lines;
  lines.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    const int session = i % kSessions;
    const bool codex = session % 4 == 0;
    Json m = {{"session_id", (codex ? "codex:" : "claude-") + std::to_string(session)},
              {"mewlark_pid_chain", {1000 + session, 900, 1}},
              {"mewlark_console_title", "[mk-" + std::to_string(session) + "] shell"},
              {"permission_mode", "default"}};
    if (codex) m["source"] = "codex";
    switch ((i / kSessions) % 8) {
      case 0: m["hook_event_name"] = "UserPromptSubmit"; m["prompt"] = "Refactor the parser and add tests for it\nmore"; break;
      case 1: m["hook_event_name"] = "PreToolUse"; m["tool_name"] = "Bash"; m["tool_input"] = {{"command", "make test"}}; break;
      case 2: m["hook_event_name"] = "PostToolUse"; m["tool_name"] = "Bash"; break;
      case 3:
        m["hook_event_name"] = "PostToolUse"; m["tool_name"] = "TodoWrite";
        m["tool_input"] = {{"todos", {{{"content", "a"}, {"status", "completed"}}, {{"content", "b"}, {"status", "in_progress"}, {"activeForm", "Doing b"}}, {{"content", "c"}}}}};
        break;
      case 4: m["hook_event_name"] = "PreToolUse"; m["tool_name"] = "Task"; m["tool_input"] = {{"description", "Explore"}, {"subagent_type", "Explore"}, {"prompt", "look around"}}; break;
      case 5: m["hook_event_name"] = "PostToolUse"; m["tool_name"] = "Task"; m["tool_input"] = {{"description", "Explore"}, {"subagent_type", "Explore"}, {"prompt", "look around"}}; m["tool_response"] = "ok"; break;
      case 6: m["hook_event_name"] = "Notification"; m["message"] = "Claude needs your permission"; break;
      default: m["hook_event_name"] = "Stop"; m["last_assistant_message"] = "Done: parser refactored.\nDetails"; break;
    }
    lines.push_back(mewlark::to_json_compact(m));
  }
  return lines;
}

const std::vector<std::string>& event_lines() {
  static const std::vector<std::string> lines = mixed_event_lines();
  return lines;
}

const std::vector<Json>& parsed_events() {
  static const std::vector<Json> events = [] {
    std::vector<Json> out;
    for (const auto& line : event_lines()) out.push_back(*mewlark::parse_json(line));
    return out;
  }();
  return events;
}

class CountingEmitter final : public mewlark::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  size_t bytes = 0;
};

void BM_ParseEventLines_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : event_lines()) benchmark::DoNotOptimize(mewlark::parse_json(line));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_ApplyMixedEvents(benchmark::State& state) {
  const auto& events = parsed_events();
  for (auto _ : state) {
    auto app = mewlark::make_app_state({}, nullptr);
    for (const Json& event : events) mewlark::apply_hook_event(*app, event);
    benchmark::DoNotOptimize(app->sessions->lock()->size());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

std::shared_ptr<mewlark::AppState> populated_state() {
  auto app = mewlark::make_app_state({}, nullptr);
  for (const Json& event : parsed_events()) mewlark::apply_hook_event(*app, event);
  return app;
}

void BM_GenericJsonOf200Sessions_Baseline(benchmark::State& state) {
  auto app = populated_state();
  for (auto _ : state) {
    std::vector<mewlark::Session> list;
    {
      auto sessions = app->sessions->lock();
      list = mewlark::sessions_snapshot(*sessions);
    }
    Json array = Json::array();
    for (const auto& s : list) {
      Json tasks = Json::array();
      for (const auto& t : s.tasks) tasks.push_back({{"content", t.content}, {"status", t.status}});
      array.push_back({{"id", s.id}, {"user", s.user}, {"title", s.title}, {"agent", s.agent},
                       {"terminal", s.terminal}, {"status", s.status}, {"reply", s.reply.value_or("")},
                       {"lastEventSeq", s.last_event_seq}, {"pidChain", s.identity.pid_chain},
                       {"createdAt", s.created_at}, {"lastEventAt", s.last_event_at},
                       {"lastRunningEventAt", s.last_running_event_at}, {"tasks", tasks},
                       {"consoleTitle", s.identity.console_title.value_or("")}});
    }
    benchmark::DoNotOptimize(array.dump());
  }
}

void BM_EmitSessionsUpdate200(benchmark::State& state) {
  auto app = populated_state();
  CountingEmitter emitter;
  for (auto _ : state) mewlark::emit_sessions_update(emitter, *app);
  state.counters["payload_bytes"] = static_cast<double>(emitter.bytes / state.iterations());
}

BENCHMARK(BM_ParseEventLines_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMixedEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericJsonOf200Sessions_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitSessionsUpdate200)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the ratio lines.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        seconds[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mewlark::platform::FakeProcessTable processes;
  auto add = [&](mewlark::platform::Pid pid, mewlark::platform::Pid parent, const char* name) {
    mewlark::platform::FakeProcessTable::Row row;
    row.pid = pid;
    row.parent_pid = parent;
    row.name = name;
    processes.add(std::move(row));
  };
  add(1, 0, "init");
  add(900, 1, "WindowsTerminal.exe");
  for (int session = 0; session < kSessions; ++session)
    add(static_cast<mewlark::platform::Pid>(1000 + session), 900, "bash.exe");
  mewlark::platform::ScopedProcessTable scoped_processes(processes);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  auto have = [&](const char* name) { return s.count(name) != 0; };
  if (have("BM_ApplyMixedEvents") && have("BM_ParseEventLines_Baseline")) {
    double apply = s["BM_ApplyMixedEvents"];
    std::printf("apply_hook_event: %.0f events/s over %d sessions; %.2fx the time of parsing the same lines\n",
                kEvents / apply, kSessions, apply / s["BM_ParseEventLines_Baseline"]);
  }
  if (have("BM_EmitSessionsUpdate200") && have("BM_GenericJsonOf200Sessions_Baseline")) {
    double emit = s["BM_EmitSessionsUpdate200"];
    std::printf("mewlark:sessions emit of %d sessions: %.1f us; %.2fx the generic JSON writer\n", kSessions,
                emit * 1e6, emit / s["BM_GenericJsonOf200Sessions_Baseline"]);
  }
  benchmark::Shutdown();
  return 0;
}
