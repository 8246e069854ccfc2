// The terminal commands (focus_terminal, answer_question_in_terminal, dismiss_session) and what
// the terminal layer is handed of the application: its session store, settings and WezTerm
// switches.

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/integration_commands.h"
#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/settings.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/focus.h"

namespace mewlark {

// Each closure holds its own shared_ptr to the state, so the returned services can be copied into
// command bodies and called long after this function has returned.
terminal::RouteServices app_route_services(std::shared_ptr<AppState> state) {
  terminal::RouteServices services;
  services.sessions = [state] {
    std::vector<terminal::StoredSession> copied;
    // The lock is held until the closure returns. The caller receives copies and can work through
    // them without keeping other users of the session map waiting.
    auto sessions = state->sessions->lock();
    copied.reserve(sessions->size());
    for (const auto& [id, record] : *sessions) copied.push_back({id, record.agent, record.identity, record.last_event_at});
    return copied;
  };
  // The setting is read at each call, so a switch the user flips takes effect on the next action
  // without building the services again.
  services.setting = [state](std::string_view key, bool default_value) {
    return read_bool_setting(state->storage, key, default_value);
  };
  services.wezterm = [state] {
    // The sync comes first so that the switches returned below follow what is stored now, not what
    // was stored at the previous sync.
    discovery::sync_wezterm_integration_state(state->storage);
    return discovery::wezterm_switches();
  };
  // The session is changed only while it is still the one the action copied (`change` checks);
  // the new sequence number lets the next session-list update carry the change.
  services.update_identity = [state](std::string_view session_id,
                                     const std::function<bool(TerminalIdentity&)>& change) {
    // The map stays locked while `change` runs, so its check and its edit see the same record. The
    // callback should therefore be short and must not ask for the session lock itself.
    auto sessions = state->sessions->lock();
    auto found = sessions->find(std::string(session_id));
    if (found == sessions->end()) return;
    // A sequence number is taken only when `change` returns true; a refused change leaves the
    // record's old number in place.
    if (change(found->second.identity)) found->second.last_event_seq = next_event_seq();
  };
  services.timings = terminal::RouteTimings{};  // the product's waits
  return services;
}

// Supplies the steps of a dismissal separately; their order is decided by the terminal layer. Each
// step on shared data locks for its own statement only, so no lock is still held when the next
// step, or the update to the page, begins.
terminal::DismissServices app_dismiss_services(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  terminal::DismissServices services;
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
std::expected<terminal::QuestionAnswer, std::string> question_answer_of(
    const commands::AnswerQuestionInTerminal::Args& args) {
  terminal::QuestionAnswer answer;
  answer.session_id = args.session_id;
  if (args.choice_index) {
    const int64_t index = *args.choice_index;
    // The range is checked before the cast because narrowing would silently pick another choice:
    // 4294967296 would become 0. The limits themselves pass, so 2147483647 is accepted and
    // 2147483648 is refused.
    if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max())
      return std::unexpected(
          argument_error(commands::AnswerQuestionInTerminal::name, "choiceIndex", "expected a signed 32-bit integer"));
    answer.choice_index = static_cast<int32_t>(index);
  }
  answer.option_count = args.option_count;
  if (args.freeform) answer.freeform = *args.freeform;
  return answer;
}

}  // namespace

TerminalCommandServices app_terminal_services(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  TerminalCommandServices services;
  // The state is copied here and moved on the next line. Swapping the two lines would give the
  // route closures an empty pointer. `wait` is not set here; compose_app fills it in before it
  // registers the commands.
  services.services = app_route_services(state);
  services.dismiss = app_dismiss_services(std::move(app), std::move(state));
  return services;
}

// The bodies capture copies of the services, so `services` must be complete, `wait` included, when
// this is called; later changes to the caller's object do not reach them.
void register_terminal_commands(CommandTable& table, TerminalCommandServices services) {
  using commands::AnswerQuestionInTerminal, commands::DismissSession, commands::FocusTerminal;
  table.set_body<FocusTerminal>([route_services = services.services](const CommandCall&,
                                                                     const FocusTerminal::Args& args) -> CommandResult {
    auto focused = terminal::focus_terminal(args.session_id, route_services);
    if (!focused) return std::unexpected(focused.error());
    return *focused;
  });

  // Answers after the settle wait, which holds no runtime thread.
  table.set_deferred_body<AnswerQuestionInTerminal>(
      [route_services = services.services, wait = services.wait](
          const CommandCall&, const AnswerQuestionInTerminal::Args& args, CommandResponderPtr responder) {
        // A bad index is rejected at once, before the terminal is touched. Otherwise the answer
        // comes from the callback below, which shares ownership of the responder so that it
        // outlives this body.
        auto answer = question_answer_of(args);
        if (!answer) return responder->reject(answer.error());
        terminal::answer_question_in_terminal(*answer, route_services, wait,
                                              [responder](terminal::AnswerOutcome outcome) {
                                                if (outcome)
                                                  responder->resolve(nullptr);
                                                else
                                                  responder->reject(std::move(outcome.error()));
                                              });
      });

  table.set_body<DismissSession>([route_services = services.services, dismiss = services.dismiss](
                                     const CommandCall&, const DismissSession::Args& args) -> CommandResult {
    auto dismissed = terminal::dismiss_session(args.session_id, route_services, dismiss);
    if (!dismissed) return std::unexpected(dismissed.error());
    // A successful dismissal has no value to report, so the page receives JSON null.
    return nullptr;
  });
}

}  // namespace mewlark
