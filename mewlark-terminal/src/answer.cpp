/*
 * Delivers one answer to a session's terminal, trying routes in a fixed order: the tmux pane, the
 * kitty window, console input along the pid chain, and last a click and a key in the window the
 * focus dispatch brought forward. answer_question_in_terminal turns away empty answers and packs
 * the rest into a shared AnswerRun, which run_answer and the steps after the settle pause pass
 * along. A tmux error ends the answer, while an unreachable kitty or a failed console write moves
 * on to the next route. Freeform text only triggers the focus and then ends in an error. Once a
 * run exists, its paths end in finish, which logs the result and calls the completion.
 */
#include "mewlark/terminal/answer.h"

#include <memory>
#include <mutex>
#include <thread>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/kitty.h"
#include "mewlark/terminal/tmux.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr const char* kAppTarget = "mewlark_app_lib";
constexpr uint16_t kVkControl = 0x11;
constexpr uint32_t kLeftCtrlPressed = 8;
// Must equal the number of records question_shortcut_records returns: a console write counts as
// done only when it reports exactly this many.
constexpr uint32_t kRecordCount = 4;
// Indexes count from 0 and the key is index + 1, so 8 is the last one a single digit key ("9") can
// express.
constexpr uint32_t kMaxShortcutIndex = 8;

// Attaching to another console is process-wide: one attachment at a time.
std::mutex& console_attach_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A zero or negative wait returns at once.
void pause_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string out_of_range(uint32_t index) { return "native question shortcut index out of range: " + std::to_string(index); }

// The foreground path after the focus: click into the pane, then the option's key, only into the
// window the dispatch brought forward as the session's, while it is the active window and shows
// the session's tab.
std::expected<void, std::string> send_choice_to_foreground(uint32_t index, const FocusedTerminal& focused) {
  if (index > kMaxShortcutIndex) return std::unexpected(out_of_range(index));
  auto& ws = platform::windows();
  // The later steps compare against this one reading, so a window that comes forward between two
  // steps stops the sequence.
  auto foreground = ws.foreground_window();
  // A native Wayland window: X input never reaches it.
  if (!focused.window)
    return std::unexpected(focused.not_shown.empty() ? "the session's terminal window is not known; nothing sent"
                                                     : focused.not_shown);
  if (!foreground) return std::unexpected("no foreground window before terminal pane focus");
  if (*foreground != *focused.window) return std::unexpected("foreground window is not the session's terminal; nothing sent");
  if (!focused.shows_session) return std::unexpected(focused.not_shown);
  auto rect = ws.window_rect(*foreground);
  if (!rect) return std::unexpected("GetWindowRect(foreground) failed: window geometry unavailable");
  const auto point = question_click_point(*rect);
  // Read before the move so the pointer can go back after the click; when the position can't be
  // read, the pointer stays at the click point.
  const auto saved = ws.pointer_position();
  if (!ws.move_pointer(point))
    return std::unexpected("SetCursorPos(" + std::to_string(point.x) + ", " + std::to_string(point.y) +
                           ") failed: pointer could not be moved");
  pause_ms(answer_timings().before_click_ms);
  // The click goes only to the window confirmed active a moment ago.
  if (ws.foreground_window() != foreground) return std::unexpected("foreground window changed before the click; nothing sent");
  ws.click();
  pause_ms(answer_timings().after_click_ms);
  if (saved) ws.move_pointer(*saved);
  MK_INFO(kTarget, "focused foreground terminal pane for input", log::number("hwnd", *foreground),
          log::number("click_x", point.x), log::number("click_y", point.y));
  // Checked again because the click and the pause after it leave time for another window to come
  // forward, and the key goes to whichever window is active.
  if (ws.foreground_window() != foreground)
    return std::unexpected("foreground window changed before the shortcut; nothing sent");
  // The key the desktop passes on to the agent's menu as option index + 1.
  const platform::KeyChord chord = ws.menu_choice_key(index);
  if (!ws.send_key(chord)) return std::unexpected("SendInput ctrl shortcut failed: key input refused");
  // For the log only: index 2 gives "Ctrl+3" when the chord holds Ctrl, else "3".
  const std::string shortcut = (chord.ctrl ? "Ctrl+" : "") + std::to_string(index + 1);
  MK_INFO(kTarget, "sent native question shortcut to foreground", log::number("choice_index", index),
          log::text("shortcut", shortcut));
  MK_INFO(kTarget, "sent native choice shortcut to foreground", log::number("choice_index", index));
  return {};
}

