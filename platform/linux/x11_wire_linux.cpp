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
constexpr uint8_t kMapWindow = 8;
constexpr uint8_t kConfigureWindow = 12;
constexpr uint8_t kQueryTree = 15;
constexpr uint8_t kInternAtom = 16;
constexpr uint8_t kGetProperty = 20;
constexpr uint8_t kSendEvent = 25;
constexpr uint8_t kSetInputFocus = 42;
constexpr uint8_t kGetInputFocus = 43;
constexpr uint8_t kQueryExtension = 98;
constexpr uint8_t kGetKeyboardMapping = 101;
constexpr uint8_t kXTestInput = 2;  // XTEST's FakeInput
constexpr uint8_t kClientMessage = 33;
constexpr uint16_t kStackMode = 0x40;
constexpr uint8_t kRevertToParent = 2;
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
// The window manager's list of supported hints, and any other list of items, is read up to this
// many items.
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
// A keyboard map: at most 255 key codes of at most 255 symbols each.
constexpr size_t kKeymapExtra = 4 * 255 * 255;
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

// A request that names something (an atom, an extension): the name's length, two unused bytes,
// the name.
std::string named_request(uint8_t opcode, uint8_t data, std::string_view name) {
  std::string r;
  r.push_back(static_cast<char>(opcode));
  r.push_back(static_cast<char>(data));
  put16(r, static_cast<uint16_t>(2 + (name.size() + 3) / 4));
  put16(r, static_cast<uint16_t>(name.size()));
  put16(r, 0);
  r.append(name);
  pad4(r);
  return r;
}

