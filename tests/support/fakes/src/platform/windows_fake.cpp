/*
 * Simulates a desktop of top-level windows, kept as a list plus the handle of the foreground
 * window. Queries look the handle up with find and give false or nullopt when it is not there.
 * Restore, activate, close and key requests are logged in calls before anything is checked, so a
 * failed attempt is recorded too, and then change the list or the foreground where they apply.
 */
#include <algorithm>

#include "mewlark/platform/windows_fake.h"

#include "mewlark/base/text.h"

namespace mewlark::platform {

namespace {

// Modifiers come in a fixed order, whatever the test had in mind: Tab with shift and ctrl gives
// "ctrl+shift+tab". A named key wins over the character, which is read only when named is None.
std::string chord_text(const KeyChord& chord) {
  std::string text;
  if (chord.ctrl) text += "ctrl+";
  if (chord.shift) text += "shift+";
  if (chord.alt) text += "alt+";
  switch (chord.named) {
    case NamedKey::Enter: return text + "enter";
    case NamedKey::Tab: return text + "tab";
    case NamedKey::Escape: return text + "escape";
    case NamedKey::Backspace: return text + "backspace";
    case NamedKey::Space: return text + "space";
    case NamedKey::Up: return text + "up";
    case NamedKey::Down: return text + "down";
    case NamedKey::Left: return text + "left";
    case NamedKey::Right: return text + "right";
    case NamedKey::None: break;
  }
  if (chord.character < 0x80) return text + static_cast<char>(chord.character);
  return text + "U+" + std::to_string(static_cast<uint32_t>(chord.character));
}

}  // namespace

const FakeWindows::Window* FakeWindows::find(WindowHandle window) const {
  for (const auto& w : windows_)
    if (w.handle == window) return &w;
  return nullptr;
}

FakeWindows::Window* FakeWindows::window(WindowHandle handle) {
  // The cast only undoes the const that find adds, since this object is not const here.
  return const_cast<Window*>(find(handle));
}

void FakeWindows::destroy(WindowHandle window) {
  std::erase_if(windows_, [&](const Window& w) { return w.handle == window; });
  // Keeps the foreground from naming a window that no longer exists.
  if (foreground_ == window) foreground_.reset();
}

std::vector<WindowHandle> FakeWindows::top_level_windows() {
  std::vector<WindowHandle> out;
  for (const auto& w : windows_) out.push_back(w.handle);
  return out;
}

bool FakeWindows::is_window_visible(WindowHandle window) {
  const Window* w = find(window);
  return w && w->visible;
}

std::optional<std::string> FakeWindows::window_title(WindowHandle window) {
  // When title_now is set it is called on each read, so a title can change between two calls.
  if (const Window* w = find(window)) return w->title_now ? w->title_now() : w->title;
  return std::nullopt;
}

// Only the titles are folded, so the needle must come in already folded. The first match in list
// order wins, and an empty needle matches the first visible window whose title is not empty.
std::optional<WindowHandle> FakeWindows::first_visible_titled(std::string_view needle,
                                                              std::string (*fold)(std::string_view)) {
  for (WindowHandle w : top_level_windows()) {
    if (!is_window_visible(w)) continue;
    auto title = window_title(w);
    if (!title || title->empty()) continue;
    if (fold(to_valid_utf8(*title)).find(needle) != std::string::npos) return w;
  }
  return std::nullopt;
}

std::optional<Pid> FakeWindows::window_process_id(WindowHandle window) {
  if (const Window* w = find(window)) return w->pid;
  return std::nullopt;
}

bool FakeWindows::is_window(WindowHandle window) { return find(window) != nullptr; }

std::optional<WindowHandle> FakeWindows::top_level_window_of(WindowHandle window) {
  // A listed window is its own top-level window. A child resolves only while the window it belongs
  // to is still listed.
  if (find(window)) return window;
  for (const auto& [child, top] : children_)
    if (child == window && find(top)) return top;
  return std::nullopt;
}

bool FakeWindows::is_minimized(WindowHandle window) {
  const Window* w = find(window);
  return w && w->minimized;
}

void FakeWindows::restore_window(WindowHandle window) {
  calls.push_back("restore " + std::to_string(window));
  // The parameter hides the method of the same name, hence this->.
  if (Window* w = this->window(window)) w->minimized = false;
}

bool FakeWindows::activate_window(WindowHandle window) {
  calls.push_back("activate " + std::to_string(window));
  if (refuse_foreground_ || !find(window)) return false;
  foreground_ = window;
  return true;
}

bool FakeWindows::request_close(WindowHandle window) {
  calls.push_back("close " + std::to_string(window));
  const Window* w = find(window);
  // Worked out before destroy, which erases the entry that w points to; w must not be read after
  // that.
  const bool delivered = w && w->accepts_close;
  if (delivered && close_destroys) destroy(window);
  return delivered;
}

bool FakeWindows::send_key(const KeyChord& chord) {
  calls.push_back("key " + chord_text(chord));
  return true;
}

KeyChord FakeWindows::menu_choice_key(uint32_t index) {
  KeyChord chord;
  // The index counts from 0: 0 gives '1' and 8 gives '9', the last one that lands on a digit.
  chord.character = U'1' + index;
  chord.ctrl = ctrl_menu_choice;
  return chord;
}

}  // namespace mewlark::platform
