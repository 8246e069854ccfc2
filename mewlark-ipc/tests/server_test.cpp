#include "mewlark/ipc/server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ipc_test_support.h"
#include "mewlark/ipc/client.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/platform/pipe_fake.h"

namespace mewlark::ipc {
namespace {

using testing::LogCapture;
namespace fs = std::filesystem;
using testing::PipeEnvFixture;
using testing::RawClient;
using testing::ServerHarness;
using testing::wait_until;
using namespace std::chrono_literals;

// What the test handler saw, and a gate that holds requests marked "hold".
struct Recorder {
  std::mutex mutex;
  std::vector<Json> requests;
  std::vector<bool> gone_when_done;  // the signal's flag when each request finished
  std::optional<DisconnectSignal> gate;

  size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  size_t finished() {
    std::lock_guard lock(mutex);
    return gone_when_done.size();
  }
};

// {"n":k} is answered with {"n":k}; "hold" waits for the gate first; "wait_user" waits until the
// helper hangs up and answers nothing (or, with "answer anyway", a reply nobody reads); "event"
// (a one-way event) is answered with nothing; {"big":k} with a reply of k bytes; anything but an
// object is echoed back.
asio::awaitable<std::optional<Json>> test_handler(std::shared_ptr<Recorder> rec, Json request, DisconnectSignal signal) {
  {
    std::lock_guard lock(rec->mutex);
    rec->requests.push_back(request);
  }
  std::optional<Json> reply;
  if (!request.is_object()) {
    reply = Json{{"echo", request}};
  } else if (request.contains("event")) {
  } else if (request.contains("big")) {
    reply = Json{{"pad", std::string(request["big"].get<size_t>(), 'x')}};
  } else if (request.contains("wait_user")) {
    co_await wait_for_disconnect(signal);
    if (request["wait_user"] == "answer anyway") reply = Json{{"late", true}};
  } else {
    if (request.contains("hold")) co_await wait_for_disconnect(*rec->gate);
    reply = Json{{"n", request["n"]}};
  }
  std::lock_guard lock(rec->mutex);
  rec->gone_when_done.push_back(signal.is_set());
  co_return reply;
}

// Every case runs on a pool of two threads with a strand per connection, and on a loop of one
// thread as the application serves the pipe.
class PipeServerTest : public PipeEnvFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    stop_server();
    logs_.reset();
    PipeEnvFixture::TearDown();
  }

  // Log records from now until the server has stopped.
  LogCapture& capture_logs() { return logs_.emplace(); }

  void stop_server() {
    if (server_) server_->stop();
    rec_->gate.reset();  // its channel belongs to the server's io_context
    server_.reset();
  }

  void start(ServerOptions options = {}) {
    options.watch_interval = 10ms;
    options.one_thread = GetParam();
    auto rec = rec_;
    server_ = std::make_unique<ServerHarness>(
        pipe_name_, [rec](Json request, DisconnectSignal signal) { return test_handler(rec, std::move(request), std::move(signal)); },
        options);
    rec_->gate.emplace(server_->io().get_executor());
  }

  RawClient client() {
    auto c = RawClient::connect(pipe_name_);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : RawClient();
  }

  static std::optional<Json> reply(RawClient& c, std::chrono::milliseconds limit = 3000ms) {
    auto line = c.read_line(limit);
    if (!line) return std::nullopt;
    return parse_json(*line);
  }

  fs::path socket_path() const { return platform::pipe_socket_path(pipe_name_).value(); }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::unique_ptr<ServerHarness> server_;
  std::optional<LogCapture> logs_;
};

