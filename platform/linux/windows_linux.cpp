/*
 * Adapts the window interface to the X11 functions: handles are cast to window ids and back, and a
 * question X11 cannot answer comes back as an empty optional or false. Activation is the one
 * action that waits, by polling the foreground window after its request. The title search at the
 * end goes through the installed backend instead, and lets one caller search at a time.
 */
#include "mewlark/platform/windows_linux.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "mewlark/base/text.h"
#include "x11_display.h"

namespace mewlark::platform {

std::vector<WindowHandle> LinuxWindows::top_level_windows() {
  std::vector<WindowHandle> out;
  for (uint64_t w : x11::client_windows()) out.push_back(static_cast<WindowHandle>(w));
  return out;
}

bool LinuxWindows::is_window_visible(WindowHandle window) {
  return window > 0 && x11::window_viewable(static_cast<uint64_t>(window));
}

std::optional<std::string> LinuxWindows::window_title(WindowHandle window) {
  if (window <= 0) return std::nullopt;
  return x11::window_title(static_cast<uint64_t>(window));
}

std::optional<WindowHandle> LinuxWindows::first_visible_titled(std::string_view needle,
                                                               std::string (*fold)(std::string_view)) {
  // Only the title is folded here, so the needle must already be folded with the same function, as
  // find_window_by_title_marker does. Titles are made valid UTF-8 first, because fold receives
  // them as text.
  const auto found = x11::first_titled([&](const std::string& title) {
    return fold(to_valid_utf8(title)).find(needle) != std::string::npos;
  });
  if (!found) return std::nullopt;
  return static_cast<WindowHandle>(*found);
}

std::optional<WindowHandle> LinuxWindows::foreground_window() {
  if (auto w = x11::foreground()) return static_cast<WindowHandle>(*w);
  return std::nullopt;
}

std::optional<Pid> LinuxWindows::window_process_id(WindowHandle window) {
  if (window <= 0) return std::nullopt;
  return x11::window_pid(static_cast<uint64_t>(window));
}

bool LinuxWindows::is_window(WindowHandle window) {
  return window > 0 && x11::window_exists(static_cast<uint64_t>(window));
}

std::optional<WindowHandle> LinuxWindows::top_level_window_of(WindowHandle window) {
  if (window <= 0) return std::nullopt;
  if (auto w = x11::top_level_of(static_cast<uint64_t>(window))) return static_cast<WindowHandle>(*w);
  return std::nullopt;
}

bool LinuxWindows::is_minimized(WindowHandle window) {
  return window > 0 && x11::window_minimized(static_cast<uint64_t>(window));
}

// No range check here: a negative handle becomes a huge unsigned number, which the id check in the
// X11 layer turns away.
void LinuxWindows::restore_window(WindowHandle window) { x11::map_raised(static_cast<uint64_t>(window)); }

bool LinuxWindows::activate_window(WindowHandle window) {
  // False here means the request could not be sent. False after the loop means the window was not
  // seen in front within about half a second (50 waits of 10 ms, plus the lookups); the switch may
  // still come later.
  if (!x11::request_activation(static_cast<uint64_t>(window))) return false;
  // Window managers switch asynchronously: wait briefly for the switch to show.
  for (int i = 0; i < 50; ++i) {
    if (foreground_window() == window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool LinuxWindows::request_close(WindowHandle window) {
  return x11::request_close(static_cast<uint64_t>(window));
}

bool LinuxWindows::send_key(const KeyChord& chord) {
  unsigned long keysym = 0;
  switch (chord.named) {
    case NamedKey::Enter: keysym = 0xff0d; break;      // XK_Return
    case NamedKey::Tab: keysym = 0xff09; break;        // XK_Tab
    case NamedKey::Escape: keysym = 0xff1b; break;     // XK_Escape
    case NamedKey::Backspace: keysym = 0xff08; break;  // XK_BackSpace
    case NamedKey::Space: keysym = 0x20; break;        // XK_space
    case NamedKey::Up: keysym = 0xff52; break;
    case NamedKey::Down: keysym = 0xff54; break;
    case NamedKey::Left: keysym = 0xff51; break;
    case NamedKey::Right: keysym = 0xff53; break;
    case NamedKey::None:
      // A chord with neither a named key nor a character has nothing to tap. Otherwise U+00E9
      // stays 0xE9, while U+20AC becomes 0x010020AC.
      if (chord.character == 0) return false;
      // Latin-1 characters are their own key symbols; others use the Unicode range.
      keysym = chord.character < 0x100 ? chord.character : 0x01000000 + chord.character;
      break;
  }
  return x11::tap_key(keysym, chord.ctrl, chord.shift, chord.alt);
}

KeyChord LinuxWindows::menu_choice_key(uint32_t index) {
  KeyChord chord;
  // The index counts from zero: 0 gives the key '1' and 8 gives '9'.
  chord.character = U'1' + index;
  return chord;
}

// Backend-neutral: works on whatever Windows backend is installed.
std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker,
                                                        std::string (*fold)(std::string_view)) {
  // An empty marker would be found in every title, so the first window asked about would match.
  if (marker.empty()) return std::nullopt;
  static std::mutex search_mutex;
  // The static mutex is shared by all callers and held for the whole search, so fold must not
  // start another search.
  std::lock_guard lock(search_mutex);
  return windows().first_visible_titled(fold(marker), fold);
}

}  // namespace mewlark::platform

namespace mewlark {
platform::Windows& DefaultBackend<platform::Windows>::instance() {
  static platform::LinuxWindows backend;
  return backend;
}
}  // namespace mewlark
