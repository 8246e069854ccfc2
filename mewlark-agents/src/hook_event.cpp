#include "mewlark/agents/hook_event.h"

#include <array>
#include <string_view>
#include <unordered_map>

namespace mewlark::agents {

namespace {

using Slot = HookMember HookEvent::*;

// The older names of the relay's members, each read only when the current name is absent.
constexpr size_t kLegacyCount = 7;
constexpr std::array<Slot, kLegacyCount> kLegacySlots = {
    &HookEvent::pid_chain,  &HookEvent::console_title, &HookEvent::wt_pid,          &HookEvent::wt_hwnd,
    &HookEvent::console_hwnd, &HookEvent::stamp_diag,  &HookEvent::console_mirror_diag,
};

struct Target {
  Slot slot;
  int legacy = -1;  // index into kLegacySlots when the name is an older one
};

const std::unordered_map<std::string_view, Target>& targets() {
  static const std::unordered_map<std::string_view, Target> map = [] {
    std::unordered_map<std::string_view, Target> m = {
        {"source", {&HookEvent::source}},
        {"agent", {&HookEvent::agent}},
        {"hook_event_name", {&HookEvent::hook_event_name}},
        {"tool_name", {&HookEvent::tool_name}},
        {"tool", {&HookEvent::tool}},
        {"session_id", {&HookEvent::session_id}},
        {"request_id", {&HookEvent::request_id}},
        {"prompt", {&HookEvent::prompt}},
        {"message", {&HookEvent::message}},
        {"question", {&HookEvent::question}},
        {"terminal", {&HookEvent::terminal}},
        {"transcript_path", {&HookEvent::transcript_path}},
        {"trigger", {&HookEvent::trigger}},
        {"notification_type", {&HookEvent::notification_type}},
        {"last_assistant_message", {&HookEvent::last_assistant_message}},
        {"prompt_response", {&HookEvent::prompt_response}},
        {"tool_use_id", {&HookEvent::tool_use_id}},
        {"tool_response", {&HookEvent::tool_response}},
        {"tool_output", {&HookEvent::tool_output}},
        {"result", {&HookEvent::result}},
        {"tool_input", {&HookEvent::tool_input}},
        {"input", {&HookEvent::input}},
        {"cwd", {&HookEvent::cwd}},
        {"permission_mode", {&HookEvent::permission_mode}},
        {"permissionMode", {&HookEvent::permission_mode_camel}},
        {"requested_schema", {&HookEvent::requested_schema}},
        {"mcp_server_name", {&HookEvent::mcp_server_name}},
        {"mode", {&HookEvent::mode}},
        {"url", {&HookEvent::url}},
        {"command", {&HookEvent::command}},
        {"file_path", {&HookEvent::file_path}},
        {"path", {&HookEvent::path}},
        {"server_name", {&HookEvent::server_name}},
        {"server", {&HookEvent::server}},
        {"args", {&HookEvent::args}},
    };
    constexpr std::array<std::string_view, kLegacyCount> kCurrent = {
        "pid_chain", "console_title", "wt_pid", "wt_hwnd", "console_hwnd", "stamp_diag", "console_mirror_diag"};
    // The names live as long as the program: they are literals joined once into this table.
    static std::array<std::string, 2 * kLegacyCount> names;
    for (size_t i = 0; i < kLegacyCount; ++i) {
      names[2 * i] = "mewlark_" + std::string(kCurrent[i]);
      names[2 * i + 1] = "tindrel_" + std::string(kCurrent[i]);
      m.emplace(names[2 * i], Target{kLegacySlots[i]});
      m.emplace(names[2 * i + 1], Target{kLegacySlots[i], static_cast<int>(i)});
    }
    return m;
  }();
  return map;
}

HookMember member_of(const Json& value) {
  return HookMember{&value, value.is_string() ? value.get_ptr<const std::string*>() : nullptr};
}

}  // namespace

HookEvent::HookEvent(const Json& line) : raw(line), is_object(line.is_object()) {
  if (!is_object) return;
  const auto& map = targets();
  std::array<HookMember, kLegacyCount> legacy{};
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    auto found = map.find(it.key());
    if (found == map.end()) continue;
    const Target& target = found->second;
    if (target.legacy >= 0) legacy[target.legacy] = member_of(*it);
    else this->*target.slot = member_of(*it);
  }
  for (size_t i = 0; i < kLegacyCount; ++i)
    if (!(this->*kLegacySlots[i]).present()) this->*kLegacySlots[i] = legacy[i];
}

}  // namespace mewlark::agents
