#pragma once
// The page's commands: the table of all 60 commands with their arguments, mode and window guard,
// and the dispatcher that takes a call's arguments, checks its guard and runs its body. Runs
// without any desktop host; the GTK host hands it the calls it does not handle itself, with the
// label of the web view the call came from. The names, guards and arguments come from the shared
// protocol (command_protocol.h, generated from protocol/host_commands.json); bodies are wired by
// the command's type there, so a name the protocol does not know does not compile.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/command_args.h"
#include "mewlark/app/commands/command_protocol.h"
#include "mewlark/base/json.h"

namespace mewlark {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";

// The three command guards: success, or "command not allowed from webview '{label}'" after a
// WARN record with the label. Labels are compared as bytes.
std::expected<void, std::string> require_main_webview(std::string_view label);
std::expected<void, std::string> require_settings_webview(std::string_view label);
std::expected<void, std::string> require_trusted_webview(std::string_view label);

std::expected<void, std::string> check_guard(Guard guard, std::string_view label);

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Guard guard = Guard::None;
  bool async = false;  // runs as a spawned task rather than on the caller's (UI) thread
};

// The spec of one of the page's 60 commands (commands::kNames); null for any other name.
const CommandSpec* find_command_spec(std::string_view name);

// The host's error for a missing or ill-typed argument; names the command and the key.
std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);
// Checks every named argument of the call against the spec.
std::expected<void, std::string> check_arguments(const CommandSpec& spec, const Json& args);

// The answer side of one call: exactly one of resolve or reject, from any thread.
class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  virtual void resolve(const Json& value) = 0;
  virtual void reject(std::string error) = 0;
};
using CommandResponderPtr = std::shared_ptr<CommandResponder>;

struct CommandCall {
  std::string window;  // the calling window's label
  Json args;           // checked against the spec before the body runs
};
using CommandResult = std::expected<Json, std::string>;
using CommandBody = std::function<CommandResult(const CommandCall&)>;
// A body that answers later, from whatever continues its work (a timer on the runtime, another
// task): it keeps the responder and answers it exactly once.
using DeferredCommandBody = std::function<void(const CommandCall&, CommandResponderPtr)>;
// Starts a task on the multi-threaded runtime (asynchronous commands run there).
using TaskSpawner = std::function<void(std::function<void()>)>;

// A body of one command of the protocol: called with the call and the command's typed arguments
// (Command::Args), or with the call alone.
template <class Command, class Body>
concept TypedBody = std::is_invocable_r_v<CommandResult, const Body&, const CommandCall&, const typename Command::Args&> ||
                    std::is_invocable_r_v<CommandResult, const Body&, const CommandCall&>;
template <class Command, class Body>
concept TypedDeferredBody =
    std::is_invocable_v<const Body&, const CommandCall&, const typename Command::Args&, CommandResponderPtr> ||
    std::is_invocable_v<const Body&, const CommandCall&, CommandResponderPtr>;

class CommandTable {
 public:
  explicit CommandTable(TaskSpawner spawn) : spawn_(std::move(spawn)) {}

  // The typed forms below are how the application wires its bodies: the command is one of the
  // types of command_protocol.h, and the body reads its arguments as that type's Args.
  template <class Command, class Body>
    requires TypedBody<Command, Body>
  bool set_body(Body body) {
    return set_body(Command::name, typed<Command>(std::move(body)));
  }
  template <class Command, class Body>
    requires TypedDeferredBody<Command, Body>
  bool set_deferred_body(Body body) {
    return set_deferred_body(Command::name, [body = std::move(body)](const CommandCall& call, CommandResponderPtr responder) {
      if constexpr (std::is_invocable_v<const Body&, const CommandCall&, CommandResponderPtr>)
        body(call, std::move(responder));
      else
        body(call, Command::read(call.args), std::move(responder));
    });
  }

  // Wires a body to one of the 60 names; false (nothing wired) for any other name.
  bool set_body(std::string_view name, CommandBody body);
  // Wires a body that answers through the responder when its work completes; it starts like any
  // other body of its name (as a spawned task for an asynchronous command).
  bool set_deferred_body(std::string_view name, DeferredCommandBody body);

  // The call shape of the host's command sink. False when no body is wired for the name (the
  // host then answers with its not-found error). Otherwise the arguments are taken, the guard
  // is checked and the body runs: at once for a synchronous command, as a spawned task for an
  // asynchronous one; the responder gets its one answer either way.
  bool handle(std::string_view window_label, std::string_view command, const Json& args,
              CommandResponderPtr responder);

 private:
  friend struct CommandTableProbe;  // a test's check of which names have a body
  // True when the named command runs as a spawned task (the protocol's asynchronous commands).
  bool runs_spawned(std::string_view name) const;

  template <class Command, class Body>
  static CommandBody typed(Body body) {
    if constexpr (std::is_invocable_r_v<CommandResult, const Body&, const CommandCall&>)
      return body;
    else
      return [body = std::move(body)](const CommandCall& call) -> CommandResult {
        return body(call, Command::read(call.args));
      };
  }

  TaskSpawner spawn_;
  std::map<std::string, DeferredCommandBody, std::less<>> bodies_;
};

}  // namespace mewlark
