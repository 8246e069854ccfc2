// Console input records for an answer: one process-wide console attachment at a time.

#include "window/console_choice.h"

#include <mutex>

#include "mewlark/base/log.h"
#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

namespace {

// Turns an option index into four key records and offers them to the consoles of a pid chain in
// order, stopping at the first that takes them all. Failed attempts leave notes, which are joined
// into the error when no pid succeeds.
constexpr const char* kTarget = "mewlark_terminal";
constexpr uint16_t kVkControl = 0x11;
constexpr uint32_t kLeftCtrlPressed = 8;
// Must equal the number of records built below; the "/4" in the failure note repeats it.
constexpr uint32_t kRecordCount = 4;

// Attaching to another console is process-wide: one attachment at a time.
std::mutex& console_attach_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::vector<platform::ConsoleKeyRecord> question_shortcut_records(uint32_t index) {
  // Index 0 gives 0x31 (key 1), index 2 gives 0x33 (key 3). There is no range check here, so
  // callers check first.
  const auto digit = static_cast<uint16_t>(0x31 + index);
  return {{kVkControl, true, kLeftCtrlPressed},
          {digit, true, kLeftCtrlPressed},
          {digit, false, kLeftCtrlPressed},
          {kVkControl, false, 0}};
}

std::expected<Pid, std::string> write_choice_to_console(std::span<const Pid> chain, uint32_t index) {
  if (index > kMaxShortcutIndex) return std::unexpected(shortcut_out_of_range(index));
  const auto records = question_shortcut_records(index);
  std::vector<std::string> notes;
  // Held for the whole walk, so another call cannot switch the process's console between attempts.
  std::lock_guard lock(console_attach_mutex());
  for (Pid pid : chain) {
    // Zero is skipped without a note; a chain that is empty or all zeros returns the error with
    // nothing after its colon.
    if (pid == 0) continue;
    using Outcome = platform::ConsoleInputAttempt::Outcome;
    auto attempt = platform::console_input().write_key_records(pid, records);
    const std::string p = std::to_string(pid);
    switch (attempt.outcome) {
      case Outcome::AttachFailed:
        notes.push_back("AttachConsole(" + p + "): " + attempt.error);
        // Continues the pid loop, not the switch.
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

}  // namespace mewlark::terminal
