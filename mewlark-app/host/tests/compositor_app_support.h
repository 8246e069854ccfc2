#pragma once
// The real app on a Wayland compositor's XWayland: its own data folders, and its window read
// through the X server.
//
// The bar's window read through an X server every few milliseconds while its sprites are shown as
// plain boxes (MEWLARK_SPRITE_PROBE=1): a box the page draws is white, one the host draws over is
// red under the host's added cyan, so a box in step with the page's frame shows white. A picture
// with red (a cat missing where the page's frame has it) or cyan (a cat where that frame has none)
// is out of step. Used on the Wayland compositors, through their XWayland: the window as the
// compositor is given it.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "bar_frames.h"
#include "x11_support.h"

namespace mewlark::host::testing {

// Gives the app started with `env` its own home and data folders under `data`, as a fresh user.
inline void fresh_user_folders(std::map<std::string, std::string>& env, const std::string& data) {
  env["HOME"] = data + "/home";
  env["LOCALAPPDATA"] = data + "/lad";
  env["XDG_DATA_HOME"] = data + "/home/.local/share";
  env["XDG_CONFIG_HOME"] = data + "/home/.config";
  env["USERNAME"] = "tester";
}

// Where a failing test keeps its pictures: `name` in MEWLARK_E2E_SHOT_DIR (the test's folder in
// the build tree), or nowhere when that is not set.
inline std::string shot_prefix(const std::string& name) {
  const char* dir = std::getenv("MEWLARK_E2E_SHOT_DIR");
  return dir && *dir ? std::string(dir) + "/" + name : std::string();
}

// The widest viewable X window of `pid` on `display` (the bar, not GTK's helpers), searched through
// the whole tree: a window manager (KWin's) puts each top-level inside a frame of its own.
inline std::optional<Window> x_window_of(Display* display, pid_t pid) {
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == None) return std::nullopt;
  std::optional<Window> found;
  int widest = 0;
  std::vector<Window> pending{DefaultRootWindow(display)};
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success && data && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable && a.width > widest) {
        widest = a.width;
        found = window;
      }
    }
    if (data) XFree(data);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) pending.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return found;
}

// How wide the bar is as it takes clicks: its window's input shape, which follows the bar the page
// draws (the window itself keeps one size). 0 when the shape cannot be read.
inline int shown_width(Display* display, Window window) {
  auto bounds = input_shape_bounds(display, window);
  return bounds ? static_cast<int>(bounds->width) : 0;
}

// How many pixels of `window` are pure white now: the sprites' boxes (MEWLARK_SPRITE_PROBE=1) once
// the page shows them.
inline size_t white_pixels(Display* display, Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a) || a.width <= 0 || a.height <= 0) return 0;
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  size_t white = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) white += (XGetPixel(image, x, y) & 0xFFFFFF) == 0xFFFFFF;
  XDestroyImage(image);
  return white;
}

struct ProbeCount {
  size_t pictures = 0, out_of_step = 0, boxes = 0;
  double median_gap_ms = 0;
  // Pictures whose top-left pixel (where the page's frame marker goes) is not the page's own: it
  // differs from its neighbour in the top row, which the page paints the same (the bar's straight
  // top edge, or the empty margin beside it).
  size_t corner_holes = 0;
  // Pictures without the whole bar in its place (bar_frames.h), the first few named.
  size_t misplaced = 0;
  std::vector<std::string> faults;
  // Which pictures were out of step: "#412 at 2316.4 ms (37 px red or cyan)", and the files the
  // first of them were kept in.
  std::string failed;
};

