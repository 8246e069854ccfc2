#pragma once
// What the parts of the pipe server share: its log target, the completion token that hands an
// error back as a value instead of throwing it, the socket and clock types, and how a system error
// or an escaped exception reads in a log record.

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "mewlark/base/fs.h"

namespace mewlark::ipc::detail {

inline constexpr const char* kTarget = "mewlark_ipc::server";
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

using Socket = asio::local::stream_protocol::socket;
using SteadyClock = std::chrono::steady_clock;

// System errors read like the platform's own ("Broken pipe (os error 32)").
inline std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace mewlark::ipc::detail
