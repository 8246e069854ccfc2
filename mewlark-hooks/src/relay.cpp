#include "mewlark/hooks/relay.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include <asio/this_coro.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"
#include "mewlark/hooks/context.h"
#include "mewlark/hooks/enrich.h"
#include "mewlark/hooks/mirror.h"
#include "mewlark/hooks/replies.h"
#include "mewlark/ipc/client.h"
#include "mewlark/platform/consoles.h"
#include "mewlark/platform/windows.h"

namespace mewlark::hooks {
namespace {

using Json = nlohmann::json;
constexpr const char* kTarget = "mewlark_hook";
// A reply longer than the pipe's line cap is a read error rather than unbounded memory.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

std::optional<std::string> string_member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  if (auto* s = json_text(*object, key)) return *s;
  return std::nullopt;
}

// The relay's log for its run: "hook.log.<date>", written as each record comes.
std::optional<log::InstalledPipeline> setup_logging() {
  std::optional<log::Filter> filter;
  for (const char* name : {"MEWLARK_HOOK_LOG", "TINDREL_HOOK_LOG"}) {
    if (auto v = env_var(name); v && is_valid_utf8(*v)) filter = log::Filter::parse(*v);
    if (filter) break;
  }
  log::PipelineConfig config;
  config.filter = filter.value_or(log::Filter::single(log::Level::Info));
  config.console = env_switch("HOOK_DEBUG").has_value();
  config.console_colour = log::colour_allowed();
  config.file_prefix = "hook.log";
  config.synchronous_file = true;
  // A folder that cannot be made, or a day's file that cannot be opened, costs only the file log.
  config.file_dir = logs_dir();
  config.file_optional = true;
  auto installed = log::install(config);
  log_refused_data_folders(kTarget);
  if (!installed) return std::nullopt;
  return std::move(*installed);
}

void log_hook_fired(AgentKind source, const std::vector<std::string>& args) {
  Json argv = Json::array();
  for (const auto& a : args) argv.push_back(to_valid_utf8(a));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto text_or_absent = [](const char* name) -> std::optional<std::string> {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  std::vector<log::Field> fields{log::number("pid", static_cast<int64_t>(::getpid())),
                                 log::text("source", agent_info(source).key),
                                 log::number("argc", args.size()),
                                 log::display("argv", to_json_compact(argv))};
  if (!ec) fields.push_back(log::display("cwd", cwd));
  if (auto pane = wezterm_pane_variable()) fields.push_back(log::text("wezterm_pane", *pane));
  const std::pair<const char*, const char*> vars[] = {{"windows_terminal_session", "WT_SESSION"},
                                                      {"claude_session_id", "CLAUDE_SESSION_ID"},
                                                      {"claude_project_dir", "CLAUDE_PROJECT_DIR"},
                                                      {"username", "USERNAME"}};
  for (const auto& [field, var] : vars)
    if (auto v = text_or_absent(var)) fields.push_back(log::text(field, *v));
  fields.push_back(log::boolean("localappdata_set", env_var("LOCALAPPDATA").has_value()));
  if (log::enabled(log::Level::Info, kTarget))
    log::emit(log::Level::Info, kTarget, "hook fired", std::span<const log::Field>(fields));
}

std::vector<log::Field> event_fields(const std::optional<std::string>& event,
                                     const std::optional<std::string>& tool, AgentKind source,
                                     bool with_tool) {
  std::vector<log::Field> fields;
  if (event) fields.push_back(log::text("event", *event));
  if (with_tool && tool) fields.push_back(log::text("tool", *tool));
  fields.push_back(log::text("source", agent_info(source).key));
  return fields;
}

void emit_fields(log::Level level, const char* message, std::vector<log::Field> fields) {
  if (log::enabled(level, kTarget)) log::emit(level, kTarget, message, std::span<const log::Field>(fields));
}

// Agents show a blocking hook's standard error to the model as the reason for the block, so a
// denial says in plain words where it came from (the title sequence goes to the terminal only).
void explain_denial(int decision, std::string_view reason) {
  if (decision != kDecisionDeny) return;
  std::string line(reason);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view kFallbackDenial = "Denied by Mewlark's fallback policy: Mewlark could not decide";

int fall_back(AgentKind source, std::string_view reason) {
  emit_suppress_output(source);
  const int decision = run_fallback_policy(reason);
  explain_denial(decision, kFallbackDenial);
  return decision;
}

// What the run knows when it comes to sending: everything up to the fork between the
// fire-and-forget send and the round trip.
struct PreparedRun {
  AgentKind source = AgentKind::Claude;
  std::optional<Json> payload;
  std::optional<std::string> event, tool;
  bool blocking = false;
  std::string request_id;
  std::string pipe;
  std::string line;
  MirrorStart mirror;

  const Json* raw() const { return payload ? &*payload : nullptr; }
};

// The steps before the fork; an exit code when the run ends early.
std::variant<PreparedRun, int> prepare_run(const std::vector<std::string>& args) {
  PreparedRun run;
  run.source = parse_source_args(std::span(args).subspan(args.empty() ? 0 : 1));
  log_hook_fired(run.source, args);

  std::string stdin_error;
  bool too_large = false;
  auto text = read_stdin_capped(stdin_error, &too_large);
  if (too_large) {
    // A cut payload is no longer JSON: sent anyway it would pass as a fire-and-forget event and
    // let a blocking call through unasked.
    MK_WARN(kTarget, "stdin over the size cap; payload cannot be sent whole",
            log::number("cap_bytes", kMaxStdinBytes));
    return fall_back(run.source, "stdin-too-large");
  }
  if (!text) {
    MK_WARN(kTarget, "stdin read failed", log::display("error", stdin_error));
    return fall_back(run.source, "stdin-read-failed");
  }
  MK_INFO(kTarget, "stdin slurped", log::number("stdin_bytes", text->size()));
  if (text->empty()) {
    MK_WARN(kTarget, "empty stdin \u2014 nothing to forward");
    return fall_back(run.source, "empty-stdin");
  }

  auto nonce = ipc::find_session_nonce();
  if (!nonce) {
    MK_WARN(kTarget, "nonce file missing \u2014 Mewlark not running",
            log::display("expected_path", session_nonce_path()));
    return fall_back(run.source, "no-nonce");
  }
  run.pipe = pipe_name_for(*nonce);
  MK_INFO(kTarget, "resolved pipe name", log::text("pipe", run.pipe));

  run.payload = parse_json(*text);
  if (run.source == AgentKind::Claude && is_cursor_payload(run.raw())) {
    run.source = AgentKind::Cursor;
    MK_INFO(kTarget, "payload identified as Cursor hook despite missing --source cursor");
  }
  run.event = string_member(run.raw(), "hook_event_name");
  run.tool = string_member(run.raw(), "tool_name");
  run.blocking = is_blocking_event(run.source, run.event, run.tool);
  run.request_id = new_request_id();

  if (run.blocking) run.mirror = start_console_mirror(run.raw());

  const Json* mirror_diagnostics = run.mirror.diagnostics ? &*run.mirror.diagnostics : nullptr;
  if (auto enriched = enrich_payload(*text, run.request_id, mirror_diagnostics, run.source)) {
    run.line = std::move(*enriched);
  } else {
    MK_DEBUG(kTarget, "enrich_payload failed; sending raw stdin", log::display("error", enriched.error()));
    run.line = *text;
  }
  return run;
}

// Our runtime folder, where it is a folder of ours alone (not a link, nobody else may write in it);
// else none.
std::string finisher_spool_folder() {
  const std::filesystem::path folder = session_nonce_path().parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return {};
  return folder.string();
}

// A non-blocking event: nothing runs beside the send and nothing is read back, so it connects and
// writes on this thread without building an event loop.
int fire_and_forget(const PreparedRun& run) {
  auto sent = ipc::send_hook_line_blocking(run.pipe, run.line, ipc::kPipeTimeoutText);
  if (!sent) {
    auto fields = event_fields(run.event, run.tool, run.source, false);
    fields.insert(fields.begin(), log::display("error", sent.error().text));
    emit_fields(log::Level::Warn, "fire-and-forget send failed", std::move(fields));
    return fall_back(run.source, "send-only-error");
  }
  emit_fields(log::Level::Info, "fire-and-forget send OK", event_fields(run.event, run.tool, run.source, false));
  emit_suppress_output(run.source);
  return 0;
}

// A blocking event, on the single-threaded runtime: the console mirror's reminders run while
// the connect and the reply are awaited.
asio::awaitable<int> round_trip(PreparedRun run) {
  const AgentKind source = run.source;
  emit_fields(log::Level::Info, "round-trip start (blocking)", event_fields(run.event, run.tool, source, true));
  std::optional<MirrorStopSignal> mirror_stop;
  if (run.mirror.text)
    mirror_stop = start_console_mirror_refresh(co_await asio::this_coro::executor, *run.mirror.text);

  ReplyOutcome outcome;
  auto connected = co_await ipc::connect_hook_pipe(run.pipe, "mewlark pipe connect timeout");
  if (!connected) {
    if (connected.error().timed_out)
      MK_DEBUG(kTarget, "pipe connect timed out");
    else
      MK_DEBUG(kTarget, "pipe connect error", log::display("error", connected.error().text));
    outcome = {kDecisionError, std::nullopt, connected.error().text, false};
  } else {
    std::string framed = run.line + "\n";
    std::error_code ec;
    co_await asio::async_write(*connected, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      outcome = {kDecisionError, std::nullopt, os_error_text(ec.value()), false};
    else
      outcome = interpret_reply(co_await ipc::read_reply_line(*connected, kReplyDeadline, kMaxReplyBytes),
                                run.request_id);
  }

  int decision = outcome.decision;
  std::string_view denial = "Denied in Mewlark";
  if (decision == kDecisionError) {
    MK_WARN(kTarget, "round-trip failed; running fallback policy", log::display("error", outcome.error));
    decision = run_fallback_policy("round-trip-error");
    outcome.hook_output.reset();
    denial = kFallbackDenial;
  }
  if (mirror_stop) stop_console_mirror_refresh(*mirror_stop);
  emit_round_trip_output(source, run.blocking, decision, outcome.user_decided, outcome.hook_output, run.raw());
  // Cursor reads its answer from the reply document and always gets exit code 0.
  if (source == AgentKind::Cursor) co_return 0;
  explain_denial(decision, denial);
  co_return decision;
}

}  // namespace

AgentKind parse_source_args(std::span<const std::string> args) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--source") {
      value = i + 1 < args.size() ? args[i + 1] : std::string();
      break;
    }
    if (arg.starts_with("--source=")) {
      value = arg.substr(9);
      break;
    }
  }
  const std::string lowered = value ? ascii_lower(*value) : std::string();
  return relay::relay_agent(value ? &lowered : nullptr);
}

