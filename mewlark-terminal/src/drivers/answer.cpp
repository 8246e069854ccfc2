#include "mewlark/terminal/answer.h"

#include <memory>
#include <mutex>
#include <thread>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr const char* kAppTarget = "mewlark_app_lib";
constexpr uint16_t kVkControl = 0x11;
constexpr uint32_t kLeftCtrlPressed = 8;
constexpr uint32_t kRecordCount = 4;
constexpr uint32_t kMaxShortcutIndex = 8;

// Attaching to another console is process-wide: one attachment at a time.
std::mutex& console_attach_mutex() {
  static std::mutex mutex;
  return mutex;
}

void pause_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string out_of_range(uint32_t index) { return "native question shortcut index out of range: " + std::to_string(index); }

// One answer in flight: what the steps after a settle wait still need.
struct AnswerRun {
  QuestionAnswer answer;
  AnswerServices services;
  AnswerCompletion done;
  std::unique_ptr<TerminalRoute> route;
};
using AnswerRunPtr = std::shared_ptr<AnswerRun>;

void finish(const AnswerRunPtr& run, AnswerOutcome outcome) {
  const QuestionAnswer& answer = run->answer;
  if (outcome) {
    MK_INFO(kAppTarget, "answer_question_in_terminal completed", log::text("session_id", answer.session_id),
            log::number("choice_index", answer.choice_index.value_or(-1)),
            log::boolean("freeform_provided", answer.freeform.has_value()));
  } else {
    MK_WARN(kAppTarget, "answer_question_in_terminal failed", log::text("session_id", answer.session_id),
            log::display("error", outcome.error()));
  }
  run->done(std::move(outcome));
}

// The pause after the focus, so that the terminal has come forward before anything is sent; the
// thread is not held when the application gave a wait.
void after_settle(const AnswerRunPtr& run, std::function<void()> next) {
  const int64_t ms = answer_timings().settle_ms;
  if (run->services.wait) {
    run->services.wait(ms, std::move(next));
  } else {
    pause_ms(ms);
    next();
  }
}

void run_answer(const AnswerRunPtr& run) {
  const QuestionAnswer& answer = run->answer;
  auto place = session_place_for(answer.session_id, run->services.routes);
  if (!place) return finish(run, std::unexpected(place.error()));
  run->route = choose_route(*place, run->services.routes);
  TerminalRoute& route = *run->route;

  if (answer.freeform) {
    if (auto focused = route.focus(); !focused) return finish(run, std::unexpected(focused.error()));
    return after_settle(run, [run] {
      MK_WARN(kAppTarget, "terminal freeform injection disabled; waiting for PermissionRequest hook transport",
              log::text("session_id", run->answer.session_id),
              log::number("option_count", run->answer.option_count.value_or(0)));
      finish(run, std::unexpected("freeform answers require the AskUserQuestion PermissionRequest hook transport"));
    });
  }
  const uint32_t index = answer.choice_index && *answer.choice_index > 0 ? static_cast<uint32_t>(*answer.choice_index) : 0;
  if (index > kMaxShortcutIndex) {
    // The terminal still comes forward, so the user can answer there.
    (void)route.focus();
    return finish(run, std::unexpected("question choice input failed: " + out_of_range(index)));
  }
  const std::string digit = std::to_string(index + 1);
  const auto type = [run, index, digit] {
    auto sent = run->route->type(digit);
    if (!sent) return finish(run, std::unexpected("question choice input failed: " + sent.error()));
    MK_INFO(kAppTarget, "question choice sent to the session's terminal", log::text("session_id", run->answer.session_id),
            log::text("route", run->route->name()), log::number("pid", sent->pid), log::number("index", index));
    finish(run, {});
  };
  if (!route.types_into_active_window()) return type();
  // Real input goes to the active window: the session's window comes forward first.
  if (auto focused = route.focus(); !focused) return finish(run, std::unexpected(focused.error()));
  after_settle(run, type);
}

}  // namespace

AnswerTimings& answer_timings() {
  static AnswerTimings timings;
  return timings;
}

std::vector<platform::ConsoleKeyRecord> question_shortcut_records(uint32_t index) {
  const auto digit = static_cast<uint16_t>(0x31 + index);
  return {{kVkControl, true, kLeftCtrlPressed},
          {digit, true, kLeftCtrlPressed},
          {digit, false, kLeftCtrlPressed},
          {kVkControl, false, 0}};
}

std::expected<Pid, std::string> write_choice_to_console(std::span<const Pid> chain, uint32_t index) {
  if (index > kMaxShortcutIndex) return std::unexpected(out_of_range(index));
  const auto records = question_shortcut_records(index);
  std::vector<std::string> notes;
  std::lock_guard lock(console_attach_mutex());
  for (Pid pid : chain) {
    if (pid == 0) continue;
    using Outcome = platform::ConsoleInputAttempt::Outcome;
    auto attempt = platform::console_input().write_key_records(pid, records);
    const std::string p = std::to_string(pid);
    switch (attempt.outcome) {
      case Outcome::AttachFailed:
        notes.push_back("AttachConsole(" + p + "): " + attempt.error);
        continue;
      case Outcome::OpenFailed:
        notes.push_back("CreateFileW(CONIN$) after AttachConsole(" + p + "): " + attempt.error +
                        "; GetStdHandle(STD_INPUT_HANDLE) returned invalid");
        continue;
      case Outcome::Written:
        if (attempt.written == kRecordCount) {
          MK_INFO(kTarget, "wrote console input records to session", log::number("pid", pid),
                  log::number("records", kRecordCount));
          return pid;
        }
        notes.push_back("WriteConsoleInputW(" + p + ") wrote " + std::to_string(attempt.written) + "/4: " +
                        attempt.error);
        continue;
    }
  }
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
  return std::unexpected("console input injection failed for pid chain: " + joined);
}

void answer_question_in_terminal(const QuestionAnswer& answer, AnswerServices services, AnswerCompletion done) {
  if (!done) done = [](AnswerOutcome) {};
  std::optional<std::string> trimmed;
  if (answer.freeform) trimmed = std::string(trim_ws(*answer.freeform));
  if (!answer.freeform && !answer.choice_index) return done(std::unexpected("empty question answer"));
  if (trimmed && trimmed->empty()) return done(std::unexpected("empty freeform question answer"));
  MK_INFO(kAppTarget, "answer_question_in_terminal requested", log::text("session_id", answer.session_id),
          log::number("choice_index", answer.choice_index.value_or(-1)),
          log::number("option_count", answer.option_count.value_or(0)),
          log::boolean("freeform_provided", answer.freeform.has_value()),
          log::number("freeform_chars", trimmed ? char_count(*trimmed) : 0));
  run_answer(std::make_shared<AnswerRun>(AnswerRun{answer, std::move(services), std::move(done), nullptr}));
}

}  // namespace mewlark::terminal
