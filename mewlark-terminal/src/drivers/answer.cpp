// The answer driver: resolve once, choose, bring forward where the route types real input, wait
// for the window to settle without holding the thread, type, log.

#include "mewlark/terminal/answer.h"

#include <memory>

#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/place.h"
#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";

// One answer in flight: what the steps after a settle wait still need.
struct AnswerRun {
  QuestionAnswer answer;
  RouteServices services;
  SettleWait wait;
  AnswerCompletion done;
  std::unique_ptr<TerminalRoute> route;
};
using AnswerRunPtr = std::shared_ptr<AnswerRun>;

void finish(const AnswerRunPtr& run, AnswerOutcome outcome) {
  const QuestionAnswer& answer = run->answer;
  if (outcome) {
    MK_INFO(kTarget, "answer_question_in_terminal completed", log::text("session_id", answer.session_id),
            log::number("choice_index", answer.choice_index.value_or(-1)),
            log::boolean("freeform_provided", answer.freeform.has_value()));
  } else {
    MK_WARN(kTarget, "answer_question_in_terminal failed", log::text("session_id", answer.session_id),
            log::display("error", outcome.error()));
  }
  run->done(std::move(outcome));
}

// The pause after the focus, so that the terminal has come forward before anything is sent; the
// thread is not held when the application gave a wait.
void after_settle(const AnswerRunPtr& run, std::function<void()> next) {
  const int64_t ms = run->services.timings.answer.settle_ms;
  if (run->wait) {
    run->wait(ms, std::move(next));
  } else {
    pause_ms(ms);
    next();
  }
}

void run_answer(const AnswerRunPtr& run) {
  const QuestionAnswer& answer = run->answer;
  const RouteServices& services = run->services;
  const std::vector<StoredSession> sessions = services.sessions ? services.sessions() : std::vector<StoredSession>{};
  auto place = place_for_action(answer.session_id, sessions);
  if (!place) return finish(run, std::unexpected(place.error()));
  run->route = choose_route(*place, services);
  TerminalRoute& route = *run->route;

  if (answer.freeform) {
    if (auto focused = route.focus(); !focused) return finish(run, std::unexpected(focused.error()));
    return after_settle(run, [run] {
      MK_WARN(kTarget, "terminal freeform injection disabled; waiting for PermissionRequest hook transport",
              log::text("session_id", run->answer.session_id),
              log::number("option_count", run->answer.option_count.value_or(0)));
      finish(run, std::unexpected("freeform answers require the AskUserQuestion PermissionRequest hook transport"));
    });
  }
  const uint32_t index = answer.choice_index && *answer.choice_index > 0 ? static_cast<uint32_t>(*answer.choice_index) : 0;
  if (index > kMaxShortcutIndex) {
    // The terminal still comes forward, so the user can answer there.
    (void)route.focus();
    return finish(run, std::unexpected("question choice input failed: " + shortcut_out_of_range(index)));
  }
  const std::string digit = std::to_string(index + 1);
  const auto type = [run, index, digit] {
    auto sent = run->route->type(digit);
    if (!sent) return finish(run, std::unexpected("question choice input failed: " + sent.error()));
    MK_INFO(kTarget, "question choice sent to the session's terminal", log::text("session_id", run->answer.session_id),
            log::text("route", run->route->name()), log::number("pid", sent->pid), log::number("index", index));
    finish(run, {});
  };
  if (!route.types_into_active_window()) return type();
  // Real input goes to the active window: the session's window comes forward first.
  if (auto focused = route.focus(); !focused) return finish(run, std::unexpected(focused.error()));
  after_settle(run, type);
}

}  // namespace

void answer_question_in_terminal(const QuestionAnswer& answer, const RouteServices& services, SettleWait wait,
                                 AnswerCompletion done) {
  if (!done) done = [](AnswerOutcome) {};
  std::optional<std::string> trimmed;
  if (answer.freeform) trimmed = std::string(trim_ws(*answer.freeform));
  if (!answer.freeform && !answer.choice_index) return done(std::unexpected("empty question answer"));
  if (trimmed && trimmed->empty()) return done(std::unexpected("empty freeform question answer"));
  MK_INFO(kTarget, "answer_question_in_terminal requested", log::text("session_id", answer.session_id),
          log::number("choice_index", answer.choice_index.value_or(-1)),
          log::number("option_count", answer.option_count.value_or(0)),
          log::boolean("freeform_provided", answer.freeform.has_value()),
          log::number("freeform_chars", trimmed ? char_count(*trimmed) : 0));
  run_answer(std::make_shared<AnswerRun>(AnswerRun{answer, services, std::move(wait), std::move(done), nullptr}));
}

}  // namespace mewlark::terminal
