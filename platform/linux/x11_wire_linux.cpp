#include "x11_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "mewlark/base/fs.h"

namespace mewlark::platform::x11wire {
namespace {

// An authority file holds a few entries per display; anything this large is not one.
constexpr size_t kMaxAuthorityBytes = 1 << 20;

// Core protocol numbers.
constexpr uint8_t kGetWindowAttributes = 3;
constexpr uint8_t kQueryTree = 15;
constexpr uint8_t kInternAtom = 16;
constexpr uint8_t kGetProperty = 20;
constexpr uint8_t kGetInputFocus = 43;
constexpr uint32_t kAtomAtom = 4;
constexpr uint32_t kAtomCardinal = 6;
constexpr uint32_t kAtomString = 31;
constexpr uint32_t kAtomWindow = 33;
constexpr uint32_t kAtomWmName = 39;
constexpr uint8_t kIsViewable = 2;
constexpr uint8_t kGenericEvent = 35;
// A title is read up to 64 KiB; the client list up to 65,536 windows.
constexpr uint32_t kMaxLongs = 1u << 14;
constexpr uint32_t kMaxClientLongs = 1u << 16;
// The window manager's list of supported hints is read up to this many atoms.
constexpr uint32_t kMaxSupportedLongs = 1u << 12;
// X servers listen on TCP port 6000 + the display number.
constexpr int kTcpPortBase = 6000;
// Questions about this many windows go out together before their answers are read.
constexpr size_t kBatch = 128;
// A server that does not answer must not hold an agent's hook.
constexpr int kTimeoutMs = 500;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void pad4(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}
uint16_t get16(std::string_view in, size_t at) {
  if (at + 2 > in.size()) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8);
}
uint32_t get32(std::string_view in, size_t at) {
  if (at + 4 > in.size()) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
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

void limit_waits(int fd) {
  timeval limit{0, kTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A TCP connection made within the time limit: a host that drops the packets must not hold the
// relay for the system's connect time-out of minutes.
int connect_tcp(in_addr address, const std::string& number) {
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
    connected = ::poll(&ready, 1, kTimeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                error == 0;
  }
  if (!connected || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  limit_waits(fd);
  return fd;
}

int connect_local(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The abstract name first, as Xlib does, then the socket file.
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    limit_waits(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof addr.sun_path) {
      ::close(fd);
      return -1;
    }
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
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

// The atoms asked about, only ones that exist (a name nobody interned means no window carries
// that property). They go out with the connection set-up, so they cost no round trip of their own.
constexpr std::pair<const char*, uint32_t KnownAtoms::*> kAtoms[] = {
    {"_NET_CLIENT_LIST", &KnownAtoms::net_client_list},     {"_NET_WM_NAME", &KnownAtoms::net_wm_name},
    {"UTF8_STRING", &KnownAtoms::utf8_string},              {"_NET_ACTIVE_WINDOW", &KnownAtoms::net_active_window},
    {"_NET_SUPPORTED", &KnownAtoms::net_supported},         {"_NET_WM_PID", &KnownAtoms::net_wm_pid}};

std::string intern_atoms() {
  std::string batch;
  for (const auto& atom : kAtoms) {
    const char* n = atom.first;
    const size_t len = std::strlen(n);
    batch.push_back(static_cast<char>(kInternAtom));
    batch.push_back('\1');  // only if it exists
    put16(batch, static_cast<uint16_t>(2 + (len + 3) / 4));
    put16(batch, static_cast<uint16_t>(len));
    put16(batch, 0);
    batch.append(n, len);
    pad4(batch);
  }
  return batch;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string get_property(uint32_t window, uint32_t property, uint32_t type, uint32_t longs) {
  std::string r;
  r.push_back(static_cast<char>(kGetProperty));
  r.push_back('\0');  // do not delete
  put16(r, 6);
  put32(r, window);
  put32(r, property);
  put32(r, type);
  put32(r, 0);
  put32(r, longs);
  return r;
}

std::string one_window_request(uint8_t opcode, uint32_t window) {
  std::string r;
  r.push_back(static_cast<char>(opcode));
  r.push_back('\0');
  put16(r, 2);
  put32(r, window);
  return r;
}

bool is_reply(const std::string& r) { return !r.empty() && r[0] == 1; }

// A property's value when the reply carries one of the given format (8 or 32 bits per item).
std::optional<std::string_view> property_value(const std::string& reply, uint8_t format) {
  if (!is_reply(reply) || reply.size() < 32 || static_cast<uint8_t>(reply[1]) != format) return std::nullopt;
  const size_t bytes = static_cast<size_t>(get32(reply, 16)) * (format / 8);
  if (32 + bytes > reply.size()) return std::nullopt;
  return std::string_view(reply).substr(32, bytes);
}

}  // namespace

std::optional<Connection> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  const auto display = parse_display(name);
  if (!display) return std::nullopt;
  const int fd = display->tcp ? connect_tcp(*display->tcp, display->number) : connect_local(display->number);
  if (fd < 0) return std::nullopt;
  Connection connection(fd);

  std::string setup;
  setup.push_back('l');  // little-endian
  setup.push_back('\0');
  put16(setup, 11);
  put16(setup, 0);
  const auto cookie = find_cookie(*display);
  put16(setup, static_cast<uint16_t>(cookie ? cookie->name.size() : 0));
  put16(setup, static_cast<uint16_t>(cookie ? cookie->data.size() : 0));
  put16(setup, 0);
  if (cookie) {
    setup += cookie->name;
    pad4(setup);
    setup += cookie->data;
    pad4(setup);
  }
  setup += intern_atoms();  // read by the server once the set-up is accepted
  if (!connection.send(setup)) return std::nullopt;
  char head[8];
  if (!read_exact(fd, head, sizeof head)) return std::nullopt;
  std::string body(static_cast<size_t>(get16(std::string_view(head, 8), 6)) * 4, '\0');
  if (!read_exact(fd, body.data(), body.size()) || head[0] != 1) return std::nullopt;

  // The fixed part, the vendor text, the pixmap formats, then the screens.
  const size_t vendor = get16(body, 16);
  const size_t formats = static_cast<uint8_t>(body.size() > 21 ? body[21] : 0);
  const size_t screens = static_cast<uint8_t>(body.size() > 20 ? body[20] : 0);
  if (display->screen >= screens) return std::nullopt;
  size_t at = 32 + (vendor + 3) / 4 * 4 + 8 * formats;
  for (unsigned s = 0; s < display->screen; ++s) {
    // Skip a screen: 40 bytes, then its depths, each 8 bytes and 24 per visual.
    const size_t depths = static_cast<uint8_t>(at + 39 < body.size() ? body[at + 39] : 0);
    at += 40;
    for (size_t d = 0; d < depths && at + 8 <= body.size(); ++d) at += 8 + 24 * static_cast<size_t>(get16(body, at + 2));
  }
  if (at + 40 > body.size()) return std::nullopt;
  connection.root_ = get32(body, at);
  for (const auto& atom : kAtoms) {
    const auto r = connection.response();
    if (!r) return std::nullopt;
    connection.atoms_.*atom.second = is_reply(*r) ? get32(*r, 8) : 0;
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      root_(other.root_),
      atoms_(other.atoms_) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(std::exchange(fd_, -1));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Connection::response() {
  while (fd_ >= 0) {
    std::string r(32, '\0');
    if (!read_exact(fd_, r.data(), r.size())) break;
    const auto kind = static_cast<uint8_t>(r[0]);
    if (kind == 0) return r;  // an error in place of the reply
    if (kind == 1 || (kind & 0x7f) == kGenericEvent) {
      const size_t extra = static_cast<size_t>(get32(r, 4)) * 4;
      r.resize(32 + extra);
      if (!read_exact(fd_, r.data() + 32, extra)) break;
      if (kind == 1) return r;
    }
    // An event: not asked for, skipped.
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return std::nullopt;
}

std::vector<uint32_t> Connection::client_windows() {
  std::vector<uint32_t> out;
  if (atoms_.net_client_list != 0) {
    if (!send(get_property(root_, atoms_.net_client_list, kAtomWindow, kMaxClientLongs))) return out;
    const auto r = response();
    if (!r) return out;
    if (auto value = property_value(*r, 32))
      for (size_t i = 0; i + 4 <= value->size(); i += 4) out.push_back(get32(*value, i));
    if (!out.empty()) return out;
  }
  // Without a window manager there is no client list: the root's children instead.
  if (!send(one_window_request(kQueryTree, root_))) return out;
  const auto r = response();
  if (!r || !is_reply(*r)) return out;
  const size_t count = get16(*r, 16);
  for (size_t i = 0; i < count && 32 + 4 * i + 4 <= r->size(); ++i) out.push_back(get32(*r, 32 + 4 * i));
  return out;
}

std::optional<uint32_t> Connection::first_item(uint32_t window, uint32_t property, uint32_t type) {
  if (property == 0 || !send(get_property(window, property, type, 1))) return std::nullopt;
  const auto r = response();
  if (!r) return std::nullopt;
  const auto value = property_value(*r, 32);
  if (!value || value->size() < 4) return std::nullopt;
  return get32(*value, 0);
}

std::optional<uint32_t> Connection::window_pid(uint32_t window) {
  return first_item(window, atoms_.net_wm_pid, kAtomCardinal);
}

std::optional<uint32_t> Connection::foreground() {
  if (const auto active = first_item(root_, atoms_.net_active_window, kAtomWindow); active && *active != 0) return active;
  // Without a window manager nobody keeps _NET_ACTIVE_WINDOW: the focus tells.
  if (atoms_.net_active_window != 0 && atoms_.net_supported != 0) {
    if (!send(get_property(root_, atoms_.net_supported, kAtomAtom, kMaxSupportedLongs))) return std::nullopt;
    const auto r = response();
    if (!r) return std::nullopt;
    if (const auto value = property_value(*r, 32))
      for (size_t i = 0; i + 4 <= value->size(); i += 4)
        if (get32(*value, i) == atoms_.net_active_window) return std::nullopt;
  }
  std::string focus_request;
  focus_request.push_back(static_cast<char>(kGetInputFocus));
  focus_request.push_back('\0');
  put16(focus_request, 1);
  if (!send(focus_request)) return std::nullopt;
  const auto focus = response();
  if (!focus || !is_reply(*focus)) return std::nullopt;
  uint32_t w = get32(*focus, 8);
  if (w == 0 || w == 1) return std::nullopt;  // None, PointerRoot
  // The focused window's ancestors up to the root; the first one the window manager lists is the
  // top-level window, else the outermost.
  std::vector<uint32_t> chain;
  while (w != 0 && w != root_ && chain.size() < 64) {
    chain.push_back(w);
    if (!send(one_window_request(kQueryTree, w))) return std::nullopt;
    const auto r = response();
    if (!r || !is_reply(*r)) return std::nullopt;
    w = get32(*r, 12);
  }
  if (chain.empty()) return std::nullopt;
  const std::vector<uint32_t> clients = client_windows();
  for (uint32_t a : chain)
    if (std::find(clients.begin(), clients.end(), a) != clients.end()) return a;
  return chain.back();
}

std::optional<std::vector<WindowInfo>> Connection::describe(const std::vector<uint32_t>& windows) {
  if (fd_ < 0) return std::nullopt;
  std::vector<WindowInfo> out;
  out.reserve(windows.size());
  for (size_t start = 0; start < windows.size(); start += kBatch) {
    const size_t end = std::min(windows.size(), start + kBatch);
    std::string batch;
    for (size_t i = start; i < end; ++i) {
      batch += one_window_request(kGetWindowAttributes, windows[i]);
      if (atoms_.net_wm_name && atoms_.utf8_string) batch += get_property(windows[i], atoms_.net_wm_name, atoms_.utf8_string, kMaxLongs);
      batch += get_property(windows[i], kAtomWmName, 0, kMaxLongs);
    }
    if (!send(batch)) return std::nullopt;
    for (size_t i = start; i < end; ++i) {
      WindowInfo info;
      const auto attributes = response();
      if (!attributes) return std::nullopt;
      info.exists = is_reply(*attributes);
      info.viewable = info.exists && attributes->size() > 26 && static_cast<uint8_t>((*attributes)[26]) == kIsViewable;
      if (atoms_.net_wm_name && atoms_.utf8_string) {
        const auto r = response();
        if (!r) return std::nullopt;
        if (auto value = property_value(*r, 8); value && get32(*r, 8) == atoms_.utf8_string && !value->empty())
          info.title = std::string(*value);
      }
      const auto r = response();
      if (!r) return std::nullopt;
      if (!info.title) {
        if (auto value = property_value(*r, 8))
          info.title = get32(*r, 8) == kAtomString ? latin1_to_utf8(*value) : std::string(*value);
      }
      out.push_back(std::move(info));
    }
  }
  return out;
}

}  // namespace mewlark::platform::x11wire
