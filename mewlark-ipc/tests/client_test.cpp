/*
 * Checks how a client finds the session nonce, connects to the pipe and sends its line.
 * PipeEnvFixture gives each test its own LOCALAPPDATA folder and a pipe name, so nonce files and
 * sockets stay apart from a real installation. The connect tests are parameterized by a bool and
 * go through connect_once and send_once, which reduce either client's result to a ConnectResult.
 * Most of them face real sockets, while the test about another user's server puts a fake pipe
 * backend in place first.
 */
#include "mewlark/ipc/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <gtest/gtest.h>

#include "ipc_test_support.h"
#include "mewlark/base/paths.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/platform/pipe_fake.h"

namespace mewlark::ipc {
namespace {

namespace fs = std::filesystem;
using testing::PipeEnvFixture;
using testing::RawClient;
using namespace std::chrono_literals;

class NonceLookupTest : public PipeEnvFixture {
 protected:
  // Creates the parent folders and replaces earlier content, so a test can rewrite the same file
  // case after case.
  void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

TEST_F(NonceLookupTest, ReadsTheTrimmedContentOrNothing) {
  const fs::path file = root_ / "n";
  struct Case {
    std::string content;
    std::optional<std::string> nonce;
  };
  // White space is cut at both ends but kept inside, and a blank file counts as no nonce. In
  // "01234\xC3\x28" the byte C3 opens a two-byte UTF-8 sequence that 28 can't continue, so the
  // whole content is rejected rather than shortened.
  const std::vector<Case> cases = {
      {"0123456789ab4def", "0123456789ab4def"},
      {"0123456789ab4def\n  ", "0123456789ab4def"},
      {"  a b  ", "a b"},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"01234\xC3\x28", std::nullopt},
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    write(file, c.content);
    EXPECT_EQ(read_session_nonce(file), c.nonce) << c.content;
  }
  EXPECT_EQ(read_session_nonce(root_ / "missing"), std::nullopt);
  EXPECT_EQ(read_session_nonce(root_), std::nullopt);  // a folder
}

TEST_F(NonceLookupTest, MewlarkFileFirstThenTindrel) {
  const fs::path current = root_ / "Mewlark" / "runtime" / "session.nonce";
  const fs::path legacy = root_ / "Tindrel" / "runtime" / "session.nonce";
  EXPECT_EQ(session_nonce_path(), current);
  EXPECT_EQ(legacy_session_nonce_path(), legacy);

  // The steps build on each other: no file, the legacy file alone, a blank current file beside it,
  // then a filled current file. The blank one must not hide the legacy nonce.
  EXPECT_EQ(find_session_nonce(), std::nullopt);
  write(legacy, "tindrel0000004aa");
  EXPECT_EQ(find_session_nonce(), "tindrel0000004aa");
  write(current, "   ");
  EXPECT_EQ(find_session_nonce(), "tindrel0000004aa");
  write(current, "mewlark0000004aa");
  EXPECT_EQ(find_session_nonce(), "mewlark0000004aa");
}

// Runs one client coroutine on a single-threaded io_context, as the helpers do.
template <class T>
T run_client(std::function<asio::awaitable<T>()> op) {
  // An optional lets T go without a default constructor. The coroutine fills it before returning,
  // and the reference captures hold because run_helper_runtime returns only after the operation
  // has finished.
  std::optional<T> result;
  int code = run_helper_runtime([&]() -> asio::awaitable<int> {
    result.emplace(co_await op());
    // An arbitrary exit code, checked below to show that the runtime hands back the coroutine's
    // own value.
    co_return 7;
  });
  EXPECT_EQ(code, 7);
  return std::move(*result);
}

// The outcome of a connect; the socket itself is closed inside the runtime that owns it.
using ConnectResult = std::expected<void, PipeError>;

// Keeps just the error or the success. The socket stays in the caller's temporary and is destroyed
// in the coroutine, while its io_context still exists.
ConnectResult outcome(const std::expected<PipeSocket, PipeError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

ConnectResult connect_once(const std::string& name, std::string timeout_text) {
  return run_client<ConnectResult>([&]() -> asio::awaitable<ConnectResult> {
    co_return outcome(co_await connect_hook_pipe(name, timeout_text));
  });
}

// Both clients keep the same connect rules: the asynchronous one (round trips, the launcher) and
// the blocking one (the relay's fire-and-forget send, which connects and writes in one call).
class ClientConnectTest : public PipeEnvFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool blocking() const { return GetParam(); }
  // Connects (the blocking client also writes `line`); the socket is closed again.
  ConnectResult connect_once(const std::string& name, std::string timeout_text, std::string line = "{}") {
    if (blocking()) return send_hook_line_blocking(name, std::move(line), timeout_text);
    // The qualification is needed: the member of the same name hides the free function, and an
    // unqualified call would recurse.
    return ipc::connect_once(name, std::move(timeout_text));
  }
  // Connects and writes the line.
  ConnectResult send_once(const std::string& name, std::string line) {
    if (blocking()) return send_hook_line_blocking(name, std::move(line), "t");
    // The asynchronous client's send hands back a socket like its connect does, so outcome()
    // serves both.
    return run_client<ConnectResult>([&]() -> asio::awaitable<ConnectResult> {
      co_return outcome(co_await send_hook_line(name, line, "t"));
    });
  }

  // A bare listener that never accepts on its own: with a backlog of 0 the kernel queues one
  // client and answers "busy" to the next.
  std::unique_ptr<platform::PipeListener> busy_listener() {
    auto listener = platform::pipes().listen(pipe_name_, 0);
    EXPECT_TRUE(listener.has_value());
    // This connection takes the single place in the queue. It is kept in a member because a local
    // would be closed on return, before the test makes its own attempt.
    queued_ = platform::pipes().connect(pipe_name_);
    EXPECT_TRUE(queued_.has_value());
    return listener ? std::move(*listener) : nullptr;
  }
  std::expected<platform::PipeStream, platform::PipeFailure> queued_;
};

TEST_P(ClientConnectTest, NoServerGivesTheNotFoundErrorAtOnce) {
  auto result = connect_once(pipe_name_, std::string(kPipeTimeoutText));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_error, ENOENT);
  EXPECT_EQ(result.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(result.error().timed_out);
}

TEST_P(ClientConnectTest, StaleNonceNamesAPipeNobodyServes) {
  // A launch that ended without Quit leaves its nonce file behind.
  ASSERT_TRUE(write_session_nonce("0123456789ab4def").has_value());
  auto nonce = find_session_nonce();
  ASSERT_EQ(nonce, "0123456789ab4def");
  auto result = connect_once(pipe_name_for(*nonce), std::string(kPipeConnectTimeoutText));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_error, ENOENT);
  EXPECT_FALSE(result.error().timed_out);
}

TEST_P(ClientConnectTest, StaleSocketFileIsRefusedAtOnce) {
  // A server that ended without removing its socket file.
  auto path = platform::pipe_socket_path(pipe_name_).value();
  // bind() creates the socket file but not its folder.
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the cleared struct as
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The socket is bound but never listens, and closing it doesn't unlink the file. A connect
  // therefore finds the path and gets ECONNREFUSED, unlike the ENOENT of a missing file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto result = connect_once(pipe_name_, std::string(kPipeTimeoutText));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_error, ECONNREFUSED);
  EXPECT_FALSE(result.error().timed_out);
}

TEST_P(ClientConnectTest, BusyServerTimesOutWithTheCallersText) {
  auto listener = busy_listener();
  // Nobody accepts between the rounds, so the queue is still full for the second text. The error
  // must carry whichever text the caller passed in.
  for (auto text : {kPipeTimeoutText, kPipeConnectTimeoutText}) {
    const auto start = std::chrono::steady_clock::now();
    auto result = connect_once(pipe_name_, std::string(text));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().timed_out);
    EXPECT_EQ(result.error().text, text);
    EXPECT_GE(waited, 190ms);  // it kept retrying up to the deadline
  }
}

