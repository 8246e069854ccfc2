#pragma once
// Answering an agent's multiple-choice question in its own terminal: option n is typed into the
// session's tab or pane by the route that reaches it (routes.h): tmux's send-keys, kitty's
// send-text, Konsole's sendText, each into that tab alone with no window involved; otherwise the
// window route: the shortcut Ctrl+n written into the console input of a process of the session
// (where the platform has console input), else real input after the session's window was brought
// to the front; there the key is the desktop's menu choice key (the bare digit n in a terminal
// emulator, which turns Ctrl+n into a control byte). Free text is never typed.
//
// Whatever the route, the key goes only while the session's agent is in front of its terminal:
// the terminal's foreground process group, read just before the key, holds the agent, not
// stopped (place/front.h). An agent in the background or suspended gets nothing, and neither does
// the program in front in its place; the answer fails with the reason and the question stays.
//
// Nothing inside a terminal window is clicked: a click can move the focus to another pane. A
// synthesised key goes only to the session's own window, and only once the keyboard focus is
// proven, just before the key, to be in the session's own pane (the window evidence, `key_refusal`);
// otherwise nothing is sent, the answer fails with the reason and the question stays. A native
// Wayland window never receives keys: there the answer fails (after the window was brought
// forward where the compositor allows it).
//
// The driver finds the session's place once, takes the one route that reaches it, and types the
// option's number through it; the route decides how.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

struct QuestionAnswer {
  std::string session_id;
  std::optional<int32_t> choice_index;
  std::optional<uint64_t> option_count;
  std::optional<std::string> freeform;
};

// Runs `resume` once `ms` have passed without holding the calling thread (the application arms a
// timer on its runtime). Absent: the calling thread sleeps, then resumes.
using SettleWait = std::function<void(int64_t ms, std::function<void()> resume)>;

// Succeeds with nothing, or fails with the text for the page.
using AnswerOutcome = std::expected<void, std::string>;
using AnswerCompletion = std::function<void(AnswerOutcome)>;

// The command body (after its guard). `done` gets the outcome exactly once: at once for an
// answer that needs no settle wait, else on the thread the settle wait resumes on.
void answer_question_in_terminal(const QuestionAnswer& answer, const RouteServices& services, SettleWait wait,
                                 AnswerCompletion done);

}  // namespace mewlark::terminal
