/*
 * Carries out window lookups and actions over one X connection shared by the whole process. A call
 * builds a Use, which locks the shared state and opens, reopens or renews the connection as the
 * budget mode asks. Calls about a single window go through on_window, which also turns away ids
 * out of range. The lock lasts as long as the Use, so calls from several threads take turns.
 */
#include "x11_display.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "mewlark/platform/windows.h"
#include "x11_wire.h"

namespace mewlark::platform::x11 {
namespace {

// Key symbols of the modifiers (XK_Control_L, XK_Shift_L, XK_Alt_L).
constexpr uint32_t kControlL = 0xffe3, kShiftL = 0xffe1, kAltL = 0xffe9;
constexpr uint8_t kKeyPress = 2, kKeyRelease = 3;
// Event masks of messages to the window manager: SubstructureNotify | SubstructureRedirect.
constexpr uint32_t kToWindowManager = (1u << 19) | (1u << 20);
constexpr uint32_t kIconicState = 3;
constexpr uint32_t kAtomType = 4;  // the predefined ATOM
// A message's source: a pager acting for the user, which window managers honour without
// focus-stealing prevention.
constexpr uint32_t kSourcePager = 2;

std::atomic<bool> g_one_budget{false};

// The mutex guards both other fields. The tried flag is set by every attempt but read only in
// one-budget mode, where it prevents a second one.
struct Shared {
  std::mutex mutex;
  bool tried = false;
  std::optional<x11wire::Connection> connection;
};

Shared& shared() {
  static auto* s = new Shared;  // used until the process ends, also by exit-time code
  return *s;
}

// The connection, held (and locked) while a call uses it; false when there is none.
class Use {
 public:
  // The lock comes first, since everything below reads or replaces shared state. The mutex is not
  // recursive: code holding a Use must not call a function that builds another, or it blocks
  // forever. In one-budget mode the budget is never renewed and a failed connection never
  // replaced.
  Use() : lock_(shared().mutex) {
    Shared& s = shared();
    if (g_one_budget.load()) {
      if (!s.tried) open(s);
    } else if (!s.connection || !s.connection->usable()) {
      open(s);
    } else {
      s.connection->renew_budget();
    }
    // A connection can be present and yet have failed, so usability is asked again before it is
    // handed out.
    if (s.connection && s.connection->usable()) connection_ = &*s.connection;
  }
  explicit operator bool() const { return connection_ != nullptr; }
  x11wire::Connection* operator->() const { return connection_; }