std::string intern_atoms() {
  std::string batch;
  for (const auto& atom : kAtoms) batch += named_request(kInternAtom, 1, atom.first);  // only if it exists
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

// A request of `words` 4-byte units (the first one included), its header filled in.
std::string request(uint8_t opcode, uint8_t data, uint16_t words) {
  std::string r;
  r.reserve(4u * words);
  r.push_back(static_cast<char>(opcode));
  r.push_back(static_cast<char>(data));
  put16(r, words);
  return r;
}

std::string one_window_request(uint8_t opcode, uint32_t window) {
  std::string r = request(opcode, 0, 2);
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

Clock::time_point Connection::answer_deadline() const {
  return std::min(Clock::now() + std::chrono::milliseconds(kTimeoutMs), deadline_);
}

std::optional<Connection> Connection::over_socket(int fd, Clock::time_point deadline, unsigned screen,
                                                  const std::string& auth_name, const std::string& auth_data) {
  Connection connection(fd, deadline);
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
  const auto answer_by = connection.answer_deadline();
  char head[8];
  if (!read_exact(connection.fd_, head, sizeof head, answer_by)) return std::nullopt;
  std::string body(static_cast<size_t>(get16(std::string_view(head, 8), 6)) * 4, '\0');
  if (!read_exact(connection.fd_, body.data(), body.size(), answer_by) || head[0] != 1) return std::nullopt;

  // The fixed part, the vendor text, the pixmap formats, then the screens.
  const size_t vendor = get16(body, 16);
  const size_t formats = static_cast<uint8_t>(body.size() > 21 ? body[21] : 0);
  const size_t screens = static_cast<uint8_t>(body.size() > 20 ? body[20] : 0);
  if (screen >= screens) return std::nullopt;
  connection.min_keycode_ = static_cast<uint8_t>(body.size() > 26 ? body[26] : 0);
  connection.max_keycode_ = static_cast<uint8_t>(body.size() > 27 ? body[27] : 0);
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

void Connection::renew_budget(std::chrono::milliseconds budget) {
  deadline_ = Clock::now() + budget;
  std::string batch;
  std::vector<uint32_t KnownAtoms::*> missing;
  for (const auto& [name, member] : kAtoms) {
    if (atoms_.*member != 0) continue;
    batch += named_request(kInternAtom, 1, name);
    missing.push_back(member);
  }
  if (missing.empty() || !send(batch)) return;
  for (auto member : missing) {
    const auto r = response(kNoExtra);
    if (!r) return;
    if (is_reply(*r)) atoms_.*member = get32(*r, 8);
  }
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      deadline_(other.deadline_),
      answered_(other.answered_),
      unanswered_(other.unanswered_),
      root_(other.root_),
      min_keycode_(other.min_keycode_),
      max_keycode_(other.max_keycode_),
      atoms_(other.atoms_),
      interned_(std::move(other.interned_)),
      keysyms_per_keycode_(other.keysyms_per_keycode_),
      keymap_(std::move(other.keymap_)),
      xtest_(other.xtest_) {}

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
    // hostile server, or a stream out of step) and would be read as this one's. Requests without
    // a reply come before it: an error of theirs is skipped (the action did not happen, which
    // the caller sees in what it asks next).
    const auto expected = static_cast<uint16_t>(answered_ + unanswered_ + 1);
    if (kind == 0 && static_cast<uint16_t>(get16(r, 2) - answered_ - 1) < unanswered_) continue;
    if ((kind == 0 || kind == 1) && get16(r, 2) != expected) break;
    if (kind == 0) {  // an error in place of the reply
      answered_ = expected;
      unanswered_ = 0;
      return r;
    }
    if (kind == 1 || (kind & 0x7f) == kGenericEvent) {
      // The length is checked before anything is allocated for it.
      const uint64_t extra = static_cast<uint64_t>(get32(r, 4)) * 4;
      if (extra > (kind == 1 ? max_extra : kGenericEventExtra)) break;
      r.resize(32 + static_cast<size_t>(extra));
      if (!read_exact(fd_, r.data() + 32, static_cast<size_t>(extra), deadline)) break;
      if (kind == 1) {
        answered_ = expected;
        unanswered_ = 0;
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
  if (!send(request(kGetInputFocus, 0, 1))) return std::nullopt;
  const auto focus = response(kNoExtra);
  if (!focus || !is_reply(*focus)) return std::nullopt;
  const uint32_t w = get32(*focus, 8);
  if (w == 0 || w == 1) return std::nullopt;  // None, PointerRoot
  return top_level_of(w);
}

std::optional<uint32_t> Connection::parent_of(uint32_t window) {
  if (!send(one_window_request(kQueryTree, window))) return std::nullopt;
  const auto r = response(kTreeExtra);
  if (!r || !is_reply(*r)) return std::nullopt;
  return get32(*r, 12);
}

std::optional<uint32_t> Connection::top_level_of(uint32_t window) {
  // The window's ancestors up to the root; the first one the window manager lists is the
  // top-level window, else the outermost.
  std::vector<uint32_t> chain;
  for (uint32_t w = window; w != 0 && w != root_ && chain.size() < 64;) {
    chain.push_back(w);
    const auto parent = parent_of(w);
    if (!parent) return std::nullopt;
    w = *parent;
  }
  if (chain.empty()) return std::nullopt;
  const std::vector<uint32_t> clients = client_windows();
  for (uint32_t a : chain)
    if (std::find(clients.begin(), clients.end(), a) != clients.end()) return a;
  return chain.back();
}

std::optional<uint32_t> Connection::atom(std::string_view name, bool only_if_existing) {
  for (const auto& [known, value] : interned_)
    if (known == name) return value;
  if (!send(named_request(kInternAtom, only_if_existing ? 1 : 0, name))) return std::nullopt;
  const auto r = response(kNoExtra);
  if (!r || !is_reply(*r) || get32(*r, 8) == 0) return std::nullopt;
  interned_.emplace_back(name, get32(*r, 8));
  return get32(*r, 8);
}

std::vector<uint32_t> Connection::property_items(uint32_t window, uint32_t property, uint32_t type) {
  std::vector<uint32_t> out;
  if (property == 0 || !send(get_property(window, property, type, kMaxSupportedLongs))) return out;
  const auto r = response(property_extra(kMaxSupportedLongs));
  if (!r || get32(*r, 8) != type) return out;
  if (const auto value = property_value(*r, 32))
    for (size_t i = 0; i + 4 <= value->size(); i += 4) out.push_back(get32(*value, i));
  return out;
}

bool Connection::wm_supports(std::string_view hint) {
  const auto wanted = atom(hint, true);
  if (!wanted) return false;
  const auto supported = property_items(root_, atoms_.net_supported, kAtomAtom);
  return std::find(supported.begin(), supported.end(), *wanted) != supported.end();
}

bool Connection::act(const std::string& requests, uint16_t count) {
  if (!send(requests + request(kGetInputFocus, 0, 1))) return false;
  unanswered_ = static_cast<uint16_t>(unanswered_ + count);
  return response(kNoExtra).has_value();
}

namespace {
std::string raise_request(uint32_t window) {
  std::string r = request(kConfigureWindow, 0, 4);
  put32(r, window);
  put16(r, kStackMode);
  put16(r, 0);
  put32(r, 0);  // Above
  return r;
}
}  // namespace

bool Connection::raise(uint32_t window) { return act(raise_request(window), 1); }

bool Connection::map(uint32_t window, bool raise) {
  if (!raise) return act(one_window_request(kMapWindow, window), 1);
  return act(raise_request(window) + one_window_request(kMapWindow, window), 2);
}

bool Connection::set_input_focus(uint32_t window) {
  std::string r = request(kSetInputFocus, kRevertToParent, 3);
  put32(r, window);
  put32(r, 0);  // CurrentTime
  return act(r, 1);
}

bool Connection::send_client_message(uint32_t destination, uint32_t window, uint32_t type,
                                     const uint32_t (&data)[5], uint32_t event_mask) {
  std::string r = request(kSendEvent, 0, 11);
  put32(r, destination);
  put32(r, event_mask);
  r.push_back(static_cast<char>(kClientMessage));
  r.push_back(32);  // format
  put16(r, 0);
  put32(r, window);
  put32(r, type);
  for (uint32_t item : data) put32(r, item);
  return act(r, 1);
}

std::optional<uint8_t> Connection::keycode(uint32_t keysym) {
  if (keymap_.empty()) {
    if (min_keycode_ < 8 || max_keycode_ < min_keycode_) return std::nullopt;
    std::string r = request(kGetKeyboardMapping, 0, 2);
    r.push_back(static_cast<char>(min_keycode_));
    r.push_back(static_cast<char>(max_keycode_ - min_keycode_ + 1));
    put16(r, 0);
    if (!send(r)) return std::nullopt;
    const auto map = response(kKeymapExtra);
    if (!map || !is_reply(*map)) return std::nullopt;
    keysyms_per_keycode_ = static_cast<uint8_t>((*map)[1]);
    for (size_t at = 32; at + 4 <= map->size(); at += 4) keymap_.push_back(get32(*map, at));
  }
  const size_t per = keysyms_per_keycode_;
  if (per == 0) return std::nullopt;
  const size_t codes = keymap_.size() / per;
  // Column by column, as Xlib looks: the plain symbol of a key before its shifted one. A key
  // whose second column is empty types the upper case of its letter there.
  for (size_t column = 0; column < per; ++column) {
    for (size_t code = 0; code < codes; ++code) {
      uint32_t sym = keymap_[code * per + column];
      if (column == 1 && sym == 0 && keymap_[code * per] >= 'a' && keymap_[code * per] <= 'z')
        sym = keymap_[code * per] - 'a' + 'A';
      if (sym == keysym) return static_cast<uint8_t>(min_keycode_ + code);
    }
  }
  return std::nullopt;
}

bool Connection::synthesize_input(const std::vector<SyntheticInput>& events) {
  if (xtest_ == 0) {
    if (!send(named_request(kQueryExtension, 0, "XTEST"))) return false;
    const auto r = response(kNoExtra);
    if (!r) return false;
    xtest_ = is_reply(*r) && r->size() > 9 && (*r)[8] != 0 ? static_cast<uint8_t>((*r)[9]) : -1;
  }
  if (xtest_ < 0 || events.empty()) return false;
  std::string batch;
  for (const SyntheticInput& event : events) {
    std::string r = request(static_cast<uint8_t>(xtest_), kXTestInput, 9);
    r.push_back(static_cast<char>(event.type));
    r.push_back(static_cast<char>(event.detail));
    put16(r, 0);
    put32(r, 0);  // at once
    put32(r, 0);  // root: the pointer's
    r.append(20, '\0');  // position unused, device: the core one
    batch += r;
  }
  return act(batch, static_cast<uint16_t>(events.size()));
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
