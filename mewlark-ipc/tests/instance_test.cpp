/*
 * Checks the exchange in which a second launch asks the running app to show its bar. The first
 * test pins down which messages count as that request. The round-trip tests write a nonce file,
 * serve the matching pipe with one of the small handlers and call ask_running_app_to_show_bar,
 * which has to find the server through that nonce. Failures are told apart by error text and the
 * timed_out flag.
 */
#include "mewlark/ipc/instance.h"

#include <atomic>

#include <gtest/gtest.h>

#include "ipc_test_support.h"
#include "mewlark/base/paths.h"
#include "mewlark/ipc/protocol.h"

namespace mewlark::ipc {
namespace {

namespace fs = std::filesystem;
using testing::PipeEnvFixture;
using testing::ServerHarness;
using namespace std::chrono_literals;

TEST(ShowBarRequest, OnlyTheExactRequestCounts) {
  struct Case {
    const char* name;
    Json message;
    bool expected;
  };
  // The second case differs from a request by its added session_id, so extra keys are enough to
  // disqualify a message.
  const Case cases[] = {
      {"the request", show_bar_request(), true},
      {"the request as the relay would enrich a payload",
       Json{{"source", "mewlark-app"}, {"type", "show_bar"}, {"session_id", "s1"}}, false},
      {"a payload with the same type", Json{{"source", "claude"}, {"type", "show_bar"}}, false},
      {"the type alone", Json{{"type", "show_bar"}}, false},
      {"not an object", Json("show_bar"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_show_bar_request(c.message), c.expected) << c.name;
}

// The handler is a plain function without state of its own, so the count is global. It is atomic
// because the harness runs handlers on its pool threads while the test reads it.
std::atomic<int> g_requests{0};

asio::awaitable<std::optional<Json>> answering_app(Json message, DisconnectSignal) {
  if (!is_show_bar_request(message)) co_return std::nullopt;
  ++g_requests;
  co_return bar_shown_reply();
}
asio::awaitable<std::optional<Json>> silent_app(Json, DisconnectSignal) { co_return std::nullopt; }
asio::awaitable<std::optional<Json>> other_reply_app(Json, DisconnectSignal) {
  co_return Json{{"type", "permission_response"}, {"request_id", ""}, {"allow", false}};
}

class ShowBarRoundTrip : public PipeEnvFixture {
 protected:
  void SetUp() override {
    // The base must run first: it points LOCALAPPDATA at the temporary folder the nonce file goes
    // into. It also builds pipe_name_ from this same nonce, which is how both sides meet.
    PipeEnvFixture::SetUp();
    ASSERT_TRUE(write_session_nonce("0123456789ab4def").has_value());
  }
};

TEST_F(ShowBarRoundTrip, TheRunningAppIsAskedOnceAndAnswers) {
  g_requests = 0;
  ServerHarness server(pipe_name_, answering_app);
  std::expected<void, PipeError> shown;
  // Early attempts may fail while the server is still starting. The count of 1 below shows that
  // none of them reached the handler.
  ASSERT_TRUE(testing::wait_until([&] { return (shown = ask_running_app_to_show_bar(2s)).has_value(); }))
      << shown.error().text;
  EXPECT_EQ(g_requests.load(), 1);
}

TEST_F(ShowBarRoundTrip, NoRunningAppAnswersIsAnError) {
  struct Case {
    const char* name;
    HookHandler server;  // none: nobody serves the pipe
    bool remove_nonce;
    std::string text;
    bool timed_out;
  };
  const Case cases[] = {
      {"no nonce file", nullptr, true, std::string(kNonceNotFoundText), false},
      {"a stale nonce", nullptr, false, "No such file or directory (os error 2)", false},
      {"an app that does not answer", silent_app, false, std::string(kPipeTimeoutText), true},
      {"an app that answers something else", other_reply_app, false, "unexpected reply", false},
  };
  for (const Case& c : cases) {
    if (c.remove_nonce) {
      fs::remove(session_nonce_path());
    } else {
      // Written anew each time because the first case deletes the file.
      ASSERT_TRUE(write_session_nonce("0123456789ab4def").has_value());
    }
    // Lives for one round only: its destructor stops the server and frees the pipe name for the
    // next case.
    std::optional<ServerHarness> server;
    if (c.server) {
      server.emplace(pipe_name_, c.server);
      // Waits until the pipe accepts connections, otherwise the ask could fail with the error of
      // an absent server instead of the expected one.
      ASSERT_TRUE(testing::wait_until([&] { return platform::pipes().connect(pipe_name_).has_value(); })) << c.name;
    }
    auto shown = ask_running_app_to_show_bar(300ms);
    ASSERT_FALSE(shown.has_value()) << c.name;
    EXPECT_EQ(shown.error().text, c.text) << c.name;
    EXPECT_EQ(shown.error().timed_out, c.timed_out) << c.name;
  }
}

}  // namespace
}  // namespace mewlark::ipc