TEST_P(ClientConnectTest, BusyServerThatFreesUpInTimeIsReached) {
  auto listener = busy_listener();
  // The main thread is held up in the connect, so room has to be made from another one. The 50 ms
  // pause lets the first attempts meet a full queue and is well below the 190 ms that the timeout
  // test sees at least.
  std::thread freer([&] {
    std::this_thread::sleep_for(50ms);
    auto accepted = listener->accept();  // takes the queued client, making room for ours
    EXPECT_TRUE(accepted.has_value());
  });
  auto result = connect_once(pipe_name_, std::string(kPipeTimeoutText));
  // Joined before the check and before the listener goes away, since the thread uses the listener
  // by reference.
  freer.join();
  EXPECT_TRUE(result.has_value()) << result.error().text;
}

TEST_P(ClientConnectTest, SendsExactlyTheLineAndOneLineBreak) {
  // With room in the queue the client can connect, write and close before anyone accepts; the
  // kernel keeps the bytes for the later accept, so one thread is enough.
  auto listener = platform::pipes().listen(pipe_name_, 4).value();
  auto sent = send_once(pipe_name_, "{\"a\":\"\xC3\xA9\"}");
  ASSERT_TRUE(sent.has_value()) << sent.error().text;

  auto server_end = listener->accept();
  ASSERT_TRUE(server_end.has_value());
  std::string bytes;
  // A read that fails for now returns -1 and is tried again; only 0, the client's close, ends the
  // loop. Stopping at the first bytes could miss a second line break.
  ASSERT_TRUE(testing::wait_until([&] {
    char buf[256];
    const ssize_t n = ::read(server_end->native_handle(), buf, sizeof buf);
    if (n > 0) bytes.append(buf, static_cast<size_t>(n));
    return n == 0;  // end of stream
  }));
  EXPECT_EQ(bytes, "{\"a\":\"\xC3\xA9\"}\n");
}

TEST_P(ClientConnectTest, ServerOfAnotherUserIsRefused) {
  platform::FakePipes fake;
  // Declared after the fake, so it is destroyed first and the fake outlives its use as the
  // backend.
  platform::ScopedPipes scoped(fake);
  auto listener = fake.listen(pipe_name_, 4).value();
  fake.set_peer_uid(4242);
  auto result = connect_once(pipe_name_, std::string(kPipeTimeoutText));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_error, EACCES);

  // Same listener and name, only the uid changes, so the refusal above came from the owner check
  // alone.
  fake.set_peer_uid(fake.own_uid());
  EXPECT_TRUE(connect_once(pipe_name_, std::string(kPipeTimeoutText)).has_value());
}

// Runs each TEST_P twice; false selects the asynchronous client and true the blocking one.
INSTANTIATE_TEST_SUITE_P(Clients, ClientConnectTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Blocking" : "Asynchronous";
                         });

TEST(HelperRuntime, ReturnsTheMainOperationsResultFromOneThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  int code = run_helper_runtime([&]() -> asio::awaitable<int> {
    // The timer makes the coroutine suspend, so the thread id is taken after a resume from the
    // event loop and not just during the first run.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    ran_on = std::this_thread::get_id();
    co_return 99;
  });
  EXPECT_EQ(code, 99);
  EXPECT_EQ(ran_on, caller);
}

}  // namespace
}  // namespace mewlark::ipc
