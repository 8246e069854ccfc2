// The cost of one hook event as the number of sessions grows, and the session store's throughput.
//
// 1. One event through the real pipe server and dispatcher, emitting to a host that builds and
//    queues the page script for two views, with 1,000 sessions against the same with 10, in one
//    run: time per event until the views have it, the host's main-thread time per event (reading
//    the list and building the scripts), and script bytes per event. The events of a burst go to
//    10 sessions that exist at both sizes. The goal is a cost per event that does not depend on
//    the number of sessions.
// 2. apply_hook_event over a mixed stream across 200 sessions, against parsing the same lines (work
//    every event costs before it is applied). The process table is a scripted one holding the
//    events' pid chains.
// 3. The session list's own JSON writer against nlohmann writing the same bytes (an ordered_json
//    built from each record and dumped), over 1,000 full records: the feed writes every changed
//    record with it, and the whole list for a window that starts.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_pipe.h"
#include "bench_report.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/process_table_fake.h"

namespace {

using mewlark::Json;

const int kEvents = bench::rounds(100'000, 20'000);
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

struct PerEvent {
  double us = 0;
  double main_us = 0;       // host main-thread time per event
  double main_send_us = 0;  // the same per send
  double bytes = 0;
  double whole_list_us = 0;  // reading and serialising the whole list once, as every send did before
  size_t sessions = 0;
};

// Brings the store to `sessions` sessions, then sends bursts of events for one of them and takes
// the median time per event (until the views have the last script) and the bytes per event.
PerEvent per_event_at(bench::AppPipe& app, int sessions) {
  std::string lines;
  const uint64_t seq = bench::applied_seq(app);
  for (int i = 0; i < sessions; ++i)
    lines += mewlark::ipc::encode_line(Json{{"hook_event_name", "UserPromptSubmit"},
                                            {"session_id", "grow-" + std::to_string(i)},
                                            {"cwd", "/home/dev/project-" + std::to_string(i)},
                                            {"prompt", "Refactor the parser and add tests for it"}});
  bench::send_lines(app.pipe, lines);
  bench::wait_applied(app, seq, static_cast<uint64_t>(sessions));
  bench::wait_views_caught_up(app.host);
  PerEvent result;
  result.sessions = app.state->sessions->lock()->size();
  result.whole_list_us = 1000 * bench::median_ms(bench::rounds(9, 5), [&] {
    if (mewlark::list_sessions(*app.state).size() < 2) std::abort();
  });

  constexpr int kBurst = 200;
  std::vector<double> us, main_us, main_send_us, bytes;
  for (int round = 0; round < bench::rounds(9, 3); ++round) {
    std::string burst;
    for (int i = 0; i < kBurst; ++i)
      burst += mewlark::ipc::encode_line(Json{{"hook_event_name", "PostToolUse"},
                                              {"session_id", "grow-" + std::to_string(i % 10)},
                                              {"tool_name", "Read"},
                                              {"tool_input", {{"file_path", "/tmp/x" + std::to_string(i)}}}});
    const uint64_t before = bench::applied_seq(app);
    const uint64_t bytes_before = app.host.bytes_delivered.load();
    const uint64_t build_before = app.host.build_ns.load();
    const uint64_t sends_before = app.host.sends.load();
    const auto start = std::chrono::steady_clock::now();
    bench::send_lines(app.pipe, burst);
    bench::wait_applied(app, before, kBurst);
    const auto caught_up = bench::wait_views_caught_up(app.host);
    us.push_back(std::chrono::duration<double, std::micro>(caught_up - start).count() / kBurst);
    bytes.push_back(static_cast<double>(app.host.bytes_delivered.load() - bytes_before) / kBurst);
    const double build_us = static_cast<double>(app.host.build_ns.load() - build_before) / 1000;
    main_us.push_back(build_us / kBurst);
    main_send_us.push_back(build_us / std::max<uint64_t>(1, app.host.sends.load() - sends_before));
  }
  result.us = bench::median(us);
  result.main_us = bench::median(main_us);
  result.main_send_us = bench::median(main_send_us);
  result.bytes = bench::median(bytes);
  return result;
}

void cost_per_event_by_sessions() {
  bench::AppPipe app;
  const PerEvent few = per_event_at(app, 10);
  const PerEvent many = per_event_at(app, 1000);
  const double ratio = many.us / few.us;
  const double bytes_ratio = many.bytes / few.bytes;
  bench::report({.order = 70,
                 .what = bench::text("one hook event at %zu sessions, dispatcher to 2 views (time; script bytes)",
                                     many.sessions),
                 .baseline = bench::text("%zu sessions: %.1f us; %.2f KB", few.sessions, few.us, few.bytes / 1000),
                 .median = bench::text("%.1f us; %.2f KB", many.us, many.bytes / 1000),
                 .ratio = bench::text("%.2fx; bytes %.2fx", ratio, bytes_ratio),
                 .goal = "independent of the number of sessions (<= 1.5x)",
                 .holds = ratio <= 1.5 && bytes_ratio <= 1.5});
  // What the host's main thread spends on the list: the store compared with what the views hold,
  // the changed records serialised, the scripts built.
  const double main_ratio = many.main_us / few.main_us;
  bench::report({.order = 70,
                 .what = bench::text("host main-thread time per event at %zu sessions (list read + scripts)",
                                     many.sessions),
                 .baseline = bench::text("%zu sessions: %.2f us (%.0f us per send); the whole list at %zu: %.0f us",
                                         few.sessions, few.main_us, few.main_send_us, many.sessions,
                                         many.whole_list_us),
                 .median = bench::text("%.2f us (%.0f us per send)", many.main_us, many.main_send_us),
                 .ratio = bench::fmt_ratio(main_ratio),
                 .goal = "small beside the 50 ms send period at 1,000 sessions (< 1 ms per send)",
                 .holds = many.main_send_us < 1000});
}

void apply_against_parse() {
  const auto& lines = event_lines();
  std::vector<Json> events;
  for (const auto& line : lines) events.push_back(*mewlark::parse_json(line));
  const int runs = bench::rounds(5, 3);
  const double parse_ms = bench::median_ms(runs, [&] {
    for (const auto& line : lines) {
      auto parsed = mewlark::parse_json(line);
      if (!parsed) std::abort();
    }
  });
  // Each event is read into its record, as the dispatch does where a line arrives: that reading
  // is part of what an event costs.
  const double apply_ms = bench::median_ms(runs, [&] {
    auto app = mewlark::make_app_state({}, nullptr);
    for (const Json& event : events) mewlark::apply_hook_event(*app, mewlark::agents::HookEvent(event));
  });
  bench::report({.order = 71,
                 .what = bench::text("apply_hook_event, %d mixed events over %d sessions", kEvents, kSessions),
                 .baseline = bench::text("parsing the same lines: %.1f ms", parse_ms),
                 .median = bench::text("%.1f ms (%.0f events/s)", apply_ms, kEvents / (apply_ms / 1000)),
                 .ratio = bench::fmt_ratio(apply_ms / parse_ms),
                 .goal = "-",
                 .holds = std::nullopt});
}

// The records as the writer of the list meets them: a title, a prompt and a reply, tasks and a
// sub-agent, the terminal fields of a WezTerm pane.
std::vector<mewlark::Session> full_records(int n) {
  std::vector<mewlark::Session> list;
  for (int i = 0; i < n; ++i) {
    mewlark::Session s;
    s.id = "0f6a" + std::to_string(10'000'000 + i) + "-1d2e-4b5a-8f00-3c2d1e0f9a8b";
    s.user = "developer";
    s.title = "Refactor the \"parser\" and add tests for it";
    s.agent = "Claude";
    s.terminal = "WezTerm";
    s.terminal_name = "WezTerm";
    s.permission_mode = "default";
    s.you_say = "Refactor the parser and add tests for it, then run them";
    s.agent_says = "Done: parser refactored.\nThe tests pass — 42 of them.";
    s.status = mewlark::SessionStatus::Idle;
    s.last_event_seq = 1000 + i;
    s.created_at = 1'765'000'000'000 + i;
    s.last_event_at = s.created_at + 5000;
    s.last_running_event_at = s.created_at + 4000;
    s.tasks = {{"Write the parser tests", "completed", std::nullopt},
               {"Refactor the lexer", "in_progress", "Refactoring the lexer"},
               {"Run the suite", "pending", std::nullopt}};
    s.subagents = {{"toolu_01", "Explore the code", "Explore", "completed", s.created_at + 100}};
    s.identity.pid_chain = {static_cast<uint32_t>(2000 + i), 1999, 1};
    s.identity.console_title = "[mk-0f6a] bash";
    s.identity.host_kind = mewlark::platform::TerminalHostKind::WezTerm;
    s.identity.host_pid = 1999;
    s.identity.wezterm_pane = std::to_string(i);
    s.identity.wezterm_socket = "/run/user/1000/wezterm/gui-sock-1999";
    list.push_back(std::move(s));
  }
  return list;
}

// The same bytes through nlohmann: an ordered object per record (the page's key order), dumped.
std::string nlohmann_list(const std::vector<mewlark::Session>& list) {
  using Ordered = nlohmann::ordered_json;
  Ordered array = Ordered::array();
  for (const mewlark::Session& s : list) {
    Ordered o;
    auto maybe = [&o](const char* key, const auto& value) {
      if (value) o[key] = *value;
    };
    o["id"] = s.id;
    o["user"] = s.user;
    o["title"] = s.title;
    o["agent"] = s.agent;
    o["terminal"] = s.terminal;
    maybe("terminalName", s.terminal_name);
    maybe("permissionMode", s.permission_mode);
    maybe("youSay", s.you_say);
    maybe("reply", s.agent_says);
    maybe("timeAgo", s.time_ago);
    o["status"] = std::string(mewlark::session_status_text(s.status));
    o["lastEventSeq"] = s.last_event_seq;
    if (!s.identity.pid_chain.empty()) o["pidChain"] = s.identity.pid_chain;
    o["createdAt"] = s.created_at;
    o["lastEventAt"] = s.last_event_at;
    o["lastRunningEventAt"] = s.last_running_event_at;
    if (!s.tasks.empty()) {
      Ordered& tasks = o["tasks"] = Ordered::array();
      for (const auto& t : s.tasks) {
        Ordered item{{"content", t.content}, {"status", t.status}};
        if (t.active_form) item["activeForm"] = *t.active_form;
        tasks.push_back(std::move(item));
      }
    }
    if (!s.subagents.empty()) {
      Ordered& subagents = o["subagents"] = Ordered::array();
      for (const auto& a : s.subagents) {
        Ordered item{{"id", a.id}, {"title", a.title}};
        if (a.kind) item["kind"] = *a.kind;
        item["status"] = a.status;
        item["lastEventAt"] = a.last_event_at;
        subagents.push_back(std::move(item));
      }
    }
    const auto& id = s.identity;
    maybe("consoleTitle", id.console_title);
    maybe("wtPid", id.wt_pid);
    maybe("wtHwnd", id.wt_hwnd);
    maybe("tabAutomationId", id.tab_automation_id);
    maybe("tabName", id.tab_name);
    maybe("tabIndex", id.tab_index);
    maybe("consoleHwnd", id.console_hwnd);
    if (id.host_kind) o["hostKind"] = std::string(mewlark::platform::host_kind_key(*id.host_kind));
    maybe("hostPid", id.host_pid);
    maybe("hostHwnd", id.host_hwnd);
    maybe("weztermPane", id.wezterm_pane);
    maybe("weztermSocket", id.wezterm_socket);
    maybe("tmuxPane", id.tmux_pane);
    maybe("tmuxSocket", id.tmux_socket);
    array.push_back(std::move(o));
  }
  return array.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

void list_writer_against_nlohmann() {
  constexpr int kRecords = 1000;
  const auto list = full_records(kRecords);
  const std::string ours = mewlark::serialize_sessions(list);
  if (ours != nlohmann_list(list)) {
    std::fprintf(stderr, "the two writers disagree\n");
    std::abort();
  }
  size_t sink = 0;
  const auto [nlohmann_ms, ours_ms] = bench::interleaved_medians_ms(
      bench::rounds(41, 9), [&] { sink += nlohmann_list(list).size(); },
      [&] { sink += mewlark::serialize_sessions(list).size(); });
  if (sink == 0) std::abort();
  bench::report({.order = 72,
                 .what = bench::text("session list JSON, %d full records (%.0f bytes each)", kRecords,
                                     static_cast<double>(ours.size()) / kRecords),
                 .baseline = bench::text("nlohmann ordered_json, the same bytes: %.2f us per record",
                                         1000 * nlohmann_ms / kRecords),
                 .median = bench::text("own writer: %.2f us per record", 1000 * ours_ms / kRecords),
                 .ratio = bench::fmt_ratio(ours_ms / nlohmann_ms),
                 .goal = "well under nlohmann's cost (<= 0.5x), else nlohmann writes the list",
                 .holds = ours_ms <= 0.5 * nlohmann_ms});
}

}  // namespace

int main() {
  list_writer_against_nlohmann();
  cost_per_event_by_sessions();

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
  apply_against_parse();
  return 0;
}
