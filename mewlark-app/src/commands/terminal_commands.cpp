#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/integration_commands.h"
#include "mewlark/app/discovery/scanner_services.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/settings.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/wezterm.h"

namespace mewlark {

terminal::TabRouteServices app_tab_route_services(std::shared_ptr<AppState> state) {
  terminal::TabRouteServices services;
  services.wezterm.sync = [state] { discovery::sync_wezterm_integration_state(state->storage); };
  services.wezterm.wezterm_enabled = [state] {
    return read_bool_setting(state->storage, "integrations.wezterm_enabled", false);
  };
  // The pane is stored only while the session is still the one the dispatch copied; the new
  // sequence number lets the next session-list update carry the change.
  services.wezterm.write_back = [state](const terminal::FocusTarget& target, const terminal::WezTermPaneGuess& guess) {
    auto sessions = state->sessions->lock();
    auto found = sessions->find(target.session_id);
    if (found == sessions->end()) return;
    if (terminal::apply_recovered_wezterm_pane(found->second.identity, target.identity.host_pid, target.identity.pid_chain, guess))
      found->second.last_event_seq = next_event_seq();
  };
  services.session_tab_facts = [state] {
    std::vector<terminal::SessionTabFacts> facts;
    auto sessions = state->sessions->lock();
    facts.reserve(sessions->size());
    for (const auto& [id, record] : *sessions) {
      const TerminalIdentity& identity = record.identity;
      facts.push_back({id, identity.wt_pid, identity.wt_hwnd, identity.tab_name, identity.tab_index});
    }
    return facts;
  };
  return services;
}

terminal::FocusRoutes app_focus_routes(std::shared_ptr<AppState> state) {
  terminal::FocusRoutes routes;
  routes.lookup = [state](std::string_view session_id) {
    terminal::StoreCopy copy;
    auto sessions = state->sessions->lock();
    copy.sessions_in_store.reserve(sessions->size());
    for (const auto& [id, record] : *sessions) copy.sessions_in_store.push_back(id);
    if (auto found = sessions->find(std::string(session_id)); found != sessions->end())
      copy.identity = found->second.identity;
    return copy;
  };
  routes.read_bool_setting = [state](std::string_view key, bool default_value) {
    return read_bool_setting(state->storage, key, default_value);
  };
  terminal::install_tab_routes(routes, app_tab_route_services(state));
  return routes;
}

terminal::DismissServices app_dismiss_services(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  terminal::DismissServices services;
  services.copy_session = [state](std::string_view session_id) -> std::optional<terminal::DismissedSession> {
    auto sessions = state->sessions->lock();
    auto found = sessions->find(std::string(session_id));
    if (found == sessions->end()) return std::nullopt;
    return terminal::DismissedSession{found->first, found->second.agent, found->second.identity,
                                      found->second.last_event_at};
  };
  services.sharing_sessions = [state](std::string_view session_id, std::span<const terminal::Pid> chain) {
    std::vector<terminal::DismissedSession> out;
    auto sessions = state->sessions->lock();
    for (const auto& [id, record] : *sessions) {
      if (id == session_id) continue;
      const auto& theirs = record.identity.pid_chain;
      if (std::ranges::any_of(chain, [&](terminal::Pid pid) { return std::ranges::find(theirs, pid) != theirs.end(); }))
        out.push_back({id, record.agent, record.identity, record.last_event_at});
    }
    return out;
  };
  services.insert_dismissed = [state](std::string_view session_id) {
    state->dismissed_sessions->lock()->emplace(session_id);
  };
  services.erase_dismissed = [state](std::string_view session_id) {
    state->dismissed_sessions->lock()->erase(std::string(session_id));
  };
  services.remove_session = [state](std::string_view session_id) {
    state->sessions->lock()->erase(std::string(session_id));
  };
  services.emit_sessions_update = [app, state] { emit_sessions_update(app->events, *state); };
  return services;
}

namespace {

// The question answer of the page's call; the index is a signed 32-bit value.
std::expected<terminal::QuestionAnswer, std::string> question_answer_of(const CommandCall& call) {
  constexpr std::string_view kCommand = "answer_question_in_terminal";
  terminal::QuestionAnswer answer;
  answer.session_id = *json_text(call.args, "sessionId");
  if (auto index = json_i64(call.args, "choiceIndex")) {
    if (*index < std::numeric_limits<int32_t>::min() || *index > std::numeric_limits<int32_t>::max())
      return std::unexpected(argument_error(kCommand, "choiceIndex", "expected a signed 32-bit integer"));
    answer.choice_index = static_cast<int32_t>(*index);
  }
  if (const Json* count = json_member(call.args, "optionCount"); count && count->is_number_unsigned())
    answer.option_count = count->get<uint64_t>();
  else if (count && count->is_number_integer())
    answer.option_count = static_cast<uint64_t>(count->get<int64_t>());
  if (const std::string* freeform = json_text(call.args, "freeform")) answer.freeform = *freeform;
  return answer;
}

}  // namespace

TerminalCommandServices app_terminal_services(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  TerminalCommandServices services;
  services.focus = app_focus_routes(state);
  services.answer.routes = services.focus;
  services.dismiss = app_dismiss_services(std::move(app), std::move(state));
  services.dismiss.routes = services.focus;
  return services;
}

void register_terminal_commands(CommandTable& table, TerminalCommandServices services) {
  table.set_body("focus_terminal", [routes = services.focus](const CommandCall& call) -> CommandResult {
    auto focused = terminal::focus_terminal(*json_text(call.args, "sessionId"), routes);
    if (!focused) return std::unexpected(focused.error());
    return *focused;
  });

  // Answers after the settle wait, which holds no runtime thread.
  table.set_deferred_body("answer_question_in_terminal",
                          [answer_services = services.answer](const CommandCall& call, CommandResponderPtr responder) {
                            auto answer = question_answer_of(call);
                            if (!answer) return responder->reject(answer.error());
                            terminal::answer_question_in_terminal(
                                *answer, answer_services, [responder](terminal::AnswerOutcome outcome) {
                                  if (outcome)
                                    responder->resolve(nullptr);
                                  else
                                    responder->reject(std::move(outcome.error()));
                                });
                          });

  table.set_body("dismiss_session", [dismiss = services.dismiss](const CommandCall& call) -> CommandResult {
    auto dismissed = terminal::dismiss_session(*json_text(call.args, "sessionId"), dismiss);
    if (!dismissed) return std::unexpected(dismissed.error());
    return nullptr;
  });
}

}  // namespace mewlark
