// Request lines read from a connection's socket: what has arrived is taken at once, and only an
// empty socket waits for the event loop.
#include "line_reader.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mewlark/base/fs.h"

namespace mewlark::ipc::detail {

LineReader::~LineReader() { link_.connections->hold(link_.id, 0); }

asio::awaitable<std::expected<std::optional<std::string_view>, IpcError>> LineReader::next() {
  if (taken_ > 0) {
    buffered_.consume(std::exchange(taken_, 0));
    account();
  }
  size_t since_yield = 0;
  for (;;) {
    if (link_.ended()) co_return std::unexpected(ended());
    const std::string_view buffered = buffered_.view();
    const size_t nl = buffered.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > max_line_) co_return std::unexpected(too_long());
      taken_ = nl + 1;
      scanned_ = 0;
      co_return std::optional<std::string_view>(buffered.substr(0, nl + 1));
    }
    scanned_ = buffered_.size();
    if (buffered_.size() > max_line_) co_return std::unexpected(too_long());
    if (eof_) {
      if (buffered_.empty()) co_return std::optional<std::string_view>();
      scanned_ = 0;
      taken_ = buffered_.size();
      co_return std::optional<std::string_view>(buffered_.view());
    }
    // A client that sends without pause must not keep the loop to itself: after a while the
    // others get their turn.
    if (since_yield >= kTurnBytes) {
      since_yield = 0;
      co_await asio::post(link_.socket.get_executor(), asio::use_awaitable);
      continue;
    }
    // What has arrived is taken at once, without a round through the event loop's queue; only
    // an empty socket waits for the loop.
    std::error_code ec;
    const size_t n = link_.socket.read_some(asio::buffer(chunk_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await link_.socket.async_wait(Socket::wait_read, use_nothrow);
      if (link_.ended()) co_return std::unexpected(ended());
      if (wait_ec) co_return std::unexpected(IpcError::io(error_text(wait_ec)));
      continue;
    }
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return std::unexpected(IpcError::io(error_text(ec)));
    } else {
      since_yield += n;
      const size_t capacity = buffered_.capacity_for(n, max_line_ + chunk_.size() + 1);
      if (capacity != buffered_.capacity()) {
        if (auto refused = co_await make_room(capacity); refused) co_return std::unexpected(std::move(*refused));
      }
      if (!buffered_.append(chunk_.data(), n, capacity)) co_return std::unexpected(IpcError::io(os_error_text(ENOMEM)));
    }
  }
}

IpcError LineReader::too_long() const { return IpcError::io(fmt::format("line longer than {} bytes", max_line_)); }

IpcError LineReader::ended() const {
  if (link_.made_room) return IpcError::io(*link_.made_room);
  return IpcError::io(fmt::format("no complete line within {} ms", timeout_.count()));
}

void LineReader::account() { link_.connections->hold(link_.id, buffered_.capacity()); }

asio::awaitable<std::optional<IpcError>> LineReader::make_room(size_t capacity) {
  std::shared_ptr<asio::steady_timer> pause;
  for (;;) {
    if (link_.ended()) co_return ended();
    switch (link_.connections->hold(link_.id, capacity)) {
      case Connections::Fit::Yes:
        co_return std::nullopt;
      case Connections::Fit::TooMuch:
        co_return IpcError::io(
            "the unfinished lines of the pipe's connections reached their memory limit, and this one holds the most");
      case Connections::Fit::Wait:
        break;
    }
    // Another connection was told to let its memory go; it does so on its next turn, and the
    // wait ends then (or after a while, to look again).
    if (!pause) pause = std::make_shared<asio::steady_timer>(link_.socket.get_executor());
    pause->expires_after(std::chrono::milliseconds(50));
    link_.connections->on_release([pause] {
      asio::post(pause->get_executor(), [pause] { pause->cancel(); });
    });
    (void)co_await pause->async_wait(use_nothrow);
  }
}

}  // namespace mewlark::ipc::detail