// One answer in flight: what the steps after a settle wait still need.
struct AnswerRun {
  // The run's own copy, so a step that runs after answer_question_in_terminal has returned can
  // still read it.
  QuestionAnswer answer;
  AnswerServices services;
  AnswerCompletion done;
};
using AnswerRunPtr = std::shared_ptr<AnswerRun>;

// Logs first and hands the outcome over last, since the completion receives it by move. An absent
// choice is logged as -1. The completion runs on whichever thread reached this point.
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

// The pause after the focus dispatch, so that the terminal has come forward before anything is
// sent; the thread is not held when the application gave a wait.
void after_settle(const AnswerRunPtr& run, std::function<void()> next) {
  // With a wait service, the next step runs whenever that service calls it, possibly after
  // run_answer has returned; without one, this thread sleeps and runs it before returning. Steps
  // passed here must therefore own what they use.
  const int64_t ms = answer_timings().settle_ms;
  if (run->services.wait) {
    run->services.wait(ms, std::move(next));
  } else {
    pause_ms(ms);
    next();
  }
}

FocusResult focus_session(const AnswerRunPtr& run) {
  // Calling an empty std::function would throw, so a missing service becomes an ordinary failure.
  if (!run->services.focus_session_terminal) return std::unexpected("focus dispatch unavailable");
  return run->services.focus_session_terminal(run->answer.session_id);
}

void run_answer(const AnswerRunPtr& run) {
  const QuestionAnswer& answer = run->answer;
  // A missing lookup or an unknown session gives a default identity instead of an error; the focus
  // dispatch can still be tried, as it needs only the session id.
  const TerminalIdentity identity =
      (run->services.identity_of ? run->services.identity_of(answer.session_id) : std::nullopt).value_or(TerminalIdentity{});
  const std::vector<Pid>& chain = identity.pid_chain;

  if (answer.freeform) {
    // A failed focus reports its own error, so the hook transport text appears only after a
    // successful focus and the settle pause.
    if (auto focused = focus_session(run); !focused) return finish(run, std::unexpected(focused.error()));
    return after_settle(run, [run] {
      MK_WARN(kAppTarget, "terminal freeform injection disabled; waiting for PermissionRequest hook transport",
              log::text("session_id", run->answer.session_id),
              log::number("option_count", run->answer.option_count.value_or(0)));
      finish(run, std::unexpected("freeform answers require the AskUserQuestion PermissionRequest hook transport"));
    });
  }
  // Zero and negative choices both become index 0, the first option; a choice of 2 stays 2 and is
  // sent as "3".
  const uint32_t index = answer.choice_index && *answer.choice_index > 0 ? static_cast<uint32_t>(*answer.choice_index) : 0;

  // A pane inside tmux takes the key from tmux itself: no window has to come forward, and no
  // other pane the terminal shows can receive it.
  if (identity.tmux_pane) {
    if (index > kMaxShortcutIndex) return finish(run, std::unexpected(out_of_range(index)));
    // Sends the bare digit, without the Ctrl that the console records carry: index 0 sends "1".
    auto sent = send_tmux_text(identity, std::to_string(index + 1));
    if (!sent) return finish(run, std::unexpected("question choice input failed: " + sent.error()));
    MK_INFO(kAppTarget, "question choice sent to the tmux pane", log::text("session_id", answer.session_id),
            log::text("pane", *identity.tmux_pane), log::number("index", index));
    return finish(run, {});
  }

  // So does a kitty window, through kitty's remote control, unless kitty cannot be asked.
  if (auto kitty = kitty_target_of(identity)) {
    if (index > kMaxShortcutIndex) return finish(run, std::unexpected(out_of_range(index)));
    auto sent = send_kitty_text(*kitty, std::to_string(index + 1));
    if (sent) {
      MK_INFO(kAppTarget, "question choice sent to the kitty window", log::text("session_id", answer.session_id),
              log::text("kitty_window", kitty->window_id), log::number("index", index));
      return finish(run, {});
    }
    // Only an unreachable kitty lets the answer go on to the routes below; any other error is
    // final.
    if (!sent.error().unreachable) return finish(run, std::unexpected("question choice input failed: " + sent.error().text));
    MK_WARN(kAppTarget, "kitty's remote control did not answer; answering through the window",
            log::text("session_id", answer.session_id), log::display("error", sent.error().text));
  }

  if (!chain.empty()) {
    auto written = write_choice_to_console(chain, index);
    if (written) {
      MK_INFO(kAppTarget, "question choice sent via console input", log::text("session_id", answer.session_id),
              log::number("pid", *written), log::number("index", index));
      return finish(run, {});
    }
    MK_WARN(kAppTarget, "console input choice failed; falling back to foreground input",
            log::text("session_id", answer.session_id), log::display("error", written.error()));
  }

  auto focused = focus_session(run);
  if (!focused) return finish(run, std::unexpected(focused.error()));
  // Captures copies and the shared run, never the local identity or chain, which are gone if the
  // wait service runs this later. The window checks are made inside the step, after the pause, so
  // they judge the desktop as it is just before the click.
  after_settle(run, [run, index, focused = *focused] {
    const std::string& session_id = run->answer.session_id;
    if (auto sent = send_choice_to_foreground(index, focused); !sent) {
      MK_WARN(kAppTarget, "foreground question choice input failed", log::text("session_id", session_id),
              log::display("error", sent.error()));
      return finish(run, std::unexpected("question choice input failed: " + sent.error()));
    }
    MK_INFO(kAppTarget, "question choice sent via foreground input", log::text("session_id", session_id),
            log::number("index", index));
    finish(run, {});
  });
}

}  // namespace

