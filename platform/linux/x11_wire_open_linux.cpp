// How the relay's X connection is made: the display name, the socket (local or TCP, within a time
// limit) and the cookie of the authority file. The protocol spoken over it is x11_wire_linux.cpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mewlark/base/fs.h"
#include "x11_wire.h"

namespace mewlark::platform::x11wire {
namespace {

// An authority file holds a few entries per display; anything this large is not one.
constexpr size_t kMaxAuthorityBytes = 1 << 20;
// X servers listen on TCP port 6000 + the display number.
constexpr int kTcpPortBase = 6000;
using Clock = Connection::Clock;

// Milliseconds left before `deadline`, at least 0.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, 60'000)) : 0;
}

struct DisplayName {
  std::string number;
  unsigned screen = 0;
  std::optional<in_addr> tcp;  // a display reached over TCP (as through ssh's X11 forwarding)
};

// ":0", ":0.1", "unix:0", and over TCP "localhost:10.0" or a numeric IPv4 address; nullopt for
// anything else (other host names would need a name lookup, which the relay does not make).
std::optional<DisplayName> parse_display(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = name.substr(0, colon);
  DisplayName out;
  if (host == "localhost") {
    out.tcp = in_addr{htonl(INADDR_LOOPBACK)};
  } else if (!host.empty() && host != "unix") {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return std::nullopt;
    out.tcp = address;
  }
  std::string_view rest = name.substr(colon + 1);
  const size_t dot = rest.find('.');
  out.number = std::string(rest.substr(0, dot));
  if (out.number.empty() || out.number.size() > 4 ||
      !std::all_of(out.number.begin(), out.number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (dot != std::string_view::npos) {
    const std::string_view s = rest.substr(dot + 1);
    if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    out.screen = static_cast<unsigned>(std::atoi(std::string(s).c_str()));
  }
  return out;
}

// A TCP connection made within the connection's budget: a host that drops the packets must not
// hold the relay for the system's connect time-out of minutes. (Over TCP nobody can tell who
// listens; the cookie is what guards such a display, as ssh's X11 forwarding sets it up.)
int connect_tcp(in_addr address, const std::string& number, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = address;
  addr.sin_port = htons(static_cast<uint16_t>(kTcpPortBase + std::atoi(number.c_str())));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    connected = ::poll(&ready, 1, left_ms(deadline)) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the process that listens on the connected local socket is root or this user.
bool trusted_listener(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == 0 || cred.uid == ::getuid() || cred.uid == ::geteuid();
}

int connect_local(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The abstract name first, as Xlib does, then the socket file; either only while its listener
  // is root or this user. Without blocking: a listener whose queue is full counts as none.
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof addr.sun_path) {
      ::close(fd);
      return -1;
    }
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && trusted_listener(fd)) return fd;
    ::close(fd);
  }
  return -1;
}

struct Cookie {
  std::string name, data;
};

// The MIT-MAGIC-COOKIE-1 entry of the authority file for the display, as Xlib picks it: a local
// entry for this host name (also for a display over TCP on this machine, the way ssh's X11
// forwarding records it), an Internet entry for the address of a display elsewhere, or a wildcard
// one; the display number must match unless the entry has none.
std::optional<Cookie> find_cookie(const DisplayName& display_name) {
  const std::string& number = display_name.number;
  const bool elsewhere = display_name.tcp && (ntohl(display_name.tcp->s_addr) >> 24) != 127;
  std::string file;
  if (const char* x = std::getenv("XAUTHORITY"); x && *x) {
    file = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    file = std::string(home) + "/.Xauthority";
  } else {
    return std::nullopt;
  }
  // Refuses a FIFO or device in XAUTHORITY rather than blocking the relay on it.
  const auto read = read_regular_file(file, kMaxAuthorityBytes);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  size_t at = 0;
  auto be16 = [&](uint16_t& v) {
    if (at + 2 > bytes.size()) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
    at += 2;
    return true;
  };
  auto counted = [&](std::string& out) {
    uint16_t n = 0;
    if (!be16(n) || at + n > bytes.size()) return false;
    out.assign(bytes, at, n);
    at += n;
    return true;
  };
  for (;;) {
    uint16_t family = 0;
    std::string address, display, name, data;
    if (!be16(family) || !counted(address) || !counted(display) || !counted(name) || !counted(data)) break;
    const bool host_matches =
        family == 65535 ||
        (elsewhere ? family == 0 && address == std::string_view(reinterpret_cast<const char*>(&display_name.tcp->s_addr), 4)
                   : family == 256 && address == host);
    if (host_matches && (display.empty() || display == number) && name == "MIT-MAGIC-COOKIE-1")
      return Cookie{std::move(name), std::move(data)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Connection> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  const auto display = parse_display(name);
  if (!display) return std::nullopt;
  const auto deadline = Clock::now() + kConnectionBudget;
  const int fd = display->tcp ? connect_tcp(*display->tcp, display->number, deadline) : connect_local(display->number);
  if (fd < 0) return std::nullopt;
  const auto cookie = find_cookie(*display);
  return over_socket(fd, deadline, display->screen, cookie ? cookie->name : std::string(),
                     cookie ? cookie->data : std::string());
}

}  // namespace mewlark::platform::x11wire
