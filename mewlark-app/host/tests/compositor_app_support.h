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

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  // Which pictures were out of step: "#412 at 2316.4 ms (37 px red or cyan)", and the files the
  // first of them were kept in.
  std::string failed;
};

// Reads the window of `pid` on `display` until stop(); the pictures are looked at afterwards. The
// first pictures out of step are kept as PNG files named `keep` + "-<picture>.png".
class WindowBurst {
 public:
  WindowBurst(const std::string& display, pid_t pid, std::string keep = {}) : keep_(std::move(keep)) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    window_ = x_window_of(display_, pid);
    if (window_) thread_ = std::thread([this] { run(); });
  }
  ~WindowBurst() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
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
      for (uint32_t c : pictures_[i].pixels) {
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
      if (!keep_.empty() && count.out_of_step < 5) {
        const std::string file = keep_ + "-" + std::to_string(i) + ".png";
        if (save(pictures_[i], file)) count.failed += " kept as " + file;
      }
      ++count.out_of_step;
    }
    return count;
  }

 private:
  struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
  };

  static bool save(const Picture& picture, const std::string& file) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < picture.height; ++y)
      std::memcpy(data + static_cast<size_t>(y) * stride, &picture.pixels[static_cast<size_t>(y) * picture.width],
                  static_cast<size_t>(picture.width) * 4);
    cairo_surface_mark_dirty(surface);
    const bool written = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
  }

  void run() {
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, *window_, &a)) {
        if (XImage* image = XGetImage(display_, *window_, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
          Picture picture{a.width, a.height, std::vector<uint32_t>(static_cast<size_t>(a.width) * a.height)};
          for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
              picture.pixels[static_cast<size_t>(y) * a.width + x] = static_cast<uint32_t>(XGetPixel(image, x, y));
          XDestroyImage(image);
          corner_holes_ += picture.pixels.size() >= 2 && picture.pixels[0] != picture.pixels[1];
          pictures_.push_back(std::move(picture));
          times_.push_back(now);
        }
      }
      std::this_thread::sleep_until(now + std::chrono::milliseconds(4));
    }
  }

  std::string keep_;
  Display* display_ = nullptr;
  std::optional<Window> window_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<Picture> pictures_;
  size_t corner_holes_ = 0;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace mewlark::host::testing
