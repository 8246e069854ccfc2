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
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/app/oneshot.h"
#include "mewlark/ipc/server.h"

namespace mewlark::dispatch_detail {

// Why a wait ended without an answer, as the log and the page's timeout event say it.
inline std::string_view reason_text(TripEnd end) {
  switch (end) {
    case TripEnd::HungUp: return "helper-disconnected";
    case TripEnd::AnswerDropped: return "sender-dropped";
    case TripEnd::TimedOut: return "user-timeout";
    case TripEnd::NoPage: return "no-page";
    case TripEnd::Answered:
    case TripEnd::Closing:
    case TripEnd::Refused:
    case TripEnd::ClosedWhileWaiting: break;
  }
  return "";
}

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

// The first of: the answer (Answered), the helper's hang-up (HungUp), the answer going away
// (AnswerDropped), the deadline (TimedOut), the page gone past its grace (NoPage).
template <class T>
asio::awaitable<TripResult<T>> wait_for_answer(OneShotReceiver<T>& receiver, ipc::DisconnectSignal signal,
                                               std::chrono::milliseconds deadline,
                                               std::shared_ptr<PagePresence> presence) {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  auto executor = co_await asio::this_coro::executor;
  auto settled = std::make_shared<Channel>(executor, 1);
  receiver.on_settled([settled] { settled->try_send(std::error_code{}, true); });
  asio::steady_timer timer(executor, deadline);

  auto channel_result = [&]() -> TripResult<T> {
    if (auto value = receiver.take()) return {TripEnd::Answered, std::move(value)};
    return {TripEnd::AnswerDropped, std::nullopt};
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
    if (std::chrono::steady_clock::now().time_since_epoch().count() & 1) co_return TripResult<T>{TripEnd::HungUp, {}};
    co_return channel_result();
  }
  if (hung_up) co_return TripResult<T>{TripEnd::HungUp, {}};
  // An answer that came as the page went still counts: the user decided on what the page showed.
  if (has_settled) co_return channel_result();
  if (first.index() == 3) co_return TripResult<T>{TripEnd::NoPage, {}};
  co_return TripResult<T>{TripEnd::TimedOut, {}};
}

}  // namespace mewlark::dispatch_detail
