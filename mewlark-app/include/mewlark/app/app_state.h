#pragma once
// The one shared application state. Each container member is separately shared and guarded by
// its own mutex; nothing is ever swapped out after construction.
//
// Lock order for a user that holds more than one member:
//   1. dismissed_sessions is never held with another member: copy (or insert) and release;
//   2. the task's own map (an activity map, codex_stop_times, pending_requests, hook_throughput);
//   3. sessions last, released first.
// Never hold a member's lock across a co_await, an emit to the page or a blocking call.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // the question answers are JSON values

#include "mewlark/app/oneshot.h"
#include "mewlark/app/session.h"
#include "mewlark/storage/storage.h"

namespace mewlark {

// A container behind its own mutex. lock() returns a guard that gives access until it leaves
// scope.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T initial) : value_(std::move(initial)) {}
  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

// A live agent process as the discovery scanners last saw it.
struct ProcessActivity {
  int64_t last_cpu_ms = 0;
  int64_t active_until_ms = 0;
  uint32_t pid = 0;
};

// Hook traffic counts of the current diagnostics window.
struct HookThroughput {
  std::map<std::string, uint64_t> agents;
  std::map<std::string, uint64_t> events;
  std::map<std::string, uint64_t> tools;
  int64_t window_start_ms = -1;  // -1 until the first counted message
  uint64_t total = 0;
};

using SessionMap = std::unordered_map<std::string, Session>;
// The user's answer to a pending question: the page's answers, keyed by question, and where each
// came from (an empty object when the page gave none).
struct QuestionAnswerValue {
  nlohmann::json answers;
  nlohmann::json answer_sources;
};
// One request that waits for the user, a permission request or a question, from the start of its
// round trip to its end. Its session (when it names one) stays "awaiting" while any of its
// requests has a record. The answer channel is taken out to answer the request (by the user, or
// the application's end); the record itself goes when its round trip ends.
struct PendingRequest {
  std::optional<std::string> session_id;
  std::string tool;  // a permission's tool: what an always-allow grant made while answering it is for
  std::variant<std::monostate, OneShotSender<bool>, OneShotSender<QuestionAnswerValue>> answer;
};
// Request id -> the waiting request.
using PendingRequests = std::unordered_map<std::string, PendingRequest>;

struct AppState {
  AppState(std::set<std::string> always_allow, std::shared_ptr<Storage> store)
      : always_allow_tools(std::make_shared<Locked<std::set<std::string>>>(std::move(always_allow))),
        storage(std::move(store)) {}

  const std::shared_ptr<Locked<SessionMap>> sessions = std::make_shared<Locked<SessionMap>>();
  // Every request waiting for the user, permission requests and questions alike. Taken alone.
  const std::shared_ptr<Locked<PendingRequests>> pending_requests = std::make_shared<Locked<PendingRequests>>();
  // The questions shown for an agent that asks in its own terminal, as (request id, session id) in
  // the order they came: each stands for the page until its session settles it or ends. Taken alone.
  const std::shared_ptr<Locked<std::vector<std::pair<std::string, std::string>>>> terminal_questions =
      std::make_shared<Locked<std::vector<std::pair<std::string, std::string>>>>();
  const std::shared_ptr<Locked<std::unordered_set<std::string>>> dismissed_sessions =
      std::make_shared<Locked<std::unordered_set<std::string>>>();
  // Codex session key -> activity.
  const std::shared_ptr<Locked<std::unordered_map<std::string, ProcessActivity>>> codex_live_activity =
      std::make_shared<Locked<std::unordered_map<std::string, ProcessActivity>>>();
  // Process id -> activity.
  const std::shared_ptr<Locked<std::unordered_map<uint32_t, ProcessActivity>>> claude_live_activity =
      std::make_shared<Locked<std::unordered_map<uint32_t, ProcessActivity>>>();
  const std::shared_ptr<Locked<std::unordered_map<uint32_t, ProcessActivity>>> aider_live_activity =
      std::make_shared<Locked<std::unordered_map<uint32_t, ProcessActivity>>>();
  // Codex session id -> Unix ms of its last Stop hook.
  const std::shared_ptr<Locked<std::unordered_map<std::string, int64_t>>> codex_stop_times =
      std::make_shared<Locked<std::unordered_map<std::string, int64_t>>>();
  const std::shared_ptr<Locked<HookThroughput>> hook_throughput =
      std::make_shared<Locked<HookThroughput>>();
  const std::shared_ptr<Locked<std::set<std::string>>> always_allow_tools;
  // Absent (null) when the store could not be opened; never changes afterwards.
  const std::shared_ptr<Storage> storage;
  // Set once when the application starts to end: blocking requests still pending, and any that
  // arrive from then on, are answered "no decision" at once. Round trips read it under the lock
  // of pending_requests (see answer_pending_requests_no_decision).
  std::atomic<bool> closing{false};
};

inline std::shared_ptr<AppState> make_app_state(std::set<std::string> always_allow_tools,
                                                std::shared_ptr<Storage> storage) {
  return std::make_shared<AppState>(std::move(always_allow_tools), std::move(storage));
}

}  // namespace mewlark
