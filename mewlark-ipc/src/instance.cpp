/*
 * Asks an app that is already running to show its bar, over the same line protocol the hook
 * helpers use. The stored nonce gives the pipe name, one request line is sent, and a single reply
 * line must equal the expected JSON. The caller is blocked meanwhile on an event loop of its own,
 * and gets back either success or a PipeError saying which step failed.
 */
#include "mewlark/ipc/instance.h"

#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/protocol.h"

namespace mewlark::ipc {

namespace {

constexpr size_t kMaxReplyBytes = 4096;

PipeError failure(std::string text) { return PipeError{std::move(text), 0, false}; }

asio::awaitable<std::expected<void, PipeError>> show_bar_round_trip(std::string pipe_name,
                                                                    std::chrono::milliseconds limit) {
  auto sent = co_await send_hook_line(std::move(pipe_name), to_json_compact(show_bar_request()),
                                      std::string(kPipeConnectTimeoutText));
  if (!sent) co_return std::unexpected(sent.error());
  // `limit` bounds this read alone; connecting and sending come before it and are not given the
  // limit.
  const ReplyRead read = co_await read_reply_line(*sent, limit, kMaxReplyBytes);
  if (read.kind == ReplyRead::Kind::TimedOut) {
    co_return std::unexpected(PipeError{std::string(kPipeTimeoutText), 0, true});
  }
  if (read.kind != ReplyRead::Kind::Line) {
    co_return std::unexpected(failure(read.data.empty() ? std::string("no reply") : "no reply: " + read.data));
  }
  // A blank reply parses without error but yields no value, so the three tests must stay in this
  // order: no error, then a value, then its content.
  auto parsed = parse_line(read.data);
  if (!parsed || !*parsed || (*parsed)->value != bar_shown_reply()) {
    co_return std::unexpected(failure("unexpected reply"));
  }
  co_return std::expected<void, PipeError>();
}

}  // namespace

Json show_bar_request() { return Json{{"source", "mewlark-app"}, {"type", "show_bar"}}; }

bool is_show_bar_request(const Json& message) {
  // Asked of every request line: the two-member object is built once, and anything else of
  // another size is told apart without comparing members.
  static const Json request = show_bar_request();
  return message.is_object() && message.size() == request.size() && message == request;
}

Json bar_shown_reply() { return Json{{"type", "bar_shown"}}; }

// Only names the file, in the nonce's directory; neither is created here.
std::filesystem::path instance_lock_path() { return session_nonce_path().parent_path() / "app.lock"; }

std::expected<void, PipeError> ask_running_app_to_show_bar(std::chrono::milliseconds limit) {
  // Only this product's own nonce: the earlier product's file names another program's pipe.
  const std::optional<std::string> nonce = read_session_nonce(session_nonce_path());
  if (!nonce) return std::unexpected(failure(std::string(kNonceNotFoundText)));
  asio::io_context runtime(1);
  // This text is what the caller sees if the coroutine ends in an exception, because the
  // completion handler then leaves `result` alone.
  std::expected<void, PipeError> result = std::unexpected(failure("the request did not run"));
  asio::co_spawn(runtime, show_bar_round_trip(pipe_name_for(*nonce), limit),
                 [&result](std::exception_ptr e, std::expected<void, PipeError> done) {
                   if (!e) result = std::move(done);
                 });
  // Returns once the coroutine has finished, so the handler's reference to the local `result`
  // stays valid.
  runtime.run();
  return result;
}

}  // namespace mewlark::ipc
