// The route of a session whose chain holds no terminal (started by a service or a desktop
// program): no window shows it and nothing can be typed to it; ending it ends its agent alone,
// and nothing above the agent.

#include <algorithm>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_signals.h"
#include "mewlark/platform/process_table.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";

// Ends the agent process alone (a plain request to end), or refuses when the innermost process
// is not an agent.
std::expected<void, std::string> end_agent_outside_terminal(const SessionPlace& place, const RouteTimings& timings) {
  const auto& table = platform::process_table();
  const std::optional<Pid> agent = place.innermost;
  std::optional<std::string> name;
  if (agent)
    if (auto entry = table.entry(*agent)) name = to_lower(platform::windows_exe_name_of(table, *entry));
  static constexpr std::string_view kAgents[] = {"claude.exe", "codex.exe", "gemini.exe", "aider.exe",
                                                 "aider-chat.exe"};
  if (!agent || !name || std::ranges::find(kAgents, *name) == std::end(kAgents) ||
      std::ranges::find(place.agents, *agent) == place.agents.end())
    return std::unexpected(std::string(
        "the session runs outside any terminal, and its own process could not be told apart; nothing was closed"));
  auto entry = table.entry(*agent);
  auto held = entry ? platform::process_signals().hold_process(*agent, entry->parent_pid) : nullptr;
  if (!held || !held->signal(platform::Signal::Terminate))
    return std::unexpected(std::string("the session's agent could not be asked to end; nothing was closed"));
  if (!ended_within(*held, timings.tab_end.terminate_wait))
    return std::unexpected(std::string("the session's agent did not end"));
  MK_INFO(kTarget, "ended the agent of a session outside any terminal", log::number("pid", *agent));
  return {};
}

class NoTerminalRoute final : public TerminalRoute {
 public:
  NoTerminalRoute(SessionPlace place, const RouteTimings& timings) : place_(std::move(place)), timings_(timings) {}
  std::string_view name() const override { return "none"; }
  RouteOutcome focus() override { return std::unexpected(std::string(kNoTerminal)); }
  RouteOutcome type(std::string_view) override { return std::unexpected(std::string(kNoTerminal)); }
  RouteOutcome close() override {
    if (auto ended = end_agent_outside_terminal(place_, timings_); !ended) return std::unexpected(ended.error());
    return RouteDone{place_.innermost.value_or(0), std::nullopt, std::nullopt};
  }

 private:
  static constexpr std::string_view kNoTerminal =
      "the session runs outside any terminal (no terminal, editor or tmux among its processes); there is nothing "
      "to show or type into";
  SessionPlace place_;
  RouteTimings timings_;
};

}  // namespace

std::unique_ptr<TerminalRoute> make_no_terminal_route(const SessionPlace& place, const RouteTimings& timings) {
  return std::make_unique<NoTerminalRoute>(place, timings);
}

}  // namespace mewlark::terminal
