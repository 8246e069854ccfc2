#pragma once
// One request line's decision: the handler runs to its end while the helper's hang-up is watched,
// and is told through the line's DisconnectSignal when the helper goes away first. Requests being
// decided or answered are counted across the process, so that shutdown can let the last replies
// reach their helpers.

#include <optional>

#include <asio/awaitable.hpp>

#include "mewlark/ipc/server.h"
#include "server_support.h"

namespace mewlark::ipc::detail {

// Counts one request line from its decision until its reply is written (or dropped).
class RequestInFlight {
 public:
  RequestInFlight();
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
};

// Runs the handler for one request while watching the socket for a hang-up; yields the handler's
// reply. The watch is over when this returns, so the socket is free for the next read.
asio::awaitable<std::optional<Json>> decide(Socket& socket, const HookHandler& handler, Json request,
                                            const ServerOptions& options);

}  // namespace mewlark::ipc::detail