TEST_P(PipeServerTest, TwoLinesInOneWriteAreAnsweredInOrder) {
  start();
  auto c = client();
  c.send("{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(reply(c), (Json{{"n", 1}}));
  EXPECT_EQ(reply(c), (Json{{"n", 2}}));
}

TEST_P(PipeServerTest, HelperThatWritesAndClosesAtOnceIsReportedGone) {
  auto& logs = capture_logs();
  start();
  auto c = client();
  c.send("{\"wait_user\":true}\n");
  c.close();
  ASSERT_TRUE(wait_until([&] { return rec_->finished() == 1; }));
  EXPECT_TRUE(rec_->gone_when_done[0]);
  EXPECT_TRUE(logs.contains("helper disconnected mid-decision; cancelling handler"));
}

// A relay that has gone must cancel its request even when more of its data waits unread: in the
// server's line buffer (both lines in one write) or still in the socket (second line sent later).
TEST_P(PipeServerTest, HelperThatWritesTwoBlockingLinesAndClosesIsReportedGoneForBoth) {
  for (const bool one_write : {true, false}) {
    SCOPED_TRACE(one_write ? "both lines in one write" : "second line sent while the first waits");
    rec_ = std::make_shared<Recorder>();
    start();
    auto c = client();
    if (one_write) {
      c.send("{\"wait_user\":1}\n{\"wait_user\":2}\n");
    } else {
      c.send("{\"wait_user\":1}\n");
      ASSERT_TRUE(wait_until([&] { return rec_->count() == 1; }));
      c.send("{\"wait_user\":2}\n");
    }
    c.close();
    ASSERT_TRUE(wait_until([&] { return rec_->finished() == 2; })) << rec_->finished() << " finished";
    EXPECT_TRUE(rec_->gone_when_done[0]);
    EXPECT_TRUE(rec_->gone_when_done[1]);
    stop_server();
  }
}

TEST_P(PipeServerTest, ReplyToAHelperThatLeftEndsTheConnection) {
  auto& logs = capture_logs();
  start();
  auto c = client();
  c.send("{\"wait_user\":\"answer anyway\"}\n");
  c.close();
  ASSERT_TRUE(wait_until([&] { return logs.contains("write failed (peer gone) error=Broken pipe (os error 32)"); }));
}

TEST_P(PipeServerTest, SecondLineIsReadOnlyAfterTheFirstReply) {
  auto& logs = capture_logs();
  start();
  auto c = client();
  c.send("{\"n\":1,\"hold\":true}\n");
  ASSERT_TRUE(wait_until([&] { return rec_->count() == 1; }));
  c.send("{\"n\":2}\n");
  EXPECT_EQ(c.read_line(200ms), std::nullopt);
  EXPECT_EQ(rec_->count(), 1u);

  rec_->gate->set();
  EXPECT_EQ(reply(c), (Json{{"n", 1}})) << logs.text();
  EXPECT_EQ(reply(c), (Json{{"n", 2}}));
  // Data waiting behind the held request meant the helper was still there.
  EXPECT_FALSE(rec_->gone_when_done[0]);
}

TEST_P(PipeServerTest, RequestsCountAsSettledOnlyOnceTheirReplyIsWritten) {
  start();
  EXPECT_TRUE(wait_for_requests_settled(0ms));
  auto c = client();
  c.send("{\"n\":1,\"hold\":true}\n");
  ASSERT_TRUE(wait_until([&] { return rec_->count() == 1; }));
  EXPECT_FALSE(wait_for_requests_settled(50ms));  // still being decided

  rec_->gate->set();
  EXPECT_TRUE(wait_for_requests_settled(3000ms));
  // Settled means written: the reply is already there to read.
  EXPECT_EQ(reply(c, 0ms), (Json{{"n", 1}}));
}

TEST_P(PipeServerTest, BadJsonIsSkippedAndOtherJsonReachesTheHandler) {
  auto& logs = capture_logs();
  start();
  auto c = client();
  c.send("{bad\n\xEF\xBB\xBF  \r\n[7]\n{\"n\":3}\n");
  EXPECT_EQ(reply(c), (Json{{"echo", Json::array({7})}}));
  EXPECT_EQ(reply(c), (Json{{"n", 3}}));
  EXPECT_EQ(rec_->count(), 2u);
  const std::string text = logs.text();
  EXPECT_NE(text.find("malformed JSON"), std::string::npos);
  EXPECT_NE(text.find("line=\"{bad\""), std::string::npos);
}

TEST_P(PipeServerTest, MalformedLineIsLoggedAsABoundedPrefix) {
  auto& logs = capture_logs();
  start();
  auto c = client();
  const std::string bad = "{\"tool_input\":\"" + std::string(100'000, 'x');  // never closed
  c.send(bad + "\n{\"n\":9}\n");
  EXPECT_EQ(reply(c), (Json{{"n", 9}}));
  const std::string text = logs.text();
  EXPECT_NE(text.find("malformed JSON"), std::string::npos);
  EXPECT_NE(text.find("line=\"{\\\"tool_input\\\":\\\"xxxx"), std::string::npos) << text.substr(0, 3000);
  EXPECT_NE(text.find("line_bytes=100015"), std::string::npos);
  EXPECT_LT(text.size(), 10'000u) << text.substr(0, 3000);  // neither the line nor the parser's quote of it is there whole
}

TEST_P(PipeServerTest, InvalidUtf8EndsTheConnection) {
  auto& logs = capture_logs();
  start();
  auto c = client();
  c.send("{\"n\":\"\xC3\x28\"}\n{\"n\":4}\n");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(rec_->count(), 0u);
  EXPECT_TRUE(logs.contains("connection closed error=io error: stream did not contain valid UTF-8"));
}

TEST_P(PipeServerTest, OverlongLineEndsTheConnection) {
  auto& logs = capture_logs();
  ServerOptions options;
  options.max_line_bytes = 64;
  start(options);
  auto within = client();
  within.send("{\"n\":5,\"pad\":\"" + std::string(30, 'x') + "\"}\n");
  EXPECT_EQ(reply(within), (Json{{"n", 5}}));

  auto c = client();
  c.send("{\"pad\":\"" + std::string(200, 'x'));  // no line break yet: still too long
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(logs.contains("line longer than 64 bytes"));
  EXPECT_EQ(rec_->count(), 1u);
}

TEST_P(PipeServerTest, LastLineWithoutLineBreakIsHandled) {
  start();
  auto c = client();
  c.send("{\"n\":6}");
  c.shutdown_write();
  EXPECT_EQ(reply(c), (Json{{"n", 6}}));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_P(PipeServerTest, StaleSocketFileIsReplacedAndOwnSocketRemovedAtStop) {
  // What a crashed launch leaves behind.
  fs::create_directories(socket_path().parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  start();
  auto c = client();
  c.send("{\"n\":7}\n");
  EXPECT_EQ(reply(c), (Json{{"n", 7}}));

  struct stat st{};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(server_->stop());
  EXPECT_FALSE(fs::exists(socket_path()));
}

// At the cap a new client takes the place of the connection that has waited longest for a line;
// a connection whose request is being decided keeps its place, and while every one is, new
// clients wait in the queue.
TEST_P(PipeServerTest, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
  auto& logs = capture_logs();
  ServerOptions options;
  options.max_connections = 2;
  options.retry_delay = 20ms;
  start(options);
  auto older = client();
  older.send("{\"n\":1}\n");
  EXPECT_EQ(reply(older), (Json{{"n", 1}}));
  auto newer = client();
  newer.send("{\"n\":2}\n");
  EXPECT_EQ(reply(newer), (Json{{"n", 2}}));

  auto third = client();
  third.send("{\"n\":3}\n");
  EXPECT_EQ(reply(third), (Json{{"n", 3}}));
  EXPECT_TRUE(older.closed_by_peer());
  EXPECT_TRUE(logs.contains("connection closed error=io error: closed to make room for a new connection"));
  newer.send("{\"n\":4}\n");
  EXPECT_EQ(reply(newer), (Json{{"n", 4}}));

  // Both places held by requests being decided: the next client waits until one is answered.
  newer.send("{\"n\":5,\"hold\":true}\n");
  third.send("{\"n\":6,\"hold\":true}\n");
  ASSERT_TRUE(wait_until([&] { return rec_->count() == 6; }));
  auto waiting = client();  // the kernel queues it; the server does not take it yet
  waiting.send("{\"n\":7}\n");
  EXPECT_EQ(waiting.read_line(150ms), std::nullopt);
  EXPECT_TRUE(logs.contains("failed to create pipe instance error=all 2 pipe instances are busy"));
  rec_->gate->set();
  EXPECT_EQ(reply(newer), (Json{{"n", 5}}));
  EXPECT_EQ(reply(third), (Json{{"n", 6}}));
  EXPECT_EQ(reply(waiting), (Json{{"n", 7}}));
}

// Clients that never complete a line are closed after the time-out, so they cannot hold every
// slot; one whose request waits for the user is left alone however long that takes.
TEST_P(PipeServerTest, ConnectionsThatCompleteNoLineTimeOutButAPendingDecisionDoesNot) {
  auto& logs = capture_logs();
  ServerOptions options;
  options.max_connections = 3;
  options.retry_delay = 20ms;
  options.line_timeout = 150ms;
  start(options);

  auto waiting = client();
  waiting.send("{\"n\":1,\"hold\":true}\n");
  ASSERT_TRUE(wait_until([&] { return rec_->count() == 1; }));
  auto idle = client();
  auto stalled = client();
  stalled.send("{\"n\":");  // a line begun and never finished
  // Every slot is taken; the next client is served only once the silent ones are closed.
  auto next = client();
  next.send("{\"n\":3}\n");
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_EQ(reply(next), (Json{{"n", 3}}));
  EXPECT_TRUE(logs.contains("connection closed error=io error: no complete line within 150 ms"));

  // Many time-outs later the held request is still there, and its answer gets through.
  EXPECT_EQ(waiting.read_line(600ms), std::nullopt);
  rec_->gate->set();
  EXPECT_EQ(reply(waiting), (Json{{"n", 1}}));
  EXPECT_FALSE(rec_->gone_when_done[0]);
  // Back to reading, the connection is timed out again once it stays silent.
  EXPECT_TRUE(waiting.closed_by_peer());
}

// A same-user client can take a slot but not keep it. One that sends only blank lines, however
// often, must still complete a request line within the time-out counted from when the server
// began to wait for it; one that never reads its replies is closed once a reply is not taken in
// time. With every slot held by such clients, an event and a blocking request queued behind them
// still get through, and a request that waits for the user is never timed out.
TEST_P(PipeServerTest, ClientsSendingBlankLinesOrNeverReadingCannotHoldEverySlot) {
  auto& logs = capture_logs();
  ServerOptions options;
  options.max_connections = 40;
  options.retry_delay = 20ms;
  options.line_timeout = 1500ms;
  options.reply_timeout = 1500ms;
  start(options);
  std::vector<RawClient> blank, deaf;
  for (int i = 0; i < 25; ++i) {
    blank.push_back(client());
    blank.back().send("\n");
  }
  // Each asks for a reply larger than the socket buffers hold, and never reads it.
  for (int i = 0; i < 15; ++i) {
    deaf.push_back(client());
    deaf.back().send("{\"big\":524288}\n");
  }
  ASSERT_TRUE(wait_until([&] { return rec_->count() == 15; }));

  auto event = client();
  event.send("{\"event\":1}\n");
  auto blocking = client();
  blocking.send("{\"n\":2,\"hold\":true}\n");
  auto arrived = [&](std::string_view key) {
    std::lock_guard lock(rec_->mutex);
    return std::any_of(rec_->requests.begin(), rec_->requests.end(),
                       [&](const Json& r) { return r.is_object() && r.contains(key); });
  };
  // The blank-line clients keep sending, faster than the time-out.
  const auto limit = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < limit && !(arrived("event") && arrived("hold"))) {
    for (const RawClient& c : blank) c.send("\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(arrived("event")) << "the event did not get through";
  ASSERT_TRUE(arrived("hold")) << "the blocking request did not get through";
  EXPECT_TRUE(wait_until([&] { return logs.contains("connection closed error=io error: no complete line within 1500 ms"); }));
  EXPECT_TRUE(wait_until([&] { return logs.contains("connection closed error=io error: reply not taken within 1500 ms"); }));

  // The blocking request waits for the user well past both time-outs, then gets its answer.
  EXPECT_EQ(blocking.read_line(2000ms), std::nullopt);
  rec_->gate->set();
  EXPECT_EQ(reply(blocking), (Json{{"n", 2}}));
  EXPECT_FALSE(rec_->gone_when_done.back());  // the helper was there all along
}

TEST_P(PipeServerTest, ClientOfAnotherUserIsRefused) {
  auto& logs = capture_logs();
  platform::FakePipes fake;
  platform::ScopedPipes scoped(fake);
  fake.set_peer_uid(4242);
  start();
  auto stranger = client();
  stranger.send("{\"n\":1}\n");
  EXPECT_TRUE(stranger.closed_by_peer());
  EXPECT_TRUE(logs.contains("refused pipe client of another user peer_uid=4242"));

  fake.set_peer_uid(fake.own_uid());
  auto own = client();
  own.send("{\"n\":2}\n");
  EXPECT_EQ(reply(own), (Json{{"n", 2}}));
  EXPECT_EQ(rec_->count(), 1u);
  stop_server();  // before the fake goes away
}

TEST_P(PipeServerTest, ListenFailureIsLoggedAndRetried) {
  auto& logs = capture_logs();
  platform::FakePipes fake;
  platform::ScopedPipes scoped(fake);
  fake.fail_listen_with(EACCES);
  ServerOptions options;
  options.retry_delay = 10ms;
  start(options);
  ASSERT_TRUE(wait_until([&] { return logs.contains("failed to create pipe instance error=Permission denied (os error 13)"); }));
  EXPECT_TRUE(logs.contains("binding pipe server pipe=" + log::quote(pipe_name_)));

  fake.fail_listen_with(0);
  auto c = client();
  c.send("{\"n\":8}\n");
  EXPECT_EQ(reply(c), (Json{{"n", 8}}));
  stop_server();
}

// Raises the soft limit of open descriptors to `wanted` when the hard limit allows it.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Up to a thousand connections of the same user that misbehave (a leaking plugin): some connect
// and send nothing, some send an event and stay open, some trickle a line a byte at a time, and
// some send a line of nearly the 4 MiB cap and never finish it. Meanwhile helpers that behave
// are served at once: never turned away as busy, their event handled well within the 200 ms a
// relay may spend connecting (the bound below leaves room for a loaded machine; a server that
// lets such connections hold their places keeps a helper waiting until they time out, or loses
// it). The memory the unfinished lines hold stays within its budget and is given back when they go.
TEST_P(PipeServerTest, HelpersAreServedAtOnceWhateverAThousandMisbehavingConnectionsDo) {
  if (!allow_descriptors(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  ServerOptions options;
  // Misbehaving connections are not closed for being slow during the test: a helper served only
  // once they time out would wait a minute.
  options.line_timeout = 60s;
  const auto held = std::make_shared<std::atomic<size_t>>(0);
  options.held_bytes = held;
  start(options);
  client().close();  // the server is up
  const std::string path = socket_path().string();
  const size_t baseline = resident_bytes();

  enum Kind { Idle, Open, Slow, Unfinished };
  struct Flooder {
    int fd = -1;
    Kind kind = Idle;
    size_t sent = 0;
    bool gone = false;
  };
  // Not JSON from its eighth byte: when its connection ends, the line is handled as the last one
  // of the stream, and the parser gives up at once (rather than read megabytes of a string).
  const std::string unfinished = "{\"pad\":" + std::string(kMaxLineBytes - 1024, 'x');
  std::vector<Flooder> flood(1000);
  for (size_t i = 0; i < flood.size(); ++i) {
    Flooder& f = flood[i];
    f.kind = static_cast<Kind>(i % 4);
    f.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_TRUE(wait_until([&] { return ::connect(f.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }))
        << "flooder " << i << ": " << std::strerror(errno);
    if (f.kind == Open) (void)!::send(f.fd, "{\"event\":\"open\"}\n", 17, MSG_NOSIGNAL);
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> peak_held{0}, peak_resident{0};
  std::thread pusher([&] {
    for (int round = 0; !stop; ++round) {
      for (Flooder& f : flood) {
        if (f.gone) continue;
        ssize_t n = 0;
        if (f.kind == Slow && round % 50 == 0) n = ::send(f.fd, f.sent == 0 ? "{" : "x", 1, MSG_NOSIGNAL);
        if (f.kind == Unfinished && f.sent < unfinished.size())
          n = ::send(f.fd, unfinished.data() + f.sent, unfinished.size() - f.sent, MSG_NOSIGNAL);
        if (n > 0) f.sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) f.gone = true;
      }
      peak_held = std::max(peak_held.load(), held->load());
      peak_resident = std::max(peak_resident.load(), resident_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{stop, pusher};
  std::this_thread::sleep_for(500ms);  // the flood in full swing

  auto arrived = [&](const std::string& event) {
    std::lock_guard lock(rec_->mutex);
    return std::any_of(rec_->requests.begin(), rec_->requests.end(),
                       [&](const Json& r) { return r.is_object() && r.value("event", "") == event; });
  };
  std::vector<std::chrono::milliseconds> took;
  for (int k = 0; k < 10; ++k) {
    const std::string event = "helper-" + std::to_string(k);
    const auto start = std::chrono::steady_clock::now();
    const auto sent = send_hook_line_blocking(pipe_name_, Json{{"event", event}}.dump(), "mewlark pipe timeout");
    ASSERT_TRUE(sent) << event << ": " << sent.error().text;
    ASSERT_TRUE(wait_until([&] { return arrived(event); }, 30s)) << event;
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  pusher.join();
  std::sort(took.begin(), took.end());
  // The goal is 200 ms; the bounds leave room for a debug build on a loaded machine (measured here
  // with the whole suite running beside it: a median of 0.6 s, at worst 9 s while the first
  // thousand connections were being taken), and stay far from the minute a helper would wait.
  EXPECT_LT(took[took.size() / 2], 2000ms) << "slowest " << took.back().count() << " ms";
  EXPECT_LT(took.back(), 20s);
  EXPECT_LE(peak_held.load(), ServerOptions{}.max_held_bytes);
  EXPECT_LT(peak_resident.load(), baseline + (size_t{160} << 20)) << "baseline " << (baseline >> 20) << " MiB";

  for (Flooder& f : flood) ::close(f.fd);
  EXPECT_TRUE(wait_until([&] { return held->load() == 0; }, 20s)) << held->load();
  EXPECT_LT(resident_bytes(), baseline + (size_t{32} << 20)) << "baseline " << (baseline >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Loops, PipeServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneThread" : "StrandsOnTwoThreads"; });

TEST(DisconnectSignalTest, WakesWaitersArmedBeforeAndAfterTheSignal) {
  asio::io_context io;
  DisconnectSignal signal(io.get_executor());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await wait_for_disconnect(signal);
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.run_for(20ms);
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(signal.is_set());

  signal.set();
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(woken, 2);

  asio::co_spawn(io, waiter(), asio::detached);
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(signal.is_set());
}

TEST(DisconnectSignalTest, AWaitThatLosesARaceIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  DisconnectSignal signal(io.get_executor());
  std::optional<size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer answer(co_await asio::this_coro::executor, 5ms);
        auto first = co_await (wait_for_disconnect(signal) || answer.async_wait(asio::use_awaitable));
        winner = first.index();
      },
      asio::detached);
  io.run_for(1s);
  EXPECT_EQ(winner, 1u);  // the answer came first and the wait let go
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace mewlark::ipc