// One process-wide set of values, returned by reference. Steps read it as they run, so a change
// also affects an answer already under way.
AnswerTimings& answer_timings() {
  static AnswerTimings timings;
  return timings;
}

// Builds Ctrl down, digit down, digit up, Ctrl up; the last record has no Ctrl state because the
// key is released by then. 0x31 is the "1" key, so index 0 gives 0x31 and index 8 gives 0x39, the
// "9" key. The range is not checked here: callers must keep the index at 8 or below.
std::vector<platform::ConsoleKeyRecord> question_shortcut_records(uint32_t index) {
  const auto digit = static_cast<uint16_t>(0x31 + index);
  return {{kVkControl, true, kLeftCtrlPressed},
          {digit, true, kLeftCtrlPressed},
          {digit, false, kLeftCtrlPressed},
          {kVkControl, false, 0}};
}

// Picks a point a quarter of the way in from the left and top, but at least 48 and 84 pixels in;
// the limits 192 and 336 are four times those, so the two cases meet without a jump. An 800 by 600
// window at (100, 50) gives (300, 200); a 160 by 300 window at (0, 0) gives (48, 84).
platform::ScreenPoint question_click_point(const platform::WindowRect& rect) {
  return {rect.width < 192 ? rect.x + 48 : rect.x + rect.width / 4,
          rect.height < 336 ? rect.y + 84 : rect.y + rect.height / 4};
}

// Walks the chain in order and returns the first pid whose console took all the records. Failed
// attempts leave a note each, and the notes become the error text when no pid succeeds.
std::expected<Pid, std::string> write_choice_to_console(std::span<const Pid> chain, uint32_t index) {
  if (index > kMaxShortcutIndex) return std::unexpected(out_of_range(index));
  const auto records = question_shortcut_records(index);
  std::vector<std::string> notes;
  // Held for the whole walk, so two answers never interleave their attachments.
  std::lock_guard lock(console_attach_mutex());
  for (Pid pid : chain) {
    if (pid == 0) continue;
    using Outcome = platform::ConsoleInputAttempt::Outcome;
    auto attempt = platform::console_input().write_key_records(pid, records);
    const std::string p = std::to_string(pid);
    switch (attempt.outcome) {
      case Outcome::AttachFailed:
        notes.push_back("AttachConsole(" + p + "): " + attempt.error);
        // Inside the switch, continue applies to the for loop and moves on to the next pid.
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
        // A short write counts as a failure and is noted with its count, for example "2/4".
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
  // Lets the later steps call the completion without testing it.
  if (!done) done = [](AnswerOutcome) {};
  std::optional<std::string> trimmed;
  // The trimmed text serves only the blank check and the logged length; the run keeps the answer
  // as given. When both freeform and a choice are present, freeform decides the path.
  if (answer.freeform) trimmed = std::string(trim_ws(*answer.freeform));
  if (!answer.freeform && !answer.choice_index) return done(std::unexpected("empty question answer"));
  if (trimmed && trimmed->empty()) return done(std::unexpected("empty freeform question answer"));
  MK_INFO(kAppTarget, "answer_question_in_terminal requested", log::text("session_id", answer.session_id),
          log::number("choice_index", answer.choice_index.value_or(-1)),
          log::number("option_count", answer.option_count.value_or(0)),
          log::boolean("freeform_provided", answer.freeform.has_value()),
          log::number("freeform_chars", trimmed ? char_count(*trimmed) : 0));
  run_answer(std::make_shared<AnswerRun>(AnswerRun{answer, std::move(services), std::move(done)}));
}

}  // namespace mewlark::terminal
