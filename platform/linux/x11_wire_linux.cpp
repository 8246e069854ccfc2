// The X protocol spoken over an established connection: the set-up, the questions and the
// reading of their answers. How the connection is made (the display name, the socket, the
// authority file) is in x11_wire_open_linux.cpp. This part needs nothing but the C and C++
// libraries, so the reply reader's fuzz target can build it alone.
//
// Why not libxcb, which is as fast (2000 rounds of connect, intern and describe a window: ours
// 293-428 us, static libxcb 313-341 us): libxcb trusts the server, and this connection must not.
// Measured with libxcb 1.15 over a socket pair to a scripted server: a server that never answers
// the set-up held xcb_connect_to_fd past 3 s (it polls with no time limit); a reply claiming 1 GiB
// was allocated and read whole, 12.5 s and 1.0 GiB resident, before the reply call returned; a
// refused set-up had the server's reason written to standard error, which in the relay is the
// agent's. Bounding that needs every byte checked before libxcb reads it: a relay that passed
// libxcb's traffic through such a checker (about 360 lines parsing what this file parses) was no
// faster (median 10.94 ms a prompt run on a display, this code 11.00 ms), and in both runs of the
// hook benchmark it still hung in xcb_connect_to_fd, in libxcb's own unbounded wait, until it was
// killed 10 minutes later.

