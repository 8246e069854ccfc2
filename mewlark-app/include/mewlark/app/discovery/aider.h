#pragma once
// Aider: live processes become "aider-live:<pid>" sessions, titled from Aider's input history
// (~/.aider.input.history), answered from its chat history (~/.aider.chat.history.md), with a
// status from CPU activity; console-hosted ones get their terminal title stamped so that the
// terminal can be found again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mewlark/app/discovery/live_merge.h"

namespace mewlark::discovery {

struct AiderPromptEntry {
  int64_t time = 0;  // Unix ms of the entry's header; 0 without one
  std::string text;
  bool operator==(const AiderPromptEntry&) const = default;
};

struct AiderChatExchange {
  std::string heading;
  std::string body;
  bool operator==(const AiderChatExchange&) const = default;
};

// The latest accepted prompt of an input history's text.
std::optional<AiderPromptEntry> latest_aider_prompt_in(std::string_view history, int64_t created_ms);

std::vector<AiderChatExchange> parse_aider_chat_history(std::string_view history);
// The reply body of the newest exchange whose heading matches the prompt (any exchange's when
// there is no prompt).
std::optional<std::string> aider_reply_in(const std::vector<AiderChatExchange>& exchanges,
                                          const std::optional<std::string>& prompt);

// The words of a text (split at Unicode white space) joined by single blanks.
std::string normalize_whitespace(std::string_view text);

class AiderLiveScanner : public LiveProcessScanner {
 public:
  AiderLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services);

 protected:
  std::vector<DetectedAgentProcess> detect() override;
  void prepare(const std::vector<DetectedAgentProcess>& processes) override;
  TerminalIdentity identity(const DetectedAgentProcess& process, const Session* existing,
                            const std::string& session_id) override;
  CardTexts texts(const DetectedAgentProcess& process, bool active, const Session* existing, int64_t now_ms) override;
  bool after_locks(int64_t now_ms) override;

 private:
  // A process's prompt and reply, read from the history files before the locks are taken.
  struct Texts {
    std::optional<std::string> prompt;
    std::optional<std::string> body;
  };
  // A console title to write once the locks are released.
  struct PendingStamp {
    uint32_t pid = 0;
    std::string session_id;
    terminal::TerminalHostKind host_kind = terminal::TerminalHostKind::Unknown;
    std::string title;
    std::optional<std::string> tab_name;
  };
  std::unordered_map<uint32_t, Texts> texts_;
  std::vector<PendingStamp> pending_stamps_;
};

// Drops every process that has another detected process among its ancestors.
std::vector<DetectedAgentProcess> drop_nested_aider_processes(std::vector<DetectedAgentProcess> found);

}  // namespace mewlark::discovery
