#pragma once
// The console mirror: a plain-text copy of a pending Claude permission request or question
// written to the agent's terminal, and a short reminder repeated while the answer is awaited.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace mewlark::hooks {

struct MirrorOption {
  std::string label;
  std::optional<std::string> description;
};

struct MirrorQuestion {
  std::string text;
  std::vector<MirrorOption> options;
  bool allow_freeform = true;
};

// MEWLARK_CONSOLE_MIRROR (else TINDREL_CONSOLE_MIRROR) is not 0, no, off or false.
bool console_mirror_enabled();
// The mirror text of a blocking Claude "PreToolUse" payload; nullopt for anything else.
std::optional<std::string> build_console_mirror_text(const nlohmann::json* payload);
std::optional<MirrorQuestion> parse_question_entry(const nlohmann::json& value);
std::optional<MirrorOption> parse_question_option(const nlohmann::json& value);
// The first n characters, followed by "…" when the text had more.
std::string truncate_with_ellipsis(std::string_view text, size_t n);
// The trimmed rest of the first line starting with "<label>:" whose rest is not empty.
std::optional<std::string> value_after_label(std::string_view text, std::string_view label);
// Writes the text to the console and describes how it went (`ConsoleMirrorDiag`).
nlohmann::json write_console_mirror(std::string_view text);
std::string build_mirror_reminder(std::string_view mirror_text);

struct MirrorStart {
  std::optional<nlohmann::json> diagnostics;
  std::optional<std::string> text;
};
// Switch, text and first write; nothing when the switch is off or there is no text.
MirrorStart start_console_mirror(const nlohmann::json* payload);

struct MirrorTiming {
  std::chrono::milliseconds period{650};
  int max_writes = 120;
};

// The sending side of the refresh task's stop signal.
class MirrorStopSignal {
 public:
  struct State;
  explicit MirrorStopSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Sets the signal and wakes the task; later calls do nothing.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts the detached reminder task on the executor; its first reminder is due at once.
MirrorStopSignal start_console_mirror_refresh(const asio::any_io_executor& executor, std::string_view mirror_text,
                                              MirrorTiming timing = {});
void stop_console_mirror_refresh(MirrorStopSignal& signal);

}  // namespace mewlark::hooks