#include "x11_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace mewlark::platform::x11wire {
namespace {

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
// Questions about this many windows go out together before their answers are read.
constexpr size_t kBatch = 128;
// A server that does not answer must not hold an agent's hook: each answer (the set-up's too) must
// be complete this long after it is awaited.
constexpr int kTimeoutMs = 500;
// What each answer may hold beyond its 32 bytes, from what the question can need: a reply that
// claims more is not read (the server is broken or hostile) and ends the connection. The
// window-attributes reply has 12 more bytes; a tree query lists at most 65,535 children; a
// property reply at most the items asked for.
constexpr size_t kNoExtra = 0;
constexpr size_t kAttributesExtra = 12;
constexpr size_t kTreeExtra = 4 * 65535;
constexpr size_t property_extra(uint32_t longs) { return static_cast<size_t>(longs) * 4; }
// Events carry no more than 32 bytes, except extension events of the generic kind, which this
// connection never selects: one that comes anyway is skipped if it is small.
constexpr size_t kGenericEventExtra = 4096;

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

using Clock = Connection::Clock;

// Reads exactly `n` bytes unless the deadline passes first (a server that trickles its answer is
// no better than one that stops).
bool read_exact(int fd, char* out, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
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

std::optional<Connection> Connection::over_socket(int fd, std::chrono::milliseconds budget) {
  return handshake(Connection(fd, Clock::now() + budget), 0, {}, {});
}

Clock::time_point Connection::answer_deadline() const {
  return std::min(Clock::now() + std::chrono::milliseconds(kTimeoutMs), deadline_);
}

std::optional<Connection> Connection::handshake(Connection connection, unsigned screen, const std::string& auth_name,
                                                const std::string& auth_data) {
  std::string setup;
  setup.push_back('l');  // little-endian
  setup.push_back('\0');
  put16(setup, 11);
  put16(setup, 0);
  put16(setup, static_cast<uint16_t>(auth_name.size()));
  put16(setup, static_cast<uint16_t>(auth_data.size()));
  put16(setup, 0);
  setup += auth_name;
  pad4(setup);
  setup += auth_data;
  pad4(setup);
  setup += intern_atoms();  // read by the server once the set-up is accepted
  if (!connection.send(setup)) return std::nullopt;
  // The set-up answer's length is a 16-bit count of 4-byte units: at most 256 KiB.
  const auto deadline = connection.answer_deadline();
  char head[8];
  if (!read_exact(connection.fd_, head, sizeof head, deadline)) return std::nullopt;
  std::string body(static_cast<size_t>(get16(std::string_view(head, 8), 6)) * 4, '\0');
  if (!read_exact(connection.fd_, body.data(), body.size(), deadline) || head[0] != 1) return std::nullopt;

  // The fixed part, the vendor text, the pixmap formats, then the screens.
  const size_t vendor = get16(body, 16);
  const size_t formats = static_cast<uint8_t>(body.size() > 21 ? body[21] : 0);
  const size_t screens = static_cast<uint8_t>(body.size() > 20 ? body[20] : 0);
  if (screen >= screens) return std::nullopt;
  size_t at = 32 + (vendor + 3) / 4 * 4 + 8 * formats;
  for (unsigned s = 0; s < screen; ++s) {
    // Skip a screen: 40 bytes, then its depths, each 8 bytes and 24 per visual.
    const size_t depths = static_cast<uint8_t>(at + 39 < body.size() ? body[at + 39] : 0);
    at += 40;
    for (size_t d = 0; d < depths && at + 8 <= body.size(); ++d) at += 8 + 24 * static_cast<size_t>(get16(body, at + 2));
  }
  if (at + 40 > body.size()) return std::nullopt;
  connection.root_ = get32(body, at);
  for (const auto& atom : kAtoms) {
    const auto r = connection.response(kNoExtra);
    if (!r) return std::nullopt;
    connection.atoms_.*atom.second = is_reply(*r) ? get32(*r, 8) : 0;
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      deadline_(other.deadline_),
      answered_(other.answered_),
      root_(other.root_),
      atoms_(other.atoms_) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// A server that does not take the questions holds the sender no longer than it may wait for an
// answer.
bool Connection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  const auto deadline = answer_deadline();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{fd_, POLLOUT, 0};
      if (left > 0 && (::poll(&ready, 1, static_cast<int>(left)) >= 0 || errno == EINTR)) continue;
    }
    if (n <= 0) {
      ::close(std::exchange(fd_, -1));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Connection::response(size_t max_extra) {
  const auto deadline = answer_deadline();
  while (fd_ >= 0) {
    std::string r(32, '\0');
    if (!read_exact(fd_, r.data(), r.size(), deadline)) break;
    const auto kind = static_cast<uint8_t>(r[0]);
    // Every question has an answer and they come in order: a reply or error must carry the
    // sequence number of the oldest question unanswered, or it answers another one (a broken or
    // hostile server, or a stream out of step) and would be read as this one's.
    if ((kind == 0 || kind == 1) && get16(r, 2) != static_cast<uint16_t>(answered_ + 1)) break;
    if (kind == 0) {  // an error in place of the reply
      ++answered_;
      return r;
    }
    if (kind == 1 || (kind & 0x7f) == kGenericEvent) {
      // The length is checked before anything is allocated for it.
      const uint64_t extra = static_cast<uint64_t>(get32(r, 4)) * 4;
      if (extra > (kind == 1 ? max_extra : kGenericEventExtra)) break;
      r.resize(32 + static_cast<size_t>(extra));
      if (!read_exact(fd_, r.data() + 32, static_cast<size_t>(extra), deadline)) break;
      if (kind == 1) {
        ++answered_;
        return r;
      }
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
    const auto r = response(property_extra(kMaxClientLongs));
    if (!r) return out;
    if (auto value = property_value(*r, 32))
      for (size_t i = 0; i + 4 <= value->size(); i += 4) out.push_back(get32(*value, i));
    if (!out.empty()) return out;
  }
  // Without a window manager there is no client list: the root's children instead.
  if (!send(one_window_request(kQueryTree, root_))) return out;
  const auto r = response(kTreeExtra);
  if (!r || !is_reply(*r)) return out;
  const size_t count = get16(*r, 16);
  for (size_t i = 0; i < count && 32 + 4 * i + 4 <= r->size(); ++i) out.push_back(get32(*r, 32 + 4 * i));
  return out;
}

std::optional<uint32_t> Connection::first_item(uint32_t window, uint32_t property, uint32_t type) {
  if (property == 0 || !send(get_property(window, property, type, 1))) return std::nullopt;
  const auto r = response(property_extra(1));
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
    const auto r = response(property_extra(kMaxSupportedLongs));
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
  const auto focus = response(kNoExtra);
  if (!focus || !is_reply(*focus)) return std::nullopt;
  uint32_t w = get32(*focus, 8);
  if (w == 0 || w == 1) return std::nullopt;  // None, PointerRoot
  // The focused window's ancestors up to the root; the first one the window manager lists is the
  // top-level window, else the outermost.
  std::vector<uint32_t> chain;
  while (w != 0 && w != root_ && chain.size() < 64) {
    chain.push_back(w);
    if (!send(one_window_request(kQueryTree, w))) return std::nullopt;
    const auto r = response(kTreeExtra);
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
      const auto attributes = response(kAttributesExtra);
      if (!attributes) return std::nullopt;
      info.exists = is_reply(*attributes);
      info.viewable = info.exists && attributes->size() > 26 && static_cast<uint8_t>((*attributes)[26]) == kIsViewable;
      if (atoms_.net_wm_name && atoms_.utf8_string) {
        const auto r = response(property_extra(kMaxLongs));
        if (!r) return std::nullopt;
        if (auto value = property_value(*r, 8); value && get32(*r, 8) == atoms_.utf8_string && !value->empty())
          info.title = std::string(*value);
      }
      const auto r = response(property_extra(kMaxLongs));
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

std::optional<uint32_t> Connection::first_titled(const std::vector<uint32_t>& windows,
                                                 const std::function<bool(const std::string& title)>& matches) {
  // Each window costs three answers, and a display may list tens of thousands: only the newest
  // ones are asked about, a batch at a time, and no further batch once one matches.
  const size_t first = windows.size() > kMaxSearchedWindows ? windows.size() - kMaxSearchedWindows : 0;
  for (size_t start = first; start < windows.size(); start += kBatch) {
    const std::vector<uint32_t> batch(windows.begin() + static_cast<std::ptrdiff_t>(start),
                                      windows.begin() + static_cast<std::ptrdiff_t>(std::min(windows.size(), start + kBatch)));
    const auto infos = describe(batch);
    if (!infos) return std::nullopt;
    for (size_t i = 0; i < batch.size(); ++i) {
      const WindowInfo& info = (*infos)[i];
      if (info.viewable && info.title && !info.title->empty() && matches(*info.title)) return batch[i];
    }
  }
  return std::nullopt;
}

}  // namespace mewlark::platform::x11wire
