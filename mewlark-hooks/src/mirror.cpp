/*
 * Shows a tool call that waits for the user as plain text on the terminal, then repeats a short
 * reminder there until it is stopped or its write limit is reached. start_console_mirror builds
 * the text from the JSON payload, writes it once and returns the write's diagnostics along with
 * it. start_console_mirror_refresh reads the tool and target, or the question, back out of that
 * text and spawns a coroutine that writes the reminder on a timer. The coroutine and the returned
 * stop signal share one state object without a lock, so both have to run on the same thread.
 */
#include "mewlark/hooks/mirror.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <set>

#include "mewlark/base/env.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/consoles.h"

namespace mewlark::hooks {
namespace {

using Json = nlohmann::json;
constexpr const char* kTarget = "mewlark_hook";
constexpr size_t kPreviewLines = 24;

// The value of the first key of the list that the object has at all.
const Json* first_present(const Json& object, std::initializer_list<const char*> keys) {
  // A key that is present wins even when its value is null or of the wrong type: {"label": null,
  // "value": "Yes"} searched for label, then value, gives the null. The pointer leads into the
  // object and lasts only as long as it does.
  for (const char* key : keys)
    if (auto it = object.find(key); it != object.end()) return &*it;
  return nullptr;
}

std::optional<std::string> trimmed_nonempty(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view t = trim_ws(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

std::optional<std::string> question_text(const Json& payload) {
  // The const operator[] cannot insert a missing key, and reading one is undefined, so the caller
  // checks that tool_input exists before it comes here.
  const Json& input = payload["tool_input"];
  std::vector<MirrorQuestion> questions;
  if (input.is_object())
    if (auto q = input.find("questions"); q != input.end() && q->is_array())
      for (const auto& entry : *q)
        if (auto parsed = parse_question_entry(entry)) questions.push_back(std::move(*parsed));
  // When a questions array is missing or yields nothing usable, the input itself is tried as the
  // one question, as in {"question": "..."}.
  if (questions.empty())
    if (auto single = parse_question_entry(input)) questions.push_back(std::move(*single));
  if (questions.empty()) return std::nullopt;

  std::vector<std::string> lines{"", "[Mewlark] Claude asks:", ""};
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    // A lone question stays unnumbered, and build_mirror_reminder depends on that: it passes over
    // lines that start with a digit, so it can quote a lone question but not "1. ..." or "2. ...".
    lines.push_back(questions.size() == 1 ? q.text : fmt::format("{}. {}", i + 1, q.text));
    for (size_t j = 0; j < q.options.size(); ++j) {
      const auto& o = q.options[j];
      lines.push_back(o.description ? fmt::format("  {}. {} - {}", j + 1, o.label, *o.description)
                                    : fmt::format("  {}. {}", j + 1, o.label));
    }
    if (q.allow_freeform) lines.push_back("  Other: type a custom answer in Mewlark");
    lines.push_back("");
  }
  lines.push_back("Answer in Mewlark to continue.");
  lines.push_back("");
  return join_crlf(lines);
}

std::optional<std::string> permission_preview(const std::string& tool, const Json& input) {
  if (tool == "Bash") {
    if (auto* cmd = string_member(input, "command")) return "$ " + *cmd;
    return std::nullopt;
  }
  if (tool == "Edit") {
    auto* old_s = string_member(input, "old_string");
    auto* new_s = string_member(input, "new_string");
    if (!old_s || !new_s) return std::nullopt;
    // Only the first line of each string gets its sign: old "a\nb" and new "c" give the three
    // lines "-a", "b" and "+c".
    return "-" + *old_s + "\n+" + *new_s;
  }
  if (tool == "MultiEdit") {
    if (!input.is_object()) return std::nullopt;
    auto edits = input.find("edits");
    if (edits == input.end() || !edits->is_array() || edits->empty()) return std::nullopt;
    std::vector<std::string> out;
    size_t n = 0;
    for (const auto& e : *edits) {
      out.push_back(fmt::format("@@ edit {}", ++n));
      if (auto* o = string_member(e, "old_string")) out.push_back("-" + *o);
      if (auto* nw = string_member(e, "new_string")) out.push_back("+" + *nw);
    }
    return fmt::format("{}", fmt::join(out, "\n"));
  }
  if (tool == "Write") {
    auto* content = string_member(input, "content");
    if (!content) return std::nullopt;
    std::string text;
    bool first = true;
    for (auto line : lines_of(*content, LineEnds::CrLf)) {
      if (!first) text += "\n";
      first = false;
      text += "+";
      text += line;
    }
    return text;
  }
  if (tool == "NotebookEdit") {
    if (!input.is_object()) return std::nullopt;
    const Json* src = first_present(input, {"new_source", "source"});
    if (src && src->is_string()) return src->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> permission_text(const Json& payload, const std::string& tool) {
  static const std::set<std::string, std::less<>> blocking = {"Bash", "Edit", "Write", "MultiEdit",
                                                               "NotebookEdit"};
  if (!blocking.contains(tool)) return std::nullopt;
  // A missing tool_input becomes JSON null, which counts below as an input without members; the
  // text is still built, with a target such as "Bash call" and no preview.
  const Json input = payload.contains("tool_input") ? payload["tool_input"] : Json(nullptr);

  std::string target;
  if (tool == "Bash") {
    if (auto* cmd = string_member(input, "command")) target = std::string(first_chars(*cmd, 200));
  } else if (input.is_object()) {
    const Json* path = first_present(input, {"file_path", "notebook_path"});
    if (path && path->is_string()) target = path->get<std::string>();
  }
  if (trim_ws(target).empty()) target = tool + " call";

  const char* risk = tool == "Bash" ? "HIGH" : tool == "Write" ? "MEDIUM" : "LOW";
  // build_mirror_reminder reads this text back: it looks for "Claude needs permission:" and takes
  // the first "Tool:" and "Target:" lines that have a value. A change of wording has to be made in
  // both places, and these lines must stay ahead of the preview, whose own lines may start with
  // the same labels.
  std::vector<std::string> lines{"", "[Mewlark] Claude needs permission:", "",
                                 fmt::format("Risk: {}", risk), "Tool: " + tool,
                                 "Target: " + target};
  if (auto cwd = trimmed_nonempty(first_present(payload, {"cwd"}))) lines.push_back("CWD: " + *cwd);
  if (auto preview = permission_preview(tool, input)) {
    lines.push_back("");
    lines.push_back("Preview:");
    size_t shown = 0;
    for (auto line : lines_of(*preview, LineEnds::CrLf)) {
      // The count is compared before it is raised: the first 24 lines compare 0 to 23 and are
      // shown, and the 25th meets 24 and becomes the note. A preview of exactly 24 lines gets no
      // note.
      if (shown++ == kPreviewLines) {
        lines.push_back(fmt::format("... preview truncated after {} lines", kPreviewLines));
        break;
      }
      lines.push_back(truncate_with_ellipsis(line, 180));
    }
  }
  lines.push_back("");
  lines.push_back(fmt::format("Use Mewlark buttons to continue: Deny / Allow / Always allow {}.", tool));
  lines.push_back("");
  return join_crlf(lines);
}

}  // namespace

bool console_mirror_enabled() {
  auto value = env_var("MEWLARK_CONSOLE_MIRROR");
  if (!value || !is_valid_utf8(*value)) value = env_var("TINDREL_CONSOLE_MIRROR");
  if (!value || !is_valid_utf8(*value)) value = "1";
  const std::string v = ascii_lower(*value);
  // Just these four words, in any letter case, turn the mirror off; another value, such as
  // "disabled", leaves it on, as does having neither variable set.
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::optional<MirrorOption> parse_question_option(const Json& value) {
  if (value.is_string()) {
    std::string_view t = trim_ws(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return MirrorOption{std::string(t), std::nullopt};
  }
  if (!value.is_object()) return std::nullopt;
  auto label = trimmed_nonempty(first_present(value, {"label", "value", "text"}));
  if (!label) return std::nullopt;
  return MirrorOption{*label, trimmed_nonempty(first_present(value, {"description", "detail"}))};
}

std::optional<MirrorQuestion> parse_question_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = trimmed_nonempty(first_present(value, {"question", "prompt", "message"}));
  if (!text) return std::nullopt;
  MirrorQuestion q{*text, {}, true};
  // Entries that cannot be parsed are dropped, so the numbers shown count the options kept: ["",
  // "Yes"] shows "Yes" as 1.
  if (auto opts = value.find("options"); opts != value.end() && opts->is_array())
    for (const auto& o : *opts)
      if (auto parsed = parse_question_option(o)) q.options.push_back(std::move(*parsed));
  // Only the boolean false rules out a custom answer; the string "false" or a null counts as true,
  // the same as no flag at all.
  if (const Json* f = first_present(value, {"allow_freeform", "allowFreeform", "freeform"}))
    q.allow_freeform = f->is_boolean() ? f->get<bool>() : true;
  return q;
}

std::optional<std::string> build_console_mirror_text(const Json* payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  auto* event = string_member(*payload, "hook_event_name");
  auto* tool = string_member(*payload, "tool_name");
  if (!event || *event != "PreToolUse" || !tool) return std::nullopt;
  std::optional<std::string> text;
  if (*tool == "AskUserQuestion") {
    if (!payload->contains("tool_input")) return std::nullopt;
    text = question_text(*payload);
  } else {
    text = permission_text(*payload, *tool);
  }
  // The filter runs on the finished text, so payload strings and fixed wording pass through it
  // together; anything appended after this point would miss it. The reminder is built from the
  // filtered text as well.
  if (text) text = terminal_safe_text(*text, true);
  return text;
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  return truncate_chars(text, n, "\u2026");
}

// A matching line with nothing after the colon is passed over and the search goes on: "Tool:"
// followed later by "Tool: Bash" gives "Bash". The label has to match in letter case.
std::optional<std::string> value_after_label(std::string_view text, std::string_view label) {
  const std::string prefix = std::string(label) + ":";
  for (auto line : lines_of(text, LineEnds::CrLf)) {
    std::string_view t = trim_ws(line);
    if (!t.starts_with(prefix)) continue;
    std::string_view rest = trim_ws(t.substr(prefix.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

namespace {

struct MirrorWrites {
  std::string_view path;  // "std CONOUT$" for the output device alone, "win32 CONOUT$" with the text write
  bool file_ok = false;
  size_t file_written = 0, bytes = 0;
  bool console_ok = false;
  size_t console_written = 0, console_expected = 0;
  size_t chars = 0;
};

Json mirror_diag(const MirrorWrites& w) {
  return Json{{"opened", true},
              {"path", w.path},
              {"write_file_ok", w.file_ok},
              {"write_file_written", w.file_written},
              {"write_file_expected", w.bytes},
              {"write_console_ok", w.console_ok},
              {"write_console_written", w.console_written},
              {"write_console_expected", w.console_expected},
              {"text_chars", w.chars},
              {"text_bytes", w.bytes}};
}

Json console_unavailable(size_t chars, size_t bytes) {
  MK_DEBUG(kTarget, "CONOUT$ unavailable; skipped AskUserQuestion console mirror");
  return Json{{"opened", false}, {"text_chars", chars}, {"text_bytes", bytes}};
}

void log_incomplete(const MirrorWrites& w) {
  MK_DEBUG(kTarget, "AskUserQuestion console mirror incomplete", log::number("file_written", w.file_written),
           log::number("file_expected", w.bytes), log::number("console_written", w.console_written),
           log::number("console_expected", w.console_expected));
}

}  // namespace

Json write_console_mirror(std::string_view text) {
  auto& console = platform::consoles();
  MirrorWrites w{.path = "std CONOUT$", .bytes = text.size(), .chars = char_count(text)};
  const platform::ConsoleWrite first = console.write_output(text);
  // A failed write counts as 0 written, while a short one keeps its count for the diagnostics;
  // either leaves file_ok false and leads on to the second way of writing.
  w.file_written = first.ok ? first.written : 0;
  w.file_ok = first.ok && first.written == w.bytes;
  if (w.file_ok) return mirror_diag(w);
  const std::optional<platform::ConsoleWrite> second = console.write_console_text(text);
  if (!second) {
    // A terminal has no second way in: the output device is the console, and writing the text
    // again would only show it twice. What the one write did is the outcome.
    if (!first.opened) return console_unavailable(w.chars, w.bytes);
    log_incomplete(w);
    return mirror_diag(w);
  }
  if (!second->opened) return console_unavailable(w.chars, w.bytes);
  w.path = "win32 CONOUT$";
  w.console_ok = second->ok;
  w.console_written = second->ok ? second->written : 0;
  // The two writes are counted in different units, the first in UTF-8 bytes and this one in UTF-16
  // units. An ellipsis is 3 bytes but 1 unit, so compare each count only with its own expected
  // value.
  w.console_expected = platform::utf16_units(text);
  if (!second->ok || w.console_written < w.console_expected) log_incomplete(w);
  return mirror_diag(w);
}

std::string build_mirror_reminder(std::string_view mirror_text) {
  if (mirror_text.find("Claude needs permission:") != std::string_view::npos) {
    std::string tool = value_after_label(mirror_text, "Tool").value_or("Tool");
    std::string target =
        truncate_with_ellipsis(value_after_label(mirror_text, "Target").value_or("target"), 120);
    return fmt::format(
        "\r\n[Mewlark] Permission required: {} -> {}\r\nUse Mewlark Allow / Deny / Always allow to "
        "continue.\r\n",
        tool, target);
  }
  // Headings, hints and blank lines are skipped, as are options, which start with a digit once
  // trimmed; the first line left is taken as the question. Several numbered one-line questions
  // leave none, and this default is shown.
  std::string question = "Claude needs an answer";
  for (auto line : lines_of(mirror_text, LineEnds::CrLf)) {
    std::string_view t = trim_ws(line);
    if (t.empty() || t.starts_with("[Mewlark]") || t.starts_with("Answer in Mewlark") ||
        t.starts_with("Other:") || t.starts_with("Use Mewlark") || (t[0] >= '0' && t[0] <= '9'))
      continue;
    question = std::string(t);
    break;
  }
  return fmt::format("\r\n[Mewlark] Claude asks: {}\r\nAnswer in Mewlark to continue.\r\n",
                     truncate_with_ellipsis(question, 120));
}

MirrorStart start_console_mirror(const Json* payload) {
  if (!console_mirror_enabled()) return {};
  auto text = build_console_mirror_text(payload);
  if (!text) return {};
  // A braced list is evaluated from left to right, so the write is done with *text before the
  // string is moved into the result.
  return MirrorStart{write_console_mirror(*text), std::move(text)};
}

struct MirrorStopSignal::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool stopped = false;
  bool finished = false;
  int writes = 0;
};

void MirrorStopSignal::stop() {
  if (!state_ || state_->stopped) return;
  // The flag is set as well as the timer cancelled because a wait that has already expired can no
  // longer be aborted; the coroutine then still finds the flag when it resumes. A second call, or
  // one on an empty signal, does nothing.
  state_->stopped = true;
  if (!state_->finished) state_->timer.cancel();
}

namespace {

asio::awaitable<void> console_mirror_refresh_task(std::shared_ptr<MirrorStopSignal::State> state,
                                                  std::string reminder, MirrorTiming timing) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  for (;;) {
    state->timer.expires_at(next);
    std::error_code ec;
    // Redirecting the error keeps a cancelled wait from throwing. The code in ec is not looked at:
    // the stopped flag alone tells a stop from a tick.
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped) break;
    // The limit is tested after the wait, so the task lives one tick past its last write: with a
    // limit of 2 it writes at the first two ticks and ends at the third. A limit of 0 writes
    // nothing.
    if (state->writes >= timing.max_writes) break;
    write_console_mirror(reminder);
    ++state->writes;
    // Missed ticks are skipped: the next one stays on the period's grid.
    const auto now = clock::now();
    next += timing.period;
    // With a period of 10 s, a next tick due at 20 s and the clock at 47 s, (47 - 20) / 10 + 1 is
    // 3 periods, which moves the tick to 50 s. The period is the divisor here, so it must be above
    // zero.
    if (next <= now) next += ((now - next) / timing.period + 1) * timing.period;
  }
  state->finished = true;
}

}  // namespace

MirrorStopSignal start_console_mirror_refresh(const asio::any_io_executor& executor,
                                              std::string_view mirror_text, MirrorTiming timing) {
  // The reminder is built as a string of its own and handed to the coroutine by value, so
  // mirror_text need not outlive this call.
  auto state = std::make_shared<MirrorStopSignal::State>(executor);
  asio::co_spawn(executor, console_mirror_refresh_task(state, build_mirror_reminder(mirror_text), timing),
                 asio::detached);
  return MirrorStopSignal(state);
}

void stop_console_mirror_refresh(MirrorStopSignal& signal) { signal.stop(); }

}  // namespace mewlark::hooks
