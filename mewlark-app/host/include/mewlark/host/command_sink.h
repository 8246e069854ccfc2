#pragma once
// The host's side of the page's commands. The page calls `invoke(name, args)`; the host hands
// the call, with the label of the window whose web view received it (never a label the page
// names), to the command sink on the main thread. The sink answers through the responder at
// once or later, from any thread, exactly once.

#include <memory>
#include <string>
#include <string_view>

#include "mewlark/app/commands/command_table.h"
#include "mewlark/base/json.h"

namespace mewlark::host {

using Responder = CommandResponder;
using ResponderPtr = CommandResponderPtr;

class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // Called on the main thread. Returns false when the command name is unknown; the host then
  // answers with its not-found error. When it returns true the sink owns the answer.
  virtual bool handle(std::string_view window_label, std::string_view command, const Json& args,
                      ResponderPtr responder) = 0;
};

// The application's command table as the host's sink.
class CommandTableSink final : public CommandSink {
 public:
  explicit CommandTableSink(std::shared_ptr<CommandTable> table) : table_(std::move(table)) {}
  bool handle(std::string_view window_label, std::string_view command, const Json& args,
              ResponderPtr responder) override {
    return table_->handle(window_label, command, args, std::move(responder));
  }

 private:
  std::shared_ptr<CommandTable> table_;
};

// The host's error for a command no sink knows.
std::string command_not_found_error(std::string_view command);

}  // namespace mewlark::host