// Reads the window of `pid` on `display` until stop(); the pictures are looked at afterwards.
// Given a rule, each picture is also judged for the whole bar in place, the window's transparent
// part standing for the desk and the rule's centre for the window's middle; the first pictures
// that fail are kept as PPM files named by `keep` and their number.
class WindowBurst {
 public:
  WindowBurst(const std::string& display, pid_t pid, std::optional<BarFrameRule> rule = std::nullopt,
              std::string keep = {})
      : rule_(rule), keep_(std::move(keep)) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    window_ = x_window_of(display_, pid);
    if (!window_) return;
    reader_.emplace(display_);
    thread_ = std::thread([this] { run(); });
  }
  ~WindowBurst() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    reader_.reset();
    if (display_) XCloseDisplay(display_);
  }
  bool reading() const { return window_.has_value(); }

  ProbeCount stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ProbeCount count;
    count.pictures = pictures_.size();
    count.corner_holes = corner_holes_;
    std::vector<double> gaps;
    for (size_t i = 1; i < times_.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(times_[i] - times_[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) count.median_gap_ms = gaps[gaps.size() / 2];
    for (size_t i = 0; i < pictures_.size(); ++i) {
      size_t wrong = 0, white = 0;
      for (uint32_t c : pictures_[i]) {
        const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        wrong += (r > 200 && g < 60 && b < 60) || (r < 120 && g > 200 && b > 200);
        white += r == 255 && g == 255 && b == 255;
      }
      count.boxes = std::max(count.boxes, white);
      // A box one pixel off shows a whole edge: a few stray pixels are not a sprite.
      if (wrong <= 3) continue;
      char line[96];
      std::snprintf(line, sizeof line, "#%zu at %.1f ms (%zu px red or cyan)", i,
                    std::chrono::duration<double, std::milli>(times_[i] - times_.front()).count(), wrong);
      count.failed += (count.out_of_step ? "; " : "") + std::string(line);
      if (count.out_of_step++ < 5) count.failed += " " + keep(i, pictures_[i]);
    }
    for (size_t i = 0; rule_ && i < pictures_.size(); ++i) judge(i, count);
    return count;
  }

 private:
  void judge(size_t i, ProbeCount& count) const {
    const int width = sizes_[i].first, height = sizes_[i].second;
    std::vector<uint32_t> seen(pictures_[i].size());
    // A pixel with nothing of the window in it shows the desk beneath.
    for (size_t p = 0; p < seen.size(); ++p) seen[p] = (pictures_[i][p] >> 24) == 0 ? rule_->desk : pictures_[i][p];
    BarFrameRule rule = *rule_;
    rule.centre = width / 2;
    const std::string fault = bar_frame_fault(seen, width, height, rule);
    if (fault.empty() || count.misplaced++ >= 3) return;
    count.faults.push_back("picture " + std::to_string(i) + " of " + std::to_string(pictures_.size()) + ": " + fault +
                           " (" + keep(i, seen) + ")");
  }

  // Keeps picture `i` (as `pixels` show it) as a PPM file named by `keep_` and its number.
  std::string keep(size_t i, const std::vector<uint32_t>& pixels) const {
    if (keep_.empty()) return "not kept";
    const int width = sizes_[i].first, height = sizes_[i].second;
    const std::string path = keep_ + "-" + std::to_string(i) + ".ppm";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return "not kept";
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    for (uint32_t c : pixels) {
      const unsigned char rgb[3] = {static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                                    static_cast<unsigned char>(c)};
      std::fwrite(rgb, 1, 3, out);
    }
    std::fclose(out);
    return "kept as " + path;
  }

  void run() {
    favour_this_thread();
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      XWindowAttributes a, after;
      if (XGetWindowAttributes(display_, *window_, &a)) {
        std::vector<uint32_t> pixels = reader_->read(*window_, a.visual, a.depth, 0, 0, static_cast<unsigned>(a.width),
                                                    static_cast<unsigned>(a.height));
        // The size and the picture are two requests: a window resized between them gives a picture
        // of one size read as the other (the window's left part as the whole), which no screen
        // ever showed. Such a picture is dropped; the next comes a few milliseconds later.
        if (!pixels.empty() && (!XGetWindowAttributes(display_, *window_, &after) || after.width != a.width ||
                                after.height != a.height))
          pixels.clear();
        if (!pixels.empty()) {
          corner_holes_ += pixels.size() >= 2 && pixels[0] != pixels[1];
          pictures_.push_back(std::move(pixels));
          sizes_.emplace_back(a.width, a.height);
          times_.push_back(now);
        }
      }
      std::this_thread::sleep_until(now + std::chrono::milliseconds(4));
    }
  }

  Display* display_ = nullptr;
  std::optional<Window> window_;
  std::optional<PixelReader> reader_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::optional<BarFrameRule> rule_;
  std::string keep_;
  std::vector<std::vector<uint32_t>> pictures_;
  std::vector<std::pair<int, int>> sizes_;
  size_t corner_holes_ = 0;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace mewlark::host::testing
