// The real mewlark-hook asking an X server about its terminal's window: against servers that stop
// answering (a stand-in that never replies, an Xvfb stopped with SIGSTOP) and one that claims a
// reply of a gigabyte, the run must not grow by seconds or by memory; against a working Xvfb, the
// title it sends is the one it wrote.

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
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

constexpr uid_t kNobody = 65534;

// A listening socket on the abstract name of display `number`, made (and listened on) by a child
// that runs as `owner`: the kernel tells its clients that user as the listener. -1 on failure.
int listen_as(uid_t owner, int number) {
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  auto make = [&name]() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 64) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  if (owner == ::geteuid()) return make();
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    int fd = -1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(owner) == 0 && ::setuid(owner) == 0) fd = make();
    char byte = fd >= 0 ? 1 : 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    (void)!::sendmsg(channel[1], &message, 0);
    ::_exit(0);
  }
  ::close(channel[1]);
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  int fd = -1;
  if (::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1 && byte == 1) {
    if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  return fd;
}

// An X server stand-in on a display number of its own (the abstract socket a client tries first).
// Silent: accepts connections and never answers. HugeReply: accepts the set-up, then answers the
// first question with a reply claiming a gigabyte, and streams zeros for as long as it is read.
// Slow: a working server that answers every question just within the time a client may wait for
// one answer, and lists thousands of windows.
class FakeXServer {
 public:
  enum class Mode { Silent, HugeReply, Slow };
  static constexpr auto kSlowAnswer = 450ms;
  static constexpr uint32_t kSlowWindows = 3000;

  explicit FakeXServer(Mode mode, uid_t owner = ::geteuid()) : mode_(mode) {
    std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
      const int number = 5000 + static_cast<int>(random() % 5000);
      fd_ = listen_as(owner, number);
      if (fd_ >= 0) display_ = ":" + std::to_string(number);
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
  // What the clients of a silent server have sent it (read now, without waiting).
  std::string received() {
    std::lock_guard lock(held_mutex_);
    for (int fd : held_) {
      char chunk[4096];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) received_.append(chunk, static_cast<size_t>(n));
    }
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      if (mode_ == Mode::Silent) {
        std::lock_guard lock(held_mutex_);
        held_.push_back(client);
      } else if (mode_ == Mode::Slow) {
        streams_.emplace_back([this, client] { answer_slowly(client); });
      } else {
        streams_.emplace_back([this, client] { stream(client); });
      }
    }
  }

  // Exactly `n` bytes, unless the client leaves or the server stops.
  bool take(int client, std::string& out, size_t n) {
    out.assign(n, '\0');
    for (size_t done = 0; done < n;) {
      pollfd p{client, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(client, out.data() + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  static std::string setup_reply() {
    // One screen, no vendor text, no formats, no depths.
    std::string answer;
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
    return answer + body + screen;
  }
  // Reads each question whole and answers it as a server of many windows would, each answer
  // kSlowAnswer after the question.
  void answer_slowly(int client) {
    std::string head, rest;
    if (!take(client, head, 12)) return stop_stream(client);
    const size_t auth = (get16(head, 6) + 3u) / 4 * 4 + (get16(head, 8) + 3u) / 4 * 4;
    if (!take(client, rest, auth)) return stop_stream(client);
    std::this_thread::sleep_for(kSlowAnswer);
    std::string out = setup_reply();
    if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) <= 0) return stop_stream(client);
    for (uint16_t sequence = 1; !stop_; ++sequence) {
      if (!take(client, head, 4)) break;
      const size_t length = get16(head, 2) * 4u;
      if (length < 4 || !take(client, rest, length - 4)) break;
      rest = head + rest;
      out.assign(32, '\0');
      out[0] = 1;
      out[2] = static_cast<char>(sequence & 0xff);
      out[3] = static_cast<char>(sequence >> 8);
      const auto opcode = static_cast<uint8_t>(head[0]);
      if (opcode == 16) {  // InternAtom: every name exists
        set32(out, 8, 0x200u + sequence);
      } else if (opcode == 3) {  // GetWindowAttributes: viewable
        set32(out, 4, 3);
        out.resize(44, '\0');
        out[26] = 2;
      } else if (opcode == 20 && get32(rest, 20) >= 0x10000) {  // a client list
        out[1] = 32;
        set32(out, 4, kSlowWindows);
        set32(out, 8, 33);  // WINDOW
        set32(out, 16, kSlowWindows);
        for (uint32_t w = 0; w < kSlowWindows; ++w) put32(out, 0x400000 + w);
      }
      std::this_thread::sleep_for(kSlowAnswer);
      if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) <= 0) break;
    }
    stop_stream(client);
  }
  static uint16_t get16(const std::string& in, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8);
  }
  static uint32_t get32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
    return v;
  }
  static void set32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  }

  void stream(int client) {
    char request[4096];
    (void)!::recv(client, request, sizeof request, 0);  // the set-up and the first questions
    std::string answer = setup_reply();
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
  std::mutex held_mutex_;
  std::vector<int> held_;
  std::string received_;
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

// All the X work of a run shares one budget of about a second: a server that answers every
// question just within the time one answer may take, and lists thousands of windows for the title
// search, cannot hold the event (on a prompt, the foreground window is asked about too).
TEST(RelayDisplay, AServerThatAnswersSlowlyGetsOneBudgetForTheWholeRun) {
  FakeXServer server(FakeXServer::Mode::Slow);
  ASSERT_TRUE(server.ok());
  TempDir dir;
  ScriptedServer app(dir.path(), nullptr);
  for (const json& payload : {prompt(), json{{"hook_event_name", "PermissionRequest"}, {"session_id", "abcdefgh1234"},
                                             {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}}) {
    SCOPED_TRACE(payload.dump());
    ProcessResult r = testing::run_relay(dir, {}, payload, {{"DISPLAY", server.display()}},
                                         RunOptions{.pty = true, .limit = 30s});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The budget and the run's own work, with room for a loaded machine; without a budget the
    // set-up alone takes seven answers (3.2 s).
    EXPECT_LT(r.elapsed, 2000ms);
  }
  EXPECT_EQ(app.requests(2).size(), 2u);
}

// A display that is not running (a stale DISPLAY) has a free socket name that any user can bind.
// A listener of another user is not spoken to: it neither holds the run nor learns the cookie.
TEST(RelayDisplay, AListenerOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  FakeXServer server(FakeXServer::Mode::Silent, kNobody);
  ASSERT_TRUE(server.ok());
  TempDir dir;
  const std::string cookie = "cookie-0123456789";
  {
    // An authority entry for any host and display, where the relay looks for it.
    std::string entry = {'\xff', '\xff', 0, 0, 0, 0, 0, 18};
    entry += "MIT-MAGIC-COOKIE-1";
    entry += {0, static_cast<char>(cookie.size())};
    entry += cookie;
    std::ofstream(dir.path() / ".Xauthority", std::ios::binary) << entry;  // HOME is the folder
  }
  ScriptedServer app(dir.path(), nullptr);
  ProcessResult r = run_in_terminal(dir, server.display(), "4194305");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.elapsed, 1500ms);
  const auto requests = app.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].contains("mewlark_console_hwnd")) << requests[0];
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.received(), "");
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