bool is_blocking_event(AgentKind source, const std::optional<std::string>& event,
                       const std::optional<std::string>& tool) {
  if (!event) return false;
  return relay::is_blocking_event(source, *event, tool ? std::optional<std::string_view>(*tool) : std::nullopt);
}

bool is_cursor_payload(const Json* payload) {
  if (!payload || !payload->is_object()) return false;
  for (const char* key : {"cursor_version", "conversation_id", "workspace_roots", "generation_id"})
    if (payload->contains(key)) return true;
  return false;
}

ReplyOutcome interpret_reply(const ReplyRead& read, std::string_view request_id) {
  switch (read.kind) {
    case ReplyRead::Kind::TimedOut:
      MK_DEBUG(kTarget, "response timed out (10 min default)");
      return {};
    case ReplyRead::Kind::Error:
      MK_DEBUG(kTarget, "response read error", log::display("error", read.data));
      return {kDecisionError, std::nullopt, read.data, false};
    case ReplyRead::Kind::Eof:
      MK_DEBUG(kTarget, "server closed without responding");
      return {};
    case ReplyRead::Kind::Line:
      break;
  }
  const std::string_view trimmed = trim_ws(read.data);
  if (trimmed.empty()) return {};
  auto reply = parse_json(trimmed);
  if (!reply) {
    MK_DEBUG(kTarget, "malformed JSON in response", log::display("error", "invalid JSON"),
             log::text("line", trimmed));
    return {};
  }
  const relay::HookReply answer = relay::read_hook_reply(*reply);
  if (!answer.request_id) {
    MK_DEBUG(kTarget, "response missing request_id; treating as no-decision");
    return {};
  }
  if (*answer.request_id != request_id) {
    MK_DEBUG(kTarget, "request_id mismatch \u2014 possible spoof attempt; ignoring response",
             log::text("expected", request_id), log::text("got", *answer.request_id));
    return {};
  }
  switch (answer.type) {
    case relay::HookReply::Type::HookOutput:
    case relay::HookReply::Type::QuestionResponse:
      return {kDecisionAllow, default_hook_output(answer.hook_output), {}, true};
    case relay::HookReply::Type::Other:
      MK_DEBUG(kTarget, "unknown response type", log::text("response_type", *answer.type_text));
      return {};
    case relay::HookReply::Type::PermissionResponse:
      break;
  }
  if (answer.allow) return {*answer.allow ? kDecisionAllow : kDecisionDeny, std::nullopt, {}, true};
  return {};
}

