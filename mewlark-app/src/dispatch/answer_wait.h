#pragma once
// Waiting for the user's answer of one pending request: the first of the helper's hang-up, the
// one-shot channel, the deadline and the page that shows it being gone past its grace.

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mewlark/app/dispatch/page_presence.h"
#include "mewlark/app/oneshot.h"
#include "mewlark/ipc/server.h"

namespace mewlark::dispatch_detail {

enum class WaitEnd { Answered, Disconnected, SenderDropped, Timeout, NoPage };

inline std::string_view reason_text(WaitEnd end) {
  switch (end) {
    case WaitEnd::Disconnected: return "helper-disconnected";
    case WaitEnd::SenderDropped: return "sender-dropped";
    case WaitEnd::Timeout: return "user-timeout";
    case WaitEnd::NoPage: return "no-page";
    case WaitEnd::Answered: break;
  }
  return "";
}

template <class T>
struct WaitResult {
  WaitEnd end = WaitEnd::Timeout;
  std::optional<T> value;
};

// Returns once no page can show a request: the page is down and its grace is over. Never returns
// while the page stays up.
inline asio::awaitable<void> wait_until_no_page(std::shared_ptr<PagePresence> presence) {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  auto executor = co_await asio::this_coro::executor;
  auto changed = std::make_shared<Channel>(executor, 1);
  const auto subscription =
      PagePresence::subscribe(presence, [changed] { changed->try_send(std::error_code{}, true); });
  asio::steady_timer timer(executor);
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const auto from = presence->gone_from();
    if (!from) {
      co_await changed->async_receive(asio::use_awaitable);
      continue;
    }
    if (PagePresence::Clock::now() >= *from) co_return;
    timer.expires_at(*from);
    (void)co_await (timer.async_wait(asio::use_awaitable) || changed->async_receive(asio::use_awaitable));
  }
}

template <class T>
asio::awaitable<WaitResult<T>> wait_for_answer(OneShotReceiver<T>& receiver, ipc::DisconnectSignal signal,
                                               std::chrono::milliseconds deadline,
                                               std::shared_ptr<PagePresence> presence) {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  auto executor = co_await asio::this_coro::executor;
  auto settled = std::make_shared<Channel>(executor, 1);
  receiver.on_settled([settled] { settled->try_send(std::error_code{}, true); });
  asio::steady_timer timer(executor, deadline);

  auto channel_result = [&]() -> WaitResult<T> {
    if (auto value = receiver.take()) return {WaitEnd::Answered, std::move(value)};
    return {WaitEnd::SenderDropped, std::nullopt};
  };

  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (ipc::wait_for_disconnect(signal) ||
                         settled->async_receive(asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable) || wait_until_no_page(std::move(presence)));
  receiver.on_settled([] {});
  // Whatever woke us, a hang-up and a settled channel seen at the same time are taken in a
  // random order; the channel always comes before the deadline.
  const bool hung_up = signal.is_set();
  const bool has_settled = receiver.settled();
  if (hung_up && has_settled) {
    if (std::chrono::steady_clock::now().time_since_epoch().count() & 1) co_return WaitResult<T>{WaitEnd::Disconnected, {}};
    co_return channel_result();
  }
  if (hung_up) co_return WaitResult<T>{WaitEnd::Disconnected, {}};
  // An answer that came as the page went still counts: the user decided on what the page showed.
  if (has_settled) co_return channel_result();
  if (first.index() == 3) co_return WaitResult<T>{WaitEnd::NoPage, {}};
  co_return WaitResult<T>{WaitEnd::Timeout, {}};
}

}  // namespace mewlark::dispatch_detail