 private:
  static void open(Shared& s) {
    s.tried = true;
    // The old connection goes before the new attempt, so a failed attempt leaves none behind.
    s.connection.reset();
    if (auto opened = x11wire::Connection::open()) s.connection.emplace(std::move(*opened));
  }
  std::unique_lock<std::mutex> lock_;
  x11wire::Connection* connection_ = nullptr;
};

// X window ids are 29-bit numbers; anything else names no window.
std::optional<uint32_t> id(uint64_t window) {
  // Without the upper bound the cast would cut off high bits: 0x100000005 would become 5 and name
  // a different window.
  if (window == 0 || window > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(window);
}

// What `ask` makes of the window over the connection; `none` without such a window or a display.
template <class T, class Ask>
T on_window(uint64_t window, T none, Ask ask) {
  // The id is checked before the Use is built, so a bad one neither waits for the lock nor opens a
  // connection.
  const auto w = id(window);
  if (!w) return none;
  Use x;
  if (!x) return none;
  return ask(*x.operator->(), *w);
}

std::optional<x11wire::WindowInfo> describe(uint64_t window) {
  return on_window(window, std::optional<x11wire::WindowInfo>(), [](x11wire::Connection& x, uint32_t w) {
    auto infos = x.describe({w});
    // An empty optional means the question got no answer. A window that is gone can also come back
    // as an entry with exists unset, which is why callers test that too.
    if (!infos || infos->empty()) return std::optional<x11wire::WindowInfo>();
    return std::optional(std::move(infos->front()));
  });
}

}  // namespace

std::vector<uint64_t> client_windows() {
  Use x;
  if (!x) return {};
  const auto windows = x->client_windows();
  return {windows.begin(), windows.end()};
}

bool window_exists(uint64_t window) {
  const auto info = describe(window);
  return info && info->exists;
}

bool window_viewable(uint64_t window) {
  const auto info = describe(window);
  return info && info->viewable;
}

std::optional<std::string> window_title(uint64_t window) {
  auto info = describe(window);
  if (!info || !info->exists) return std::nullopt;
  return std::move(info->title);
}

std::optional<uint64_t> first_titled(const std::function<bool(const std::string& title)>& matches) {
  Use x;
  if (!x) return std::nullopt;
  // The client list and the search share one Use, so matches runs with the lock held and must not
  // call back into these functions.
  return x->first_titled(x->client_windows(), matches);
}

std::optional<uint64_t> foreground() {
  Use x;
  if (!x) return std::nullopt;
  return x->foreground();
}

std::optional<uint32_t> window_pid(uint64_t window) {
  return on_window(window, std::optional<uint32_t>(), [](x11wire::Connection& x, uint32_t w) { return x.window_pid(w); });
}

std::optional<uint64_t> top_level_of(uint64_t window) {
  return on_window(window, std::optional<uint64_t>(),
                   [](x11wire::Connection& x, uint32_t w) -> std::optional<uint64_t> { return x.top_level_of(w); });
}

bool window_minimized(uint64_t window) {
  // Either sign is enough: the hidden atom among the window's states, or, failing that, a WM_STATE
  // property whose first item is the iconic state.
  return on_window(window, false, [](x11wire::Connection& x, uint32_t w) {
    if (const auto hidden = x.atom("_NET_WM_STATE_HIDDEN", true)) {
      const auto state_atom = x.atom("_NET_WM_STATE", true);
      for (uint32_t a : x.property_items(w, state_atom.value_or(0), kAtomType))
        if (a == *hidden) return true;
    }
    const auto wm_state = x.atom("WM_STATE", true);
    if (!wm_state) return false;
    // The atom is passed twice because a WM_STATE property has the type WM_STATE as well as the
    // name.
    const auto state = x.property_items(w, *wm_state, *wm_state);
    return !state.empty() && state[0] == kIconicState;
  });
}

void map_raised(uint64_t window) {
  on_window(window, false, [](x11wire::Connection& x, uint32_t w) { return x.map(w, true); });
}

bool request_activation(uint64_t window) {
  return on_window(window, false, [](x11wire::Connection& x, uint32_t w) {
    x.raise(w);
    // Without window manager support the result is that of setting the focus. Otherwise true means
    // only that the message was sent, so activate_window polls afterwards.
    if (!x.wm_supports("_NET_ACTIVE_WINDOW")) return x.set_input_focus(w);
    const auto type = x.atom("_NET_ACTIVE_WINDOW", false);
    // The time is the current one: the user's click in the bar is what asks for the switch.
    return type && x.send_client_message(x.root(), w, *type, {kSourcePager, 0, 0, 0, 0}, kToWindowManager);
  });
}

bool request_close(uint64_t window) {
  return on_window(window, false, [](x11wire::Connection& x, uint32_t w) {
    const auto protocols = x.atom("WM_PROTOCOLS", false);
    const auto delete_window = x.atom("WM_DELETE_WINDOW", false);
    if (protocols && delete_window) {
      // The window lists the protocols it takes part in. The message goes to the window itself
      // with an empty event mask, which X delivers to the client that created it.
      const auto taken = x.property_items(w, *protocols, kAtomType);
      if (std::find(taken.begin(), taken.end(), *delete_window) != taken.end())
        return x.send_client_message(w, w, *protocols, {*delete_window, 0, 0, 0, 0}, 0);
    }
    if (!x.wm_supports("_NET_CLOSE_WINDOW")) return false;
    const auto type = x.atom("_NET_CLOSE_WINDOW", false);
    // Here the source is the second item, after the time; in the activation message it comes
    // first.
    return type && x.send_client_message(x.root(), w, *type, {0, kSourcePager, 0, 0, 0}, kToWindowManager);
  });
}

bool tap_key(unsigned long keysym, bool ctrl, bool shift, bool alt) {
  Use x;
  // An unsigned long can be wider than 32 bits, so the range is checked before the cast below.
  if (!x || keysym > UINT32_MAX) return false;
  const auto code = x->keycode(static_cast<uint32_t>(keysym));
  if (!code) return false;
  // All key codes are looked up before any event is built, so a modifier without a key fails the
  // call with nothing pressed.
  std::vector<uint8_t> modifiers;
  for (const auto& [wanted, sym] : {std::pair{ctrl, kControlL}, {shift, kShiftL}, {alt, kAltL}}) {
    if (!wanted) continue;
    const auto m = x->keycode(sym);
    if (!m) return false;
    modifiers.push_back(*m);
  }
  // Modifiers are released in reverse order. Ctrl+Shift+A gives Ctrl down, Shift down, A down, A
  // up, Shift up, Ctrl up, sent as one batch.
  std::vector<x11wire::Connection::SyntheticInput> events;
  for (uint8_t m : modifiers) events.push_back({kKeyPress, m});
  events.push_back({kKeyPress, *code});
  events.push_back({kKeyRelease, *code});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) events.push_back({kKeyRelease, *it});
  return x->synthesize_input(events);
}

}  // namespace mewlark::platform::x11

namespace mewlark::platform {

// Takes effect at the next Use. A connection already tried by then is kept as it is, even if it
// failed.
void limit_display_to_one_budget() { x11::g_one_budget.store(true); }

}  // namespace mewlark::platform