std::optional<std::string> read_stdin_capped(std::string& error, bool* too_large) {
  // Read in chunks: payloads are usually small, and touching a whole 1 MiB buffer would cost
  // more than the rest of a run.
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < kMaxStdinBytes) {
    ssize_t n = ::read(STDIN_FILENO, chunk, std::min(sizeof chunk, kMaxStdinBytes - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  if (bytes.size() >= kMaxStdinBytes && too_large) {
    // One byte more tells a payload of exactly the cap from one that goes on.
    char extra;
    ssize_t n;
    do n = ::read(STDIN_FILENO, &extra, 1);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      *too_large = true;
      error = "stdin over the size cap";
      return std::nullopt;
    }
  }
  if (!is_valid_utf8(bytes)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return std::string(trim_line_text(bytes));
}

int hook_entry(int argc, char** argv) {
  // An agent that stops reading our output must not kill the relay mid-run: failed writes are
  // reported as errors instead.
  ::signal(SIGPIPE, SIG_IGN);
  // A hook run is short: its display questions share one budget, like its other waits.
  platform::limit_display_to_one_budget();
  // Ends with the run: what it holds is written out then.
  const auto pipeline = setup_logging();
  const std::vector<std::string> args(argv, argv + argc);
  auto prepared = prepare_run(args);
  int code;
  if (auto* early_exit = std::get_if<int>(&prepared))
    code = *early_exit;
  else if (auto& run = std::get<PreparedRun>(prepared); !run.blocking)
    code = fire_and_forget(run);
  else
    code = ipc::run_helper_runtime([&run] { return round_trip(std::move(run)); });
  // A title or mirror text that the agent's terminal could not take yet (stopped, its reader
  // behind) follows from a process of its own: the agent does not wait for it. One such process
  // a terminal: later relays leave theirs in the runtime folder for it.
  platform::hand_over_terminal_writes(std::chrono::minutes(10), finisher_spool_folder());
  return code;
}

}  // namespace mewlark::hooks
