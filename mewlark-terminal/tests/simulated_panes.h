#pragma once
// A terminal's tabs or panes for the scripted platform, each a real pseudo-terminal: what the
// application writes to a pane's device is read back and applied as a terminal applies it (its
// title, and the title stack where the terminal keeps one), and the window's title follows the
// pane shown, as kitty, GNOME Terminal or Tilix title their windows, or the pane that retitled
// itself last, as Terminator does.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace mewlark::terminal::testing {

class SimulatedPanes {
 public:
  enum class WindowTitle { OfPaneShown, OfLastRetitled };

  explicit SimulatedPanes(WindowTitle rule = WindowTitle::OfPaneShown, bool title_stack = true)
      : rule_(rule), title_stack_(title_stack) {}
  ~SimulatedPanes() {
    for (Pane& p : panes_) {
      ::close(p.master);
      ::close(p.slave);
    }
  }
  SimulatedPanes(const SimulatedPanes&) = delete;
  SimulatedPanes& operator=(const SimulatedPanes&) = delete;

  // A new pane with its title; its index.
  size_t add(std::string title) {
    Pane p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (p.master >= 0 && ::grantpt(p.master) == 0 && ::unlockpt(p.master) == 0) p.device = ::ptsname(p.master);
    // Held open so that the pane lives on between the application's writes.
    if (!p.device.empty()) p.slave = ::open(p.device.c_str(), O_RDWR | O_NOCTTY);
    p.title = std::move(title);
    panes_.push_back(std::move(p));
    return panes_.size() - 1;
  }
  const std::string& device(size_t pane) const { return panes_.at(pane).device; }
  void show(size_t pane) { shown_ = pane; }
  // The window's title now, after reading what was written to every pane.
  std::string window_title() {
    drain();
    return panes_.empty() ? std::string() : panes_.at(rule_ == WindowTitle::OfPaneShown ? shown_ : last_retitled_).title;
  }
  // Every byte written to the pane's device so far.
  const std::string& written(size_t pane) {
    drain();
    return panes_.at(pane).written;
  }
  std::string title(size_t pane) {
    drain();
    return panes_.at(pane).title;
  }

 private:
  struct Pane {
    int master = -1;
    int slave = -1;
    std::string device;
    std::string title;
    std::vector<std::string> stack;
    std::string written;
    size_t applied = 0;  // bytes of `written` already applied
  };

  void drain() {
    for (size_t i = 0; i < panes_.size(); ++i) {
      Pane& p = panes_[i];
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(p.master, buffer, sizeof buffer);
        if (n > 0) {
          p.written.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      apply(p, i);
    }
  }
  // The sequences a terminal acts on for its title: OSC 0 or 2 ended by BEL or ST, and the title
  // stack's push (CSI 22;0 t) and pop (CSI 23;0 t).
  void apply(Pane& p, size_t index) {
    const std::string& w = p.written;
    while (p.applied < w.size()) {
      const size_t at = w.find('\x1b', p.applied);
      if (at == std::string::npos) {
        p.applied = w.size();
        return;
      }
      if (w.compare(at, 7, "\x1b[22;0t") == 0) {
        if (title_stack_) p.stack.push_back(p.title);
        p.applied = at + 7;
      } else if (w.compare(at, 7, "\x1b[23;0t") == 0) {
        if (!p.stack.empty()) {
          p.title = p.stack.back();
          p.stack.pop_back();
          last_retitled_ = index;
        }
        p.applied = at + 7;
      } else if (w.compare(at, 4, "\x1b]0;") == 0 || w.compare(at, 4, "\x1b]2;") == 0) {
        const size_t bel = w.find('\x07', at + 4);
        const size_t st = w.find("\x1b\\", at + 4);
        const size_t end = std::min(bel, st);
        if (end == std::string::npos) return;  // the rest has not come yet
        p.title = w.substr(at + 4, end - at - 4);
        last_retitled_ = index;
        p.applied = end + (end == bel ? 1 : 2);
      } else {
        p.applied = at + 1;
      }
    }
  }

  WindowTitle rule_;
  bool title_stack_;
  std::vector<Pane> panes_;
  size_t shown_ = 0;
  size_t last_retitled_ = 0;
};

}  // namespace mewlark::terminal::testing
