#pragma once
// The host's side of the page's commands. The page calls `invoke(name, args)`; the host hands
// the call, with the label of the window whose web view received it (never a label the page
// names), to the command sink on the main thread. The sink answers through the responder at
// once or later, from any thread, exactly once.

#include <memory>
#include <string>
#include <string_view>

#include "mewlark/base/json.h"

namespace mewlark::host {

class Responder {
 public:
  virtual ~Responder() = default;
  // Resolves the page's promise with the JSON value.
  virtual void resolve(const Json& value) = 0;
  // Rejects the page's promise with the error text.
  virtual void reject(std::string error) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // Called on the main thread. Returns false when the command name is unknown; the host then
  // answers with its not-found error. When it returns true the sink owns the answer.
  virtual bool handle(std::string_view window_label, std::string_view command, const Json& args,
                      ResponderPtr responder) = 0;
};

// The host's error for a command no sink knows.
std::string command_not_found_error(std::string_view command);

}  // namespace mewlark::host
