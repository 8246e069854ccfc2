// The real mewlark-hook asking an X server about its terminal's window: against servers that stop
// answering (a stand-in that never replies, an Xvfb stopped with SIGSTOP) and one that claims a
// reply of a gigabyte, the run must not grow by seconds or by memory; against a working Xvfb, the
// title it sends is the one it wrote.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "private_xvfb.h"
#include "test_support.h"

// Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace mewlark::hooks {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::RunOptions;
using testing::ScriptedServer;
using testing::TempDir;

void put16(std::string& out, uint16_t v) { out.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); }
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// An X server stand-in on a display number of its own (the abstract socket a client tries first).
// Silent: accepts connections and never answers. HugeReply: accepts the set-up, then answers the
// first question with a reply claiming a gigabyte, and streams zeros for as long as it is read.
class FakeXServer {
 public:
  enum class Mode { Silent, HugeReply };

  explicit FakeXServer(Mode mode) : mode_(mode) {
    std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
      const int number = 5000 + static_cast<int>(random() % 5000);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 64) == 0) {
        fd_ = fd;
        display_ = ":" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~FakeXServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : streams_) t.join();
    for (int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& display() const { return display_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      if (mode_ == Mode::Silent) held_.push_back(client);
      else streams_.emplace_back([this, client] { stream(client); });
    }
  }

  void stream(int client) {
    char request[4096];
    (void)!::recv(client, request, sizeof request, 0);  // the set-up and the first questions
    std::string answer;
    // The set-up reply: one screen, no vendor text, no formats, no depths.
    answer.push_back(1);
    answer.push_back(0);
    put16(answer, 11);
    put16(answer, 0);
    put16(answer, 18);  // 72 bytes follow
    std::string body(32, '\0');
    body[20] = 1;  // screens
    std::string screen;
    put32(screen, 0x100);  // the root window
    screen.resize(40, '\0');
    answer += body + screen;
    // The reply to the first question: a gigabyte follows, it says.
    std::string reply(32, '\0');
    reply[0] = 1;
    reply[2] = 1;
    for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<char>((0x10000000u >> (8 * i)) & 0xff);
    answer += reply;
    const std::string zeros(1 << 16, '\0');
    size_t sent = 0;
    if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) stop_stream(client);
    while (!stop_ && sent < (size_t{1} << 31)) {
      const ssize_t n = ::send(client, zeros.data(), zeros.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    stop_stream(client);
  }
  void stop_stream(int client) { ::shutdown(client, SHUT_RDWR); }

  Mode mode_;
  int fd_ = -1;
  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::vector<std::thread> streams_;
  std::thread thread_;
};

// A prompt in a terminal that announces its window: the relay asks about that window (title,
// existence) and, on a prompt, about the active window and its process.
json prompt() { return {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "abcdefgh1234"}, {"prompt", "hi"}}; }

ProcessResult run_in_terminal(const TempDir& dir, const std::string& display, const std::string& window,
                              std::chrono::milliseconds limit = 20s) {
  return testing::run_relay(dir, {}, prompt(), {{"DISPLAY", display}, {"WINDOWID", window}},
                            RunOptions{.pty = true, .limit = limit});
}

// One connection for the whole run, and a server that stopped answering costs one wait, not one
// per question: the event still goes out at once.
TEST(RelayDisplay, AServerThatDoesNotAnswerCostsOneWait) {
  FakeXServer server(FakeXServer::Mode::Silent);
  ASSERT_TRUE(server.ok());
  TempDir dir;
  ScriptedServer app(dir.path(), nullptr);
  ProcessResult r = run_in_terminal(dir, server.display(), "4194305");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.connections(), 1);
  EXPECT_LT(r.elapsed, 1500ms);
  const auto requests = app.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].contains("mewlark_console_hwnd")) << requests[0];
}

TEST(RelayDisplay, AStoppedXvfbDoesNotHoldTheRun) {
  if (!mewlark::testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
  mewlark::testing::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
  TempDir dir;
  ScriptedServer app(dir.path(), nullptr);
  ProcessResult r = run_in_terminal(dir, xvfb.display(), "4194305");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.elapsed, 1500ms);
  EXPECT_EQ(app.requests(1).size(), 1u);
}

// Each answer is read only as far as its question can need: a claimed gigabyte is refused before
// anything is allocated for it or read.
TEST(RelayDisplay, AClaimedHugeReplyIsNotRead) {
  FakeXServer server(FakeXServer::Mode::HugeReply);
  ASSERT_TRUE(server.ok());
  TempDir dir;
  ScriptedServer app(dir.path(), nullptr);
  ProcessResult r = run_in_terminal(dir, server.display(), "4194305", 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.max_rss_kib, 64 * 1024);
  EXPECT_LT(r.elapsed, 1500ms);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(app.requests(1).size(), 1u);
}

// A terminal applies a new title some time after it reads the sequence (and this pseudo-terminal
// has no emulator at all): the title the app gets is the stamped one the relay wrote, not the
// old one read back from the window at once.
TEST(RelayDisplay, SendsTheTitleItWrote) {
  if (!mewlark::testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
  mewlark::testing::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  Display* x = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(x, nullptr);
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 50, 50, 0, 0, 0);
  XStoreName(x, window, "vim notes");
  XMapWindow(x, window);
  XSync(x, False);
  TempDir dir;
  ScriptedServer app(dir.path(), nullptr);
  ProcessResult r = run_in_terminal(dir, xvfb.display(), std::to_string(window));
  XCloseDisplay(x);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.tty.find("\x1b]0;[mk-abcdefgh] vim notes\x07"), std::string::npos) << r.tty;
  const auto requests = app.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["mewlark_console_title"], "[mk-abcdefgh] vim notes") << requests[0];
  EXPECT_EQ(requests[0]["mewlark_console_hwnd"], window);
  EXPECT_EQ(requests[0]["mewlark_stamp_diag"]["before"], "vim notes");
}

}  // namespace
}  // namespace mewlark::hooks
