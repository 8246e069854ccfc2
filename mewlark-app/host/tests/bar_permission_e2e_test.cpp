// The whole permission round trip through the real desktop application: the real `mewlark-hook`
// relays a Claude Code PreToolUse (and an AskUserQuestion) to the app, the bar built from the
// embedded front end shows it, and a real pointer click (XTest) on the page's button decides
// what the relay prints and how it exits. Screenshots of the expanded bar land in
// MEWLARK_E2E_SHOT_DIR.
//
// The same program is the application: started with --app it runs exactly what mewlark-app runs
// and then reads driver lines on standard input ("eval <script>" answers "ok <json>" or
// "error <text>" with the result of the script in the bar's page), which is how the test finds
// where the buttons are.
//
// Run through scripts/with-desktop.sh; skips when there is no display or no relay program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>
#include <libayatana-appindicator/app-indicator.h>

#include "mewlark/base/json.h"
#include "mewlark/host/app.h"
#include "webview_handles.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "bar_frames.h"
#include "x11_probe.h"
#include "x11_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mewlark::Json;

// ---- the application side ---------------------------------------------------------------------

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Each driver line starts with its number, and the answer to it starts with the same number: an
// answer that comes after its asker gave up waiting (a slow page on a busy machine) is then never
// taken for the answer to a later line.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> number(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    print_line(*number + " error " + (error ? error->message : "no value"));
    if (error) g_error_free(error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  print_line(*number + " ok " + (json ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

void drive(mewlark::host::Shell& shell) {
  std::thread([&shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const size_t space = line.find(' ');
      std::string number = line.substr(0, space);
      const std::string request = space == std::string::npos ? "" : line.substr(space + 1);
      // "show" and "hide" do what the tray's Show and Hide do.
      if (request == "show" || request == "hide") {
        mewlark::host::WebViewHost::post([&shell, show = request == "show", number] {
          mewlark::host::toggle_window(shell, show);
          print_line(number + " ok null");
        });
        continue;
      }
      // What the tray says: its title, and whether its menu says the bar is down.
      if (request == "tray") {
        mewlark::host::WebViewHost::post([&shell, number] {
          const char* title =
              shell.tray_indicator ? app_indicator_get_title(APP_INDICATOR(shell.tray_indicator)) : nullptr;
          const bool down = shell.tray_down_item && gtk_widget_get_visible(shell.tray_down_item);
          print_line(number + " ok " + Json{{"title", title ? title : ""}, {"down", down}}.dump());
        });
        continue;
      }
      if (!request.starts_with("eval ")) {
        mewlark::host::WebViewHost::post([number] { print_line(number + " error unknown driver line"); });
        continue;
      }
      mewlark::host::WebViewHost::post([&shell, script = request.substr(5), number] {
        WebKitWebView* view = mewlark::host::WebViewHandles::web_view(shell.host, mewlark::host::kBarLabel);
        if (!view) return print_line(number + " error no bar view");
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_evaluated, new std::string(number));
      });
    }
  }).detach();
  print_line("ready");
}

int run_app() { return mewlark::host::run({.assets = std::nullopt, .script_hashes = {}, .after_setup = drive}); }

// ---- the test side ------------------------------------------------------------------------------

struct Rect {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// The desk the bar sits on: its windows, the pointer and buttons, and what the screen shows.
class X11Desk : public mewlark::testing::X11Probe {
 public:
  // A compositor runs on the screen (it owns the compositing manager selection).
  bool composited() const {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False)) != None;
  }

  // The bar: the app's viewable window without a title.
  std::optional<Window> bar_window_of(pid_t pid) {
    for (Window w : longs(DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
      auto pids = longs(w, "_NET_WM_PID");
      if (pids.empty() || static_cast<pid_t>(pids[0]) != pid || !title(w).empty()) continue;
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) continue;
      return w;
    }
    return std::nullopt;
  }
  std::optional<Rect> bar_of(pid_t pid) {
    auto w = bar_window_of(pid);
    XWindowAttributes a;
    if (!w || !XGetWindowAttributes(display_, *w, &a)) return std::nullopt;
    Rect r{.width = static_cast<unsigned>(a.width), .height = static_cast<unsigned>(a.height)};
    Window child;
    XTranslateCoordinates(display_, *w, DefaultRootWindow(display_), 0, 0, &r.x, &r.y, &child);
    return r;
  }
  // The bar as `set_bar_size` sized it: the rectangle the page draws (the input shape of its
  // window, which keeps one size) with the margins the host counts around it, 12 px on each side
  // and below (scale 1).
  std::optional<Rect> shown_bar_of(pid_t pid) {
    auto w = bar_window_of(pid);
    auto window = bar_of(pid);
    if (!w || !window) return std::nullopt;
    auto shape = input_shape_bounds(*w);
    if (!shape) return std::nullopt;
    return Rect{window->x + shape->x - 12, window->y, shape->width + 24, shape->height + 12};
  }
  // The smallest rectangle around a window's input shape, in its own coordinates, as the X server
  // holds it.
  std::optional<Rect> input_shape_bounds(Window w) {
    auto bounds = mewlark::host::testing::input_shape_bounds(display_, w);
    if (!bounds) return std::nullopt;
    return Rect{bounds->x, bounds->y, bounds->width, bounds->height};
  }


  // A window at `area` that counts the button presses it gets: what lies under the bar. A desktop
  // window: the window manager keeps it below the others, unframed where it asked to be (an
  // override-redirect one would be framed by nobody but kept above the bar by some managers).
  class ClickCatcher {
   public:
    ClickCatcher(X11Desk& desk, const Rect& area, bool white = true)
        : ClickCatcher(desk, area, white ? 0xFFFFFFu : 0x000000u) {}
    // Filled with the colour 0xRRGGBB (the screen's visual is 24-bit true colour).
    ClickCatcher(X11Desk& desk, const Rect& area, uint32_t rgb) : desk_(desk) {
      Display* d = desk.display_;
      window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), area.x, area.y, area.width, area.height, 0, 0, rgb);
      XSizeHints hints{};
      hints.flags = USPosition | USSize;
      hints.x = area.x;
      hints.y = area.y;
      hints.width = static_cast<int>(area.width);
      hints.height = static_cast<int>(area.height);
      XSetWMNormalHints(d, window_, &hints);
      Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
      XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&desktop), 1);
      XSelectInput(d, window_, ButtonPressMask);
      XMapWindow(d, window_);
      XSync(d, False);
      area_ = area;
    }
    // Mapped where it asked to be.
    bool in_place() {
      XWindowAttributes a;
      if (!XGetWindowAttributes(desk_.display_, window_, &a) || a.map_state != IsViewable) return false;
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(desk_.display_, window_, DefaultRootWindow(desk_.display_), 0, 0, &x, &y, &child);
      return x == area_.x && y == area_.y;
    }
    ~ClickCatcher() {
      XDestroyWindow(desk_.display_, window_);
      XSync(desk_.display_, False);
    }
    int presses() {
      XEvent event;
      while (XCheckWindowEvent(desk_.display_, window_, ButtonPressMask, &event)) ++presses_;
      return presses_;
    }

   private:
    X11Desk& desk_;
    Window window_ = 0;
    Rect area_;
    int presses_ = 0;
  };

  // Where the X server would send a press now: the windows under the pointer from the root down
  // (input shapes count), with the pointer in each, and which window has the focus.
  std::string where_pressed() {
    std::string chain;
    for (Window w = DefaultRootWindow(display_); w;) {
      Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(display_, w, &root, &child, &rx, &ry, &wx, &wy, &mask)) break;
      chain += fmt::format("0x{:x}@{},{} ", w, wx, wy);
      w = child;
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return chain + fmt::format("(focus 0x{:x})", focus);
  }
  // What where_pressed() said at the last click's press.
  const std::string& last_press() const { return last_press_; }
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  void click(int x, int y, std::chrono::milliseconds held = 60ms) {
    move_pointer(x, y);
    std::this_thread::sleep_for(100ms);
    last_press_ = where_pressed();
    XTestFakeButtonEvent(display_, 1, True, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(held);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }

  // One notch of the wheel, down, where the pointer is.
  void wheel_down() {
    XTestFakeButtonEvent(display_, 5, True, 0);
    XTestFakeButtonEvent(display_, 5, False, 0);
    XSync(display_, False);
  }

  // Two clicks as fast as a person's double click.
  void double_click(int x, int y) {
    move_pointer(x, y);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2; ++i) {
      XTestFakeButtonEvent(display_, 1, True, 0);
      XSync(display_, False);
      std::this_thread::sleep_for(50ms);
      XTestFakeButtonEvent(display_, 1, False, 0);
      XSync(display_, False);
      if (i == 0) std::this_thread::sleep_for(80ms);
    }
  }

  // The share of the pixels in `area` whose colour (0xRRGGBB) passes `test`.
  template <class Test>
  double share_of(const Rect& area, Test test) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, area.width, area.height,
                              AllPlanes, ZPixmap);
    if (!image) return 0.0;
    size_t passing = 0;
    for (unsigned y = 0; y < area.height; ++y)
      for (unsigned x = 0; x < area.width; ++x) passing += test(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return static_cast<double>(passing) / (static_cast<double>(area.width) * area.height);
  }

  // What the screen shows in `area`, row by row (0xRRGGBB), read straight from the image: fast
  // enough for a screenshot every few milliseconds.
  std::vector<uint32_t> pixels(const Rect& area) {
    std::vector<uint32_t> out;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, area.width, area.height,
                              AllPlanes, ZPixmap);
    if (!image) return out;
    out.resize(static_cast<size_t>(area.width) * area.height);
    // The 24-bit screen's pixels are 32-bit words (the top byte undefined, masked by the readers).
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
      for (unsigned y = 0; y < area.height; ++y)
        std::memcpy(&out[y * area.width], image->data + static_cast<size_t>(y) * image->bytes_per_line, area.width * 4);
    } else {
      for (unsigned y = 0; y < area.height; ++y)
        for (unsigned x = 0; x < area.width; ++x) out[y * area.width + x] = static_cast<uint32_t>(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return out;
  }

  // What the screen shows in `area`, as a PNG file.
  bool save_png(const Rect& area, const fs::path& path) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, area.width, area.height,
                              AllPlanes, ZPixmap);
    if (!image) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.width, area.height);
    auto* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (unsigned y = 0; y < area.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(pixels + y * stride);
      for (unsigned x = 0; x < area.width; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
    }
    cairo_surface_mark_dirty(surface);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    return written;
  }

 private:
  Display* const display_ = display();
  std::string last_press_;
};

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra, bool inherit) {
  std::vector<std::string> out;
  if (inherit) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!extra.contains(std::string(entry.substr(0, entry.find('='))))) out.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child process with pipes on its standard input and output; standard error goes to a file.
class Child {
 public:
  bool start(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
             const fs::path& error_file) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    args.insert(args.begin(), program);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }
  ~Child() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_input();
    if (from_child_ >= 0) close(from_child_);
  }
  pid_t pid() const { return pid_; }

  bool write_text(const std::string& text) {
    return write(to_child_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_input() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }
  // The next line of standard output; nullopt at the limit or at the end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto cut = buffer_.find('\n'); cut != std::string::npos) {
        std::string line = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // Everything up to the end of standard output, then the exit code.
  std::optional<std::pair<int, std::string>> finish(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    while (std::chrono::steady_clock::now() < deadline) {
      // Already waited for by exited().
      if (exit_code_) return std::pair{*exit_code_, std::exchange(buffer_, {})};
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return std::pair{*exit_code_, std::exchange(buffer_, {})};
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool exited() {
    int status = 0;
    if (exit_code_) return true;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

 private:
  // Reads one chunk; false at the deadline or the end of output.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{from_child_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::chrono::steady_clock::now() < deadline;
    char chunk[4096];
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

using mewlark::host::testing::eventually;
using mewlark::host::testing::process_rows;
using mewlark::host::testing::web_processes_of;

// Page scripts (one line each: the driver reads lines).
// The centre of the first element matching `selector` whose text starts with `text`, with the
// page's size, or null.
std::string element_centre_script(std::string_view selector, std::string_view text) {
  return "(() => { const e = [...document.querySelectorAll(" + Json(selector).dump() +
         ")].find((n) => n.textContent.trim().startsWith(" + Json(text).dump() +
         ")); if (!e) return null; const r = e.getBoundingClientRect(); const x = r.left + r.width / 2, y = "
         "r.top + r.height / 2; const hit = document.elementFromPoint(x, y); return { x, y, hit: !!hit && "
         "e.contains(hit), scale: window.devicePixelRatio, width: window.innerWidth, height: window.innerHeight }; "
         "})()";
}
std::string text_of_script(std::string_view selector) {
  return "(() => { const e = document.querySelector(" + Json(selector).dump() +
         "); return e ? e.textContent : null; })()";
}

X11Desk* x11_ = nullptr;

// One running application with its own data folders, driven through its bar's page.
class DrivenApp {
 public:
  DrivenApp(fs::path root, std::string hook, std::map<std::string, std::string> env = {})
      : root_(std::move(root)), hook_(std::move(hook)), env_(std::move(env)) {}
  ~DrivenApp() {
    child_.reset();
    if (root_.empty()) return;
    // After a failure the folder stays, and the end of the app's own log is shown: what the app
    // said when it stopped answering is gone with a deleted folder.
    if (failed_here()) {
      show_log_tail();
      return;
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the application; true once its set-up is complete (the driver's "ready").
  bool start() {
    fs::create_directories(root_ / "home");
    child_ = std::make_unique<Child>();
    return child_->start("/proc/self/exe", {"--app"}, app_environment(), root_ / "app.err") &&
           child_->read_line(30s) == std::optional<std::string>("ready");
  }
  // Whether what used this app failed: the test that owns it, or, for an app shared by a suite and
  // ended after its last test, any test of that suite.
  static bool failed_here() {
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (unit->current_test_info()) return ::testing::Test::HasFailure();
    const auto* suite = unit->current_test_suite();
    return suite ? suite->failed_test_count() > 0 || suite->ad_hoc_test_result().Failed() : unit->failed_test_count() > 0;
  }
  // The last lines of each log file the app wrote, on standard error with the kept folder's name.
  void show_log_tail() const {
    std::cerr << "the app's folder is kept: " << root_ << "\n";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto& path = it->path();
      if (!it->is_regular_file() || (path.parent_path().filename() != "logs" && path.filename() != "app.err")) continue;
      std::ifstream in(path);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
      std::cerr << "--- the end of " << path << "\n";
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
  }
  // Starts the application a second time for the same user, as a user who clicks its icon again
  // does; the exit code of that second start (it hands over to the running one).
  std::optional<int> start_again() {
    Child again;
    if (!again.start("/proc/self/exe", {"--app"}, app_environment(), root_ / "again.err")) return std::nullopt;
    again.close_input();
    auto done = again.finish(30s);
    return done ? std::optional<int>(done->first) : std::nullopt;
  }
  const fs::path& root() const { return root_; }
  fs::path error_file() const { return root_ / "app.err"; }

  // The bar's page has loaded (what a user sees of it is checked by each test itself).
  bool page_loaded() {
    return eventually([&] { return eval("document.readyState") == Json("complete") &&
                                   eval("!!document.querySelector('.tn-bar')") == Json(true); },
                      30s);
  }

  // A driver line answered with "ok <json>": "eval <script>", "show", "hide".
  std::optional<Json> drive(const std::string& request) {
    const std::string number = std::to_string(++lines_);
    if (!child_->write_text(number + " " + request + "\n")) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = child_->read_line(std::max(left, 0ms));
      if (!line) return std::nullopt;
      if (!line->starts_with(number + " ")) continue;  // the late answer to an earlier line
      const std::string answer = line->substr(number.size() + 1);
      if (!answer.starts_with("ok ")) return std::nullopt;
      auto value = mewlark::parse_json(answer.substr(3));
      return value ? std::optional<Json>(*value) : std::nullopt;
    }
  }
  std::optional<Json> eval(const std::string& script) { return drive("eval " + script); }
  std::vector<std::string> app_environment() const {
    // Questions go to the bar and wait for the answer there (not typed into a terminal).
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (root_ / "lad").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
                                           {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
                                           {"USERNAME", "tester"},
                                           {"MEWLARK_ASKUSERQUESTION_MODE", "hook"}};
    for (const auto& [key, value] : env_) env[key] = value;
    return environment_with(env, true);
  }
  std::optional<Rect> bar() { return x11_->bar_of(child_->pid()); }
  std::optional<Rect> shown() { return x11_->shown_bar_of(child_->pid()); }
  std::optional<Window> bar_window() { return x11_->bar_window_of(child_->pid()); }
  pid_t pid() const { return child_->pid(); }
  // Whether the collapsed bar comes to count `count` waiting permission requests.
  bool bar_counts_waiting(const std::string& count, std::chrono::milliseconds limit = 15s) {
    return eventually(
        [&] { return eval(text_of_script(".tn-idle-alert-permission .tn-idle-alert-count")) == Json(count); }, limit);
  }

  // Calls a command through the page's own bridge, as another part of the page or the settings
  // window does; true once it answered without an error.
  bool invoke(const std::string& command, const Json& args = Json::object()) {
    const std::string script = "(() => { window.__invoked = null; window.__MEWLARK_BRIDGE__.invoke(" +
                               Json(command).dump() + ", " + args.dump() +
                               ").then(() => (window.__invoked = 'ok'), (e) => (window.__invoked = String(e))); "
                               "return 1; })()";
    return eval(script) && eventually([&] { return eval("window.__invoked") == Json("ok"); });
  }
  // Stores a setting through the page's own bridge, as the settings window does.
  bool set_setting(const std::string& key, const std::string& value) {
    return invoke("set_setting", {{"key", key}, {"value", value}});
  }

  // The real relay with a hook payload on its standard input, as an agent runs it.
  std::unique_ptr<Child> start_relay(const Json& payload) {
    auto relay = std::make_unique<Child>();
    auto env = environment_with({{"LOCALAPPDATA", (root_ / "lad").string()},
                                 {"USERNAME", "tester"},
                                 {"HOME", (root_ / "home").string()},
                                 {"PATH", "/usr/bin:/bin"}},
                                false);
    EXPECT_TRUE(relay->start(hook_, {}, env, root_ / "relay.err"));
    EXPECT_TRUE(relay->write_text(payload.dump()));
    relay->close_input();
    return relay;
  }

  // Hovers the bar until it is open and `panel` is shown, then waits for the window to have the
  // page's size and the element to stop moving; returns its centre on the screen.
  std::optional<std::pair<int, int>> open_and_locate(std::string_view panel, std::string_view selector,
                                                     std::string_view text) {
    auto b = bar();
    if (!b) return std::nullopt;
    x11_->move_pointer(b->x + static_cast<int>(b->width) / 2, b->y + 20);
    const std::string shown = "!!document.querySelector('.tn-bar.expanded " + std::string(panel) + "')";
    if (!eventually([&] { return eval(shown) == Json(true); })) {
      ADD_FAILURE() << panel << " not shown in the open bar";
      return std::nullopt;
    }
    std::optional<std::pair<int, int>> point;
    Json last;
    auto unchanged_since = std::chrono::steady_clock::now();
    const bool settled = eventually([&] {
      auto at = eval(element_centre_script(selector, text));
      auto window = bar();
      if (!at || at->is_null() || !window) return false;
      const double scale = (*at)["scale"].get<double>();
      const bool sized = std::lround((*at)["width"].get<double>() * scale) == static_cast<long>(window->width) &&
                         std::lround((*at)["height"].get<double>() * scale) == static_cast<long>(window->height);
      const auto now = std::chrono::steady_clock::now();
      if (*at != last) unchanged_since = now;
      last = *at;
      point = std::pair{window->x + static_cast<int>((*at)["x"].get<double>() * scale),
                        window->y + static_cast<int>((*at)["y"].get<double>() * scale)};
      located_window_ = window;
      // Unchanged for longer than the bar's size transitions, and the element itself is what a
      // click there hits.
      return sized && (*at)["hit"] == Json(true) && now - unchanged_since >= 500ms;
    });
    if (!settled) {
      ADD_FAILURE() << "no settled position for " << selector << " " << text << ": " << last.dump();
      return std::nullopt;
    }
    // A request that has just come up takes no decision for a moment (its controls say so while
    // it is new): a user's first deliberate click comes after that.
    const std::string armed = "![...document.querySelectorAll('" + std::string(selector) +
                              "')].some((e) => e.disabled || e.getAttribute('aria-disabled') === 'true')";
    if (!eventually([&] { return eval(armed) == Json(true); })) {
      ADD_FAILURE() << selector << " stays disabled";
      return std::nullopt;
    }
    // What the page hears from here on (pointer presses, clicks, the bar opening and closing, what
    // the panel says), for the message of a click that decides nothing.
    (void)eval(
        "(() => { window.__heard = []; if (window.__hearing) return 1; window.__hearing = true; const t0 = "
        "performance.now(); const note = (what) => { window.__heard.push(Math.round(performance.now() - t0) + ' ' + "
        "what); if (window.__heard.length > 40) window.__heard.shift(); }; for (const type of ['pointerdown', "
        "'pointerup', 'click']) window.addEventListener(type, (e) => note(type + ' ' + e.clientX + ',' + e.clientY + ' "
        "' + (e.target?.className ?? '') + ' notice=' + (document.querySelector('.tn-decision-notice')?.textContent "
        "?? '')), true); new MutationObserver(() => note('bar ' + document.querySelector('.tn-bar').className))"
        ".observe(document.querySelector('.tn-bar'), { attributes: true, attributeFilter: ['class'] }); "
        "window.addEventListener('pointerdown', (e) => { const rect = (el) => { const r = el?.getBoundingClientRect(); "
        "return r ? `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}` : 'none'; }; "
        "const allow = [...document.querySelectorAll('.tn-permission-actions button')].find((b) => "
        "b.textContent.trim().startsWith('Allow')); note(`at the press: allow ${rect(allow)} actions "
        "${rect(document.querySelector('.tn-permission-actions'))} panel ${rect(document.querySelector('.tn-permission'))} "
        "detail ${rect(document.querySelector('.tn-detail'))} bar ${rect(document.querySelector('.tn-bar'))} view "
        "${innerWidth}x${innerHeight}`); }, true); return 1; })()");
    return point;
  }

  // What the bar shows and where, and where it was when the last element was located: for the
  // message of a click that decided nothing.
  std::string state() {
    auto b = bar();
    auto page = eval(
        "(() => ({ expanded: !!document.querySelector('.tn-bar.expanded'), target: "
        "document.querySelector('.tn-permission-target')?.textContent ?? null, notice: "
        "document.querySelector('.tn-decision-notice')?.textContent ?? null, asleep: "
        "[...document.querySelectorAll('.tn-permission-actions button')].map((e) => e.getAttribute('aria-disabled')), "
        "width: innerWidth, height: innerHeight, heard: window.__heard ?? null }))()");
    const auto rect = [](const std::optional<Rect>& r) {
      return r ? fmt::format("{},{} {}x{}", r->x, r->y, r->width, r->height) : std::string("none");
    };
    auto w = bar_window();
    std::string log;
    {
      // What the app said about permissions (its standard error carries its log).
      std::ifstream in(error_file());
      for (std::string line; std::getline(in, line);)
        if (line.find("permission") != std::string::npos) log += "\n  " + line;
    }
    return fmt::format(
        "\nthe bar's window: 0x{:x} {} (when located: {}); its page: {}\nat the last press, under the pointer: {}"
        "\nthe app's permission records:{}",
        w.value_or(0), rect(b), rect(located_window_), page ? page->dump() : "no answer", x11_->last_press(), log);
  }

  // Opens the bar on its permission panel, waits until the Allow button is painted where the page
  // says it is, and clicks it: the relay then exits 0 with the allow decision.
  void allow_by_click(Child& relay, std::string_view target) {
    auto allow = open_and_locate(".tn-permission", ".tn-permission-actions button", "Allow");
    ASSERT_TRUE(allow);
    EXPECT_EQ(eval(text_of_script(".tn-permission-target")), Json(target));
    ASSERT_TRUE(eventually([&] { return x11_->share_of(Rect{allow->first - 20, allow->second - 6, 40, 12}, is_accent) > 0.3; }, 10s))
        << "the Allow button is not drawn in the accent blue" << state();
    EXPECT_FALSE(relay.exited()) << "the relay decided before the click";
    x11_->click(allow->first, allow->second);
    auto done = relay.finish(10s);
    ASSERT_TRUE(done) << "the relay did not exit after the click on Allow" << state();
    EXPECT_EQ(done->first, 0);
    EXPECT_EQ(mewlark::parse_json(done->second).value_or(Json()),
              Json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"))
        << done->second;
  }

  static bool is_accent(uint32_t c) {
    const int red = c >> 16, green = (c >> 8) & 0xFF, blue = c & 0xFF;
    return blue > 150 && blue > red + 60 && blue > green + 20;
  }

 private:
  fs::path root_;
  std::string hook_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> child_;
  std::optional<Rect> located_window_;
  uint64_t lines_ = 0;
};

std::string hook_program() { return std::getenv("MEWLARK_HOOK_BIN") ? std::getenv("MEWLARK_HOOK_BIN") : ""; }
bool can_run() { return std::getenv("DISPLAY") && !hook_program().empty(); }
fs::path test_root(std::string_view name) {
  static int runs = 0;
  // Each run in a pid namespace of its own has the same small pid: a random part keeps two runs (and
  // the folder a failed run keeps) apart.
  static const unsigned run_id = std::random_device{}();
  return fs::temp_directory_path() / fmt::format("mewlark-bar-e2e-{}-{:08x}-{}-{}", getpid(), run_id, name, ++runs);
}

Json bash_call(const std::string& session, const std::string& command) {
  return {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"},     {"session_id", session},
          {"cwd", "/tmp"},                   {"tool_input", {{"command", command}}}};
}

// One application for the whole suite, its page loaded before the first case. Nothing waits a
// fixed time for the page: each case waits for what the user would see.
class BarPermissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!can_run()) return;
    x11_ = new X11Desk();
    const char* shots = std::getenv("MEWLARK_E2E_SHOT_DIR");
    app_ = new DrivenApp(test_root("shared"), hook_program());
    shot_dir_ = shots ? fs::path(shots) : app_->root();
    ready_ = app_->start();
    page_ready_ = ready_ && app_->page_loaded();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete x11_;
    app_ = nullptr;
    x11_ = nullptr;
  }
  void SetUp() override {
    if (!can_run()) GTEST_SKIP() << "no display or no relay program";
    ASSERT_TRUE(ready_) << "the application did not start: see " << app_->error_file();
    ASSERT_TRUE(x11_->ok());
    ASSERT_TRUE(page_ready_) << "the bar's page (the built front end) did not load";
    // Each case starts from the collapsed bar with the pointer elsewhere.
    x11_->move_pointer(5, 1000);
    ASSERT_TRUE(eventually([] {
      auto b = shown();
      return b && b->height == 42 && eval("document.querySelector('.tn-bar.expanded') === null") == Json(true);
    })) << "bar not collapsed";
  }

  static std::optional<Json> eval(const std::string& script) { return app_->eval(script); }
  static std::optional<Rect> bar() { return app_->bar(); }
  static std::optional<Rect> shown() { return app_->shown(); }
  static bool bar_counts_waiting(const std::string& count) { return app_->bar_counts_waiting(count); }
  static bool set_setting(const std::string& key, const std::string& value) { return app_->set_setting(key, value); }
  std::unique_ptr<Child> start_relay(const Json& payload) { return app_->start_relay(payload); }
  std::optional<std::pair<int, int>> open_and_locate(std::string_view panel, std::string_view selector,
                                                     std::string_view text) {
    return app_->open_and_locate(panel, selector, text);
  }

  // The bar, or `area` of the screen when given, once the bar's text is painted.
  void screenshot(const std::string& name, std::optional<Rect> area = std::nullopt) {
    auto b = area ? area : bar();
    ASSERT_TRUE(b);
    auto drawn = bar();
    if (drawn) eventually([&] { return x11_->share_of(*drawn, [](uint32_t c) { return (c & 0xFF) > 0xB0; }) > 0.005; }, 3s);
    const fs::path path = shot_dir_ / (name + ".png");
    EXPECT_TRUE(x11_->save_png(*b, path)) << path;
  }

  static inline DrivenApp* app_ = nullptr;
  static inline fs::path shot_dir_;
  static inline bool ready_ = false, page_ready_ = false;
};

TEST_F(BarPermissionTest, AllowClickedInTheBarLetsTheRelayExitZeroWithTheAllowDecision) {
  auto relay = start_relay(bash_call("e2e-allow", "npm test"));
  // The collapsed bar counts the waiting request.
  ASSERT_TRUE(bar_counts_waiting("1")) << "the request did not reach the bar";
  auto allow = open_and_locate(".tn-permission", ".tn-permission-actions button", "Allow");
  ASSERT_TRUE(allow);
  EXPECT_EQ(eval(text_of_script(".tn-permission-tool")), Json("Bash"));
  EXPECT_EQ(eval(text_of_script(".tn-permission-target")), Json("npm test"));
  // The panel is really drawn: the Allow button in the accent blue where the page says it is, and
  // the bar not a black box (a window whose transparent parts nobody composites shows them black).
  // The page lays the panel out before the screen shows it, so wait (bounded) for the paint.
  auto accent = [](uint32_t c) {
    const int red = c >> 16, green = (c >> 8) & 0xFF, blue = c & 0xFF;
    return blue > 150 && blue > red + 60 && blue > green + 20;
  };
  const Rect around_allow{allow->first - 20, allow->second - 6, 40, 12};
  EXPECT_TRUE(eventually([&] { return x11_->share_of(around_allow, accent) > 0.3; }, 10s))
      << "the Allow button is not drawn in the accent blue" << app_->state();
  screenshot("bar-permission-e2e");
  EXPECT_LT(x11_->share_of(*bar(), [](uint32_t c) { return c == 0; }), 0.3) << "the bar shows mostly black";
  EXPECT_FALSE(relay->exited()) << "the relay decided before the click";

  x11_->click(allow->first, allow->second);
  auto done = relay->finish(10s);
  ASSERT_TRUE(done) << "the relay did not exit after the click on Allow" << app_->state();
  EXPECT_EQ(done->first, 0);
  EXPECT_EQ(mewlark::parse_json(done->second).value_or(Json()),
            Json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"))
      << done->second;
  EXPECT_TRUE(eventually([] { return eval("document.querySelector('.tn-permission') === null") == Json(true); }));
}

TEST_F(BarPermissionTest, DenyClickedInTheBarMakesTheRelayExitTwo) {
  auto relay = start_relay(bash_call("e2e-deny", "rm -rf build"));
  auto deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
  ASSERT_TRUE(deny);
  EXPECT_EQ(eval(text_of_script(".tn-permission-target")), Json("rm -rf build"));
  EXPECT_FALSE(relay->exited());

  x11_->click(deny->first, deny->second);
  auto done = relay->finish(10s);
  ASSERT_TRUE(done) << "the relay did not exit after the click on Deny" << app_->state();
  EXPECT_EQ(done->first, 2);
  EXPECT_EQ(done->second, "");
  // With nothing else waiting the bar closes again once the pointer leaves it (over it, hover
  // expansion may keep it open).
  x11_->move_pointer(5, 900);
  EXPECT_TRUE(eventually([] { return shown() && shown()->height == 42; }));
}

// The hover probe rests while the pointer and the bar stay where they are. Moved by the device or
// warped by a program, the pointer is still seen arriving over the bar and leaving it.
TEST_F(BarPermissionTest, ThePointerIsSeenOverTheBarAfterTheHoverProbeRested) {
  ASSERT_TRUE(eval("(() => { window.__hover = []; window.__MEWLARK_BRIDGE__.listen('mewlark:native-hover', "
                   "(p) => window.__hover.push(p.inside)); return 1; })()"));
  auto b = bar();
  ASSERT_TRUE(b);
  const int x = b->x + static_cast<int>(b->width) / 2, y = b->y + 10;
  auto last_answer = [] { return eval("window.__hover.length ? window.__hover[window.__hover.length - 1] : null"); };
  for (const bool warp : {false, true}) {
    SCOPED_TRACE(warp ? "warped" : "moved");
    std::this_thread::sleep_for(1500ms);  // nothing moves: the probe rests
    warp ? x11_->warp_pointer(x, y) : x11_->move_pointer(x, y);
    EXPECT_TRUE(eventually([&] { return last_answer() == Json(true); }, 5s)) << "the pointer over the bar went unseen";
    std::this_thread::sleep_for(1500ms);
    warp ? x11_->warp_pointer(5, 1000) : x11_->move_pointer(5, 1000);
    EXPECT_TRUE(eventually([&] { return last_answer() == Json(false); }, 5s)) << "the pointer leaving went unseen";
  }
}

// With hover expansion off, nothing but a click opens the bar: it must, or the agent waits in vain.
TEST_F(BarPermissionTest, WithHoverExpansionOffAClickOnTheCollapsedBarOpensItForTheWaitingRequest) {
  ASSERT_TRUE(set_setting("general.expand_on_hover", "false"));
  struct Restore {
    ~Restore() { set_setting("general.expand_on_hover", "true"); }
  } restore;
  auto relay = start_relay(bash_call("e2e-hover-off", "make"));
  ASSERT_TRUE(bar_counts_waiting("1")) << "the request did not reach the bar";
  auto b = bar();
  ASSERT_TRUE(b);
  const int x = b->x + static_cast<int>(b->width) / 2, y = b->y + 15;
  x11_->move_pointer(x, y);
  // Longer than the hover delay that would have opened it with hover expansion on.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(eval("document.querySelector('.tn-bar.expanded') === null"), Json(true))
      << "the pointer alone opened the bar with hover expansion off";

  // A quick tap: released before the window could be dragged, and the window grows under it.
  x11_->click(x, y, 0ms);
  ASSERT_TRUE(eventually([] { return eval("!!document.querySelector('.tn-bar.expanded')") == Json(true); }, 3s))
      << "the click did not open the bar";
  auto allow = open_and_locate(".tn-permission", ".tn-permission-actions button", "Allow");
  ASSERT_TRUE(allow);
  x11_->click(allow->first, allow->second);
  auto done = relay->finish(10s);
  ASSERT_TRUE(done) << "the relay did not exit after the click on Allow" << app_->state();
  EXPECT_EQ(done->first, 0);
}

// The host answers the first click within milliseconds, so the second click of a double click
// lands where the next queued request has just slid into place: it must not decide that one.
TEST_F(BarPermissionTest, ADoubleClickOnAllowDecidesOnlyTheRequestItWasAimedAt) {
  auto first = start_relay(bash_call("e2e-double-1", "npm test"));
  ASSERT_TRUE(bar_counts_waiting("1")) << "the first request did not reach the bar";
  auto second = start_relay(bash_call("e2e-double-2", "rm -rf ~/src"));
  ASSERT_TRUE(bar_counts_waiting("2")) << "the second request did not reach the bar";
  auto allow = open_and_locate(".tn-permission", ".tn-permission-actions button", "Allow");
  ASSERT_TRUE(allow);
  ASSERT_EQ(eval(text_of_script(".tn-permission-target")), Json("npm test"));

  x11_->double_click(allow->first, allow->second);
  auto done = first->finish(10s);
  ASSERT_TRUE(done) << "the first relay did not exit after the double click" << app_->state();
  EXPECT_EQ(done->first, 0);
  EXPECT_TRUE(eventually([] { return eval(text_of_script(".tn-permission-target")) == Json("rm -rf ~/src"); }))
      << "the second request is not shown";
  // Well past the double click: the request that slid into place still waits for its own decision.
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(second->exited()) << "the second click of the double click decided the unseen request";

  auto deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
  ASSERT_TRUE(deny);
  x11_->click(deny->first, deny->second);
  auto denied = second->finish(10s);
  ASSERT_TRUE(denied) << "the second relay did not exit after the click on Deny" << app_->state();
  EXPECT_EQ(denied->first, 2);
}

// A second request that arrives and queues behind the shown one shortly before the click (0.1 to
// 0.5 s) must not take the click away: Allow decides the shown request, every time, and leaves the
// queued one waiting. Repeated, since a lost click shows only now and then (1 in 12 was seen).
TEST_F(BarPermissionTest, AllowClickedAsAnotherRequestQueuesAlwaysDecidesTheShownRequest) {
  constexpr int kRounds = 36;
  // Each request from a session of its own: the new session joins the list as its request queues.
  auto call = [](int step) { return bash_call(fmt::format("e2e-race-{}", step), fmt::format("make step-{}", step)); };
  auto shown_relay = start_relay(call(0));
  ASSERT_TRUE(bar_counts_waiting("1")) << "the first request did not reach the bar";
  std::vector<std::string> lost;
  for (int step = 0; step < kRounds; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    auto allow = open_and_locate(".tn-permission", ".tn-permission-actions button", "Allow");
    ASSERT_TRUE(allow);
    ASSERT_EQ(eval(text_of_script(".tn-permission-target")), Json(fmt::format("make step-{}", step)));
    ASSERT_FALSE(shown_relay->exited()) << "the shown request was decided before the click";
    // The user's hand rests on Allow as the next request comes in; the click follows 0.1 to 0.5 s
    // after the next relay started.
    x11_->move_pointer(allow->first, allow->second);
    auto queued_relay = start_relay(call(step + 1));
    std::this_thread::sleep_for(100ms + std::chrono::milliseconds((step * 53) % 400));
    ASSERT_EQ(std::system(fmt::format("xdotool mousemove {} {} click 1", allow->first, allow->second).c_str()), 0);
    auto done = shown_relay->finish(3s);
    if (!done) {
      lost.push_back(fmt::format("step {}: the click decided nothing{}", step, app_->state()));
      // Decided by a second click, so that the next step starts from the queued request.
      auto again = open_and_locate(".tn-permission", ".tn-permission-actions button", "Allow");
      ASSERT_TRUE(again);
      x11_->click(again->first, again->second);
      done = shown_relay->finish(10s);
      ASSERT_TRUE(done) << "the request stayed undecided after a second click" << app_->state();
    }
    EXPECT_EQ(done->first, 0) << "step " << step;
    ASSERT_FALSE(queued_relay->exited()) << "the click decided the request queued behind the shown one";
    shown_relay = std::move(queued_relay);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds << " clicks on Allow decided nothing:\n"
                            << fmt::format("{}", fmt::join(lost, "\n"));
  // The last request goes with its relay; the bar closes again.
  shown_relay.reset();
  x11_->move_pointer(5, 1000);
}

std::string drawn_bar_script() {
  return "(() => { const r = document.querySelector('.tn-bar').getBoundingClientRect(); return { x: r.left, y: "
         "r.top, width: r.width, height: r.height, scale: window.devicePixelRatio }; })()";
}

// The bar's window is larger than the bar it draws (room for the glow below and beside it). Its
// input shape is the drawn bar, collapsed and open: a click beside or below the bar reaches the
// window under it, a click on the bar reaches the bar.
TEST_F(BarPermissionTest, OnlyTheDrawnBarTakesClicksTheMarginsReachTheWindowBelow) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "collapsed");
    // A pointer near the collapsed bar would open it on its way to the margins.
    ASSERT_TRUE(set_setting("general.expand_on_hover", open ? "true" : "false"));
    std::unique_ptr<Child> relay;
    if (open) {
      relay = start_relay(bash_call("e2e-shape", "make"));
      ASSERT_TRUE(open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny"));
    }
    // The bar as the user sees it once it has stopped changing size (the window shrinks as the
    // drawn bar's own transition ends).
    std::optional<Json> drawn;
    auto unchanged_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      auto now = eval(drawn_bar_script());
      if (now != drawn) unchanged_since = std::chrono::steady_clock::now();
      drawn = now;
      return drawn && drawn->is_object() && std::chrono::steady_clock::now() - unchanged_since >= 500ms;
    })) << "the drawn bar did not settle";
    auto window = x11_->bar_window_of(app_->pid());
    auto b = bar();
    ASSERT_TRUE(window && b);
    const double scale = (*drawn)["scale"].get<double>();
    const Rect page{static_cast<int>(std::lround((*drawn)["x"].get<double>() * scale)),
                    static_cast<int>(std::lround((*drawn)["y"].get<double>() * scale)),
                    static_cast<unsigned>(std::lround((*drawn)["width"].get<double>() * scale)),
                    static_cast<unsigned>(std::lround((*drawn)["height"].get<double>() * scale))};
    ASSERT_TRUE(page.width < b->width && page.height < b->height) << "the window has no margins around the bar";
    auto shape = x11_->input_shape_bounds(*window);
    ASSERT_TRUE(shape);
    EXPECT_LE(std::abs(shape->x - page.x), 1) << shape->x << " vs " << page.x;
    EXPECT_EQ(shape->y, 0);
    EXPECT_LE(std::abs(static_cast<int>(shape->width) - static_cast<int>(page.width)), 1)
        << shape->width << " vs " << page.width;
    EXPECT_LE(std::abs(static_cast<int>(shape->height) - static_cast<int>(page.height)), 1)
        << shape->height << " vs " << page.height;

    // Real clicks: on the side margin and below the bar (inside the window), then on the bar.
    X11Desk::ClickCatcher below(*x11_, Rect{b->x - 40, 0, b->width + 80, b->height + 40});
    ASSERT_TRUE(eventually([&] { return below.in_place(); })) << "the window below was not put under the bar";
    screenshot(open ? "bar-shape-open" : "bar-shape-collapsed", Rect{b->x - 40, 0, b->width + 80, b->height + 40});
    x11_->click(b->x + page.x / 2, b->y + page.height / 2, 0ms);
    x11_->click(b->x + static_cast<int>(b->width) / 4, b->y + page.y + static_cast<int>(page.height) +
                                                          (static_cast<int>(b->height) - page.y - static_cast<int>(page.height)) / 2, 0ms);
    EXPECT_TRUE(eventually([&] { return below.presses() == 2; }, 3s))
        << "clicks beside and below the drawn bar reached " << below.presses() << " of 2 times the window below";
    if (open) {
      // The click below took the focus (a window manager may give it to the window below): the
      // bar closes once the pointer leaves it, and opens again when it comes back.
      x11_->move_pointer(5, 1000);
      ASSERT_TRUE(eventually([] { return shown() && shown()->height == 42; })) << "the bar did not close";
      const int before = below.presses();
      auto deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
      ASSERT_TRUE(deny);
      x11_->click(deny->first, deny->second);
      EXPECT_TRUE(relay->finish(10s)) << "the click on the bar did not reach it";
      EXPECT_EQ(below.presses(), before) << "a click on the bar went to the window below";
    }
    x11_->move_pointer(5, 1000);
  }
}

// The open bar is opaque: over a white window and over a black one, its empty parts look the
// same (at 96 % opacity the text of a terminal beneath could be read in it).
TEST_F(BarPermissionTest, NothingBeneathShowsThroughTheOpenBar) {
  auto relay = start_relay(bash_call("e2e-opaque", "make"));
  auto deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
  ASSERT_TRUE(deny);
  auto spacer = eval(element_centre_script(".tn-permission-actions .tn-spacer", ""));
  auto b = bar();
  ASSERT_TRUE(spacer && spacer->is_object() && b);
  const double scale = (*spacer)["scale"].get<double>();
  const Rect empty{b->x + static_cast<int>((*spacer)["x"].get<double>() * scale) - 6,
                   b->y + static_cast<int>((*spacer)["y"].get<double>() * scale) - 3, 12, 6};
  // The mean brightness of the empty part once the screen shows it with `white` windows beneath.
  auto brightness = [&](bool white) {
    X11Desk::ClickCatcher beneath(*x11_, Rect{b->x - 20, 0, b->width + 40, b->height + 20}, white);
    EXPECT_TRUE(eventually([&] { return beneath.in_place(); }));
    double level = -1, previous = -2;
    eventually([&] {  // the compositor repaints: wait until two readings agree
      previous = level;
      double sum = 0;
      x11_->share_of(empty, [&](uint32_t c) { sum += ((c >> 16) + ((c >> 8) & 0xFF) + (c & 0xFF)) / 3.0; return true; });
      level = sum / (empty.width * empty.height);
      std::this_thread::sleep_for(100ms);
      return std::abs(level - previous) < 0.5;
    }, 3s);
    return level;
  };
  const double over_black = brightness(false);
  const double over_white = brightness(true);
  {
    X11Desk::ClickCatcher beneath(*x11_, Rect{b->x - 20, 0, b->width + 40, b->height + 20}, true);
    EXPECT_TRUE(eventually([&] { return beneath.in_place(); }));
    std::this_thread::sleep_for(300ms);
    screenshot("bar-open-over-white", Rect{b->x - 20, 0, b->width + 40, b->height + 20});
  }
  EXPECT_LT(std::abs(over_white - over_black), 1.5) << "over black " << over_black << ", over white " << over_white;
  x11_->click(deny->first, deny->second);
  EXPECT_TRUE(relay->finish(10s)) << "the relay did not exit after the click on Deny" << app_->state();
  x11_->move_pointer(5, 1000);
  // For the eye: the collapsed bar in the clean mode.
  ASSERT_TRUE(eventually([] { return shown() && shown()->height == 42; }));
  ASSERT_TRUE(set_setting("display.mode", "clean"));
  screenshot("bar-clean-collapsed");
  EXPECT_TRUE(set_setting("display.mode", "detailed"));
}

// Hidden from the tray and brought back (by Show, by a second start, or by a request that needs
// the user), the bar hangs from the top centre of the screen again, and opened there its cards
// stay on the screen.
TEST_F(BarPermissionTest, TheBarComesBackAtTheTopCentreAfterItWasHidden) {
  const int screen_width = x11_->screen_width();
  auto at_top_centre = [&] {
    auto b = bar();
    return b && b->y == 0 && std::abs(b->x - (screen_width - static_cast<int>(b->width)) / 2) <= 1;
  };
  ASSERT_TRUE(eventually(at_top_centre)) << "not at the top centre to begin with";
  for (const std::string way : {"shown from the tray", "a second start", "a request"}) {
    SCOPED_TRACE(way);
    ASSERT_EQ(app_->drive("hide"), Json(nullptr));
    ASSERT_TRUE(eventually([] { return !bar(); })) << "the bar did not hide";
    std::unique_ptr<Child> relay;
    if (way == "a request") relay = start_relay(bash_call("e2e-hidden", "ls"));
    else if (way == "a second start") ASSERT_EQ(app_->start_again(), std::optional<int>(0));
    else ASSERT_EQ(app_->drive("show"), Json(nullptr));
    ASSERT_TRUE(eventually([] { return bar().has_value(); })) << "the bar did not come back";
    EXPECT_TRUE(eventually(at_top_centre, 3s)) << "came back at " << bar()->x << "," << bar()->y;
    screenshot("bar-back-" + std::string(way == "a request" ? "request" : way == "a second start" ? "second-start" : "show"),
               Rect{0, 0, static_cast<unsigned>(screen_width), 120});
    if (relay) {
      auto deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
      ASSERT_TRUE(deny);
      auto open = bar();
      ASSERT_TRUE(open);
      EXPECT_TRUE(open->x >= 0 && open->x + static_cast<int>(open->width) <= screen_width && open->y == 0)
          << "the open bar leaves the screen: " << open->x << "," << open->y << " " << open->width;
      x11_->click(deny->first, deny->second);
      EXPECT_TRUE(relay->finish(10s));
      x11_->move_pointer(5, 1000);
    }
  }
}

// The borderless bar moves when dragged by its body (the free space of its top row), never when
// the drag starts on one of its controls.
TEST_F(BarPermissionTest, TheBarIsDraggedByItsBodyButNotByAButton) {
  auto relay = start_relay(bash_call("e2e-drag", "ls"));
  ASSERT_TRUE(bar_counts_waiting("1")) << "the request did not reach the bar";
  auto deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
  ASSERT_TRUE(deny);
  auto before = bar();
  ASSERT_TRUE(before);
  auto centre = [](const Rect& r) { return r.x + static_cast<int>(r.width) / 2; };

  x11_->drag(deny->first, deny->second, 120, 150);
  std::this_thread::sleep_for(500ms);
  auto after_button = bar();
  ASSERT_TRUE(after_button);
  EXPECT_EQ(after_button->y, before->y) << "a drag from a button moved the bar";
  EXPECT_LE(std::abs(centre(*after_button) - centre(*before)), 1) << "a drag from a button moved the bar";

  // The free space of the top row, between the usage badges and the buttons.
  ASSERT_TRUE(open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny"));
  auto open = bar();
  ASSERT_TRUE(open);
  auto body = app_->eval(
      "(() => { const r = document.querySelector('.tn-topbar .tn-spacer').getBoundingClientRect(); "
      "const x = r.left + r.width / 2, y = r.top + r.height / 2; const hit = document.elementFromPoint(x, y); "
      "return { x, y, hit: hit.className, scale: window.devicePixelRatio }; })()");
  ASSERT_TRUE(body && body->is_object()) << (body ? body->dump() : "no answer");
  ASSERT_EQ((*body)["hit"], Json("tn-topbar")) << body->dump();
  const double scale = (*body)["scale"].get<double>();
  x11_->drag(open->x + static_cast<int>((*body)["x"].get<double>() * scale),
             open->y + static_cast<int>((*body)["y"].get<double>() * scale), 120, 150,
             [&] { return bar() && bar()->y != open->y; });
  EXPECT_TRUE(eventually([&] {
    auto now = bar();
    return now && now->y == open->y + 150 && std::abs(centre(*now) - centre(*open) - 120) <= 1;
  }, 5s)) << "the bar did not follow a drag by its body: at " << bar()->x << "," << bar()->y;
  // The moved bar still opens and takes clicks where it now is.
  x11_->move_pointer(5, 1000);
  std::this_thread::sleep_for(300ms);
  auto moved_deny = open_and_locate(".tn-permission", ".tn-permission-actions button", "Deny");
  ASSERT_TRUE(moved_deny);
  x11_->click(moved_deny->first, moved_deny->second);
  EXPECT_TRUE(relay->finish(10s));
  x11_->move_pointer(5, 1000);
  // Back at the top centre for the tests after this one.
  ASSERT_EQ(app_->drive("hide"), Json(nullptr));
  ASSERT_EQ(app_->drive("show"), Json(nullptr));
}

TEST_F(BarPermissionTest, AQuestionIsShownAndAnsweredByClickingAnOption) {
  Json question = {{"hook_event_name", "PreToolUse"},
                   {"tool_name", "AskUserQuestion"},
                   {"session_id", "e2e-question"},
                   {"cwd", "/tmp"},
                   {"tool_input",
                    {{"questions",
                      {{{"header", "Database"},
                        {"question", "Which database should the cache use?"},
                        {"multiSelect", false},
                        {"options",
                         {{{"label", "Postgres"}, {"description", "the shared server"}},
                          {{"label", "SQLite"}, {"description", "a local file"}}}}}}}}}};
  auto relay = start_relay(question);
  auto option = open_and_locate(".tn-question", ".tn-question-option", "SQLite");
  ASSERT_TRUE(option);
  screenshot("bar-question-e2e");
  EXPECT_FALSE(relay->exited());

  x11_->click(option->first, option->second);
  auto done = relay->finish(10s);
  ASSERT_TRUE(done) << "the relay did not exit after the answer";
  EXPECT_EQ(done->first, 0);
  auto output = mewlark::parse_json(done->second);
  ASSERT_TRUE(output) << done->second;
  EXPECT_NE(output->dump().find("SQLite"), std::string::npos) << done->second;
  EXPECT_TRUE(eventually([] { return eval("document.querySelector('.tn-question') === null") == Json(true); }));
}

// One colour (magenta) beneath the top-centred bar `bar` and around it, so that each picture of
// `area` shows where the bar is and where it is not.
struct DeskUnderBar {
  DeskUnderBar(X11Desk& x11, const Rect& bar)
      : centre(bar.x + static_cast<int>(bar.width) / 2), area{centre - 300, 0, 600, 460}, catcher(x11, area, 0xFF00FFu) {}
  // How a picture of `area` is judged: the bar centred on it, `min_width` to `max_width` wide, and,
  // where no compositor blends the bar's window with the desk, the window's transparent rest black.
  mewlark::host::testing::BarFrameRule rule(const X11Desk& x11, int min_width, int max_width) const {
    mewlark::host::testing::BarFrameRule rule{.centre = centre - area.x, .min_width = min_width, .max_width = max_width};
    if (!x11.composited()) rule.window_rest = 0x000000u;
    return rule;
  }
  int centre;
  Rect area;
  X11Desk::ClickCatcher catcher;
};

// The desk under `bar`, mapped in place; null when there is no bar or the desk is not mapped where
// it asked.
std::unique_ptr<DeskUnderBar> desk_under_bar(X11Desk& x11, std::optional<Rect> bar) {
  if (!bar) return nullptr;
  auto desk = std::make_unique<DeskUnderBar>(x11, *bar);
  if (!eventually([&] { return desk->catcher.in_place(); })) return nullptr;
  return desk;
}

// A fresh application for each case: what reaches the bar while its page is still starting or
// reloading, and what it shows before anything happened.
class FreshStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (can_run()) x11_ = new X11Desk();
  }
  static void TearDownTestSuite() {
    delete x11_;
    x11_ = nullptr;
  }
  void SetUp() override {
    if (!can_run()) GTEST_SKIP() << "no display or no relay program";
    ASSERT_TRUE(x11_->ok());
    x11_->move_pointer(5, 1000);
  }
  std::unique_ptr<DrivenApp> start_app(std::string_view name) {
    auto app = std::make_unique<DrivenApp>(test_root(name), hook_program());
    EXPECT_TRUE(app->start()) << "the application did not start: see " << app->error_file();
    return app;
  }
};

// A request sent right after set-up, while the page is still loading and asking its first
// questions, is shown and decided by a click like any other; were it dropped, the agent would
// wait for the deadline.
TEST_F(FreshStartTest, RequestsSentWhileThePageStartsAreShownAndDecidedByAClick) {
  for (const auto after_setup : {0ms, 500ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("sent {} ms after set-up", after_setup.count()));
    auto app = start_app("early");
    std::this_thread::sleep_for(after_setup);
    auto relay = app->start_relay(bash_call("early", "make check"));
    ASSERT_TRUE(app->bar_counts_waiting("1", 30s)) << "the collapsed bar never counted the request";
    app->allow_by_click(*relay, "make check");
    x11_->move_pointer(5, 1000);
  }
}

// A page that reloads holds nothing: every request still waiting is shown again, a permission
// request and a question alike, and each is decided by a click.
TEST_F(FreshStartTest, WaitingRequestsAreShownAgainAfterThePageReloads) {
  auto app = start_app("reload");
  ASSERT_TRUE(app->page_loaded());
  auto relay = app->start_relay(bash_call("reload-permission", "npm run build"));
  ASSERT_TRUE(app->bar_counts_waiting("1"));
  Json question = {{"hook_event_name", "PreToolUse"},
                   {"tool_name", "AskUserQuestion"},
                   {"session_id", "reload-question"},
                   {"cwd", "/tmp"},
                   {"tool_input",
                    {{"questions",
                      {{{"question", "Keep the old cache?"},
                        {"multiSelect", false},
                        {"options", {{{"label", "Keep"}}, {{"label", "Drop"}}}}}}}}}};
  auto asking = app->start_relay(question);
  ASSERT_TRUE(eventually([&] { return app->eval(text_of_script(".tn-idle-alert-count")) == Json("2"); }));

  (void)app->eval("(() => { setTimeout(() => location.reload(), 0); return 1; })()");
  ASSERT_TRUE(eventually([&] { return app->eval("document.querySelector('.tn-idle-alert-count') === null") == Json(true); }))
      << "the page did not reload";
  ASSERT_TRUE(app->page_loaded());
  EXPECT_TRUE(eventually([&] { return app->eval(text_of_script(".tn-idle-alert-count")) == Json("2"); }))
      << "the reloaded page does not show the waiting requests";

  auto keep = app->open_and_locate(".tn-question", ".tn-question-option", "Keep");
  ASSERT_TRUE(keep);
  x11_->click(keep->first, keep->second);
  auto answered = asking->finish(10s);
  ASSERT_TRUE(answered) << "the question's relay did not exit after the answer";
  EXPECT_NE(answered->second.find("Keep"), std::string::npos) << answered->second;
  app->allow_by_click(*relay, "npm run build");
}

// The bar's web process killed again and again while a request waits: the page comes back each
// time, sooner or later but always; the tray says the bar is down while it is and up once it is
// back; a request waiting when the page stays gone past its grace, and one arriving meanwhile,
// are answered without decision (the relay exits 99); and the bar that came back shows the next
// request and takes its click.
TEST_F(FreshStartTest, TheBarComesBackEachTimeItsWebProcessIsKilled) {
  auto app = start_app("web-process-killed");
  ASSERT_TRUE(app->page_loaded());
  auto tray = [&] { return app->drive("tray").value_or(Json()); };
  const Json tray_up = {{"title", "AI agent monitor"}, {"down", false}};
  const Json tray_down = {{"title", "AI agent monitor: the bar is down, bringing it back"}, {"down", true}};
  ASSERT_TRUE(eventually([&] { return tray() == tray_up; })) << tray();
  // The bar for the eye, once the screen has stopped changing there.
  const auto shots = [&](const std::string& name) {
    auto b = app->bar();
    if (!b) return;
    std::vector<uint32_t> last;
    eventually([&] {
      auto now = x11_->pixels(*b);
      const bool still = now == last;
      last = std::move(now);
      return still;
    }, 3s);
    const char* dir = std::getenv("MEWLARK_E2E_SHOT_DIR");
    EXPECT_TRUE(x11_->save_png(*b, (dir ? fs::path(dir) : app->root()) / (name + ".png")));
  };
  auto kill_web_process = [&] {
    auto pids = web_processes_of(app->pid());
    ASSERT_FALSE(pids.empty()) << "no web process of the bar found";
    for (pid_t pid : pids) kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return tray() == tray_down; }, 5s)) << "the tray does not say the bar is down: " << tray();
  };
  auto comes_back = [&](std::chrono::milliseconds limit) {
    return eventually([&] { return tray() == tray_up; }, limit) && app->page_loaded();
  };

  auto waiting = app->start_relay(bash_call("killed-waiting", "make deploy"));
  ASSERT_TRUE(app->bar_counts_waiting("1"));
  shots("bar-before-web-process-killed");
  // Killed as soon as it is back: each wait is longer (0.5, 1, then 2 s). Whenever the page is
  // back the request is shown again, unless the page stayed gone past its grace: then its relay
  // is answered without decision.
  for (int kill = 0; kill < 4; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill + 1));
    kill_web_process();
    if (kill == 3) break;
    ASSERT_TRUE(comes_back(20s)) << "the bar did not come back";
    if (!waiting->exited()) { EXPECT_TRUE(app->bar_counts_waiting("1")) << "the request waiting is not shown again"; }
  }
  // Kept down longer than the grace (each new web process killed a moment after it appears, once
  // it has told the engine its pid: one killed before that ends the app, which starts again): the
  // waiting relay is answered without decision, and so is one that arrives now (at once, or when
  // the grace is over).
  std::map<pid_t, std::chrono::steady_clock::time_point> seen;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !waiting->exited() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    const auto now = std::chrono::steady_clock::now();
    for (pid_t pid : web_processes_of(app->pid())) {
      if (now - seen.try_emplace(pid, now).first->second >= 300ms) kill(pid, SIGKILL);
    }
  }
  auto answered = waiting->finish(15s);
  ASSERT_TRUE(answered) << "the relay kept waiting with no page to show its request";
  EXPECT_EQ(answered->first, 99) << answered->second;
  shots("bar-while-its-web-process-is-down");
  if (tray() == tray_down) {
    auto arriving = app->start_relay(bash_call("killed-arriving", "make release"));
    const auto asked = std::chrono::steady_clock::now();
    auto refused = arriving->finish(10s);
    ASSERT_TRUE(refused) << "a request that arrived with the bar down waited";
    EXPECT_EQ(refused->first, 99);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
  ASSERT_TRUE(comes_back(40s)) << "the bar did not come back after its longest wait so far";

  // It is never given up on: a page that stayed up a while is brought back at the shortest wait.
  for (int kill = 4; kill < 10; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill + 1));
    std::this_thread::sleep_for(5500ms);  // up longer than the stable period
    kill_web_process();
    ASSERT_TRUE(comes_back(20s)) << "the bar did not come back";
  }
  shots("bar-back-after-ten-kills");

  // The bar that came back shows the next request and takes its click.
  auto relay = app->start_relay(bash_call("killed-after", "make check"));
  ASSERT_TRUE(app->bar_counts_waiting("1"));
  app->allow_by_click(*relay, "make check");
  x11_->move_pointer(5, 1000);
}

// Claude Code switched on anywhere but the bar's own Connect (here through the bridge, as the
// settings window does): the bar stops saying "Not connected".
TEST_F(FreshStartTest, TheBarFollowsAHookRegisteredFromAnotherWindow) {
  auto app = start_app("registration");
  ASSERT_TRUE(app->page_loaded());
  // The registration state shows only on a bar without sessions. The app finds every live Claude
  // Code process of this user, so a claude that another test runs beside this one (the agents'
  // end-to-end runs) fills the bar, and there is nothing here to read.
  const auto title = [&] { return app->eval(text_of_script(".tn-idle-title")).value_or(Json()); };
  const auto shows_sessions = [&] {
    return app->eval("document.querySelector('.tn-idle:not(.tn-idle-empty)') !== null") == Json(true);
  };
  ASSERT_TRUE(eventually([&] { return title() == Json("Not connected") || shows_sessions(); }))
      << "the bar says " << title().dump();
  if (title() != Json("Not connected"))
    GTEST_SKIP() << "a Claude Code process of another program fills the bar (" << title().dump()
                 << "); the registration state is not shown";
  ASSERT_TRUE(app->invoke("register_claude_code_hook"));
  ASSERT_TRUE(eventually([&] { return title() == Json("Listening") || shows_sessions(); }))
      << "the bar still says " << title().dump();
  if (title() != Json("Listening"))
    GTEST_SKIP() << "a Claude Code process of another program filled the bar (" << title().dump()
                 << "); the registration state is no longer shown";
}

// The moving cats of the bar are drawn by the host over the page: the sprite's element stays an
// empty box in the page, and the screen shows the cat there, stepping. Checked on the collapsed
// summary and on the open bar's card, with screenshots of each mascot state for the eye.
std::string sprite_box_script(std::string_view selector) {
  return "(() => { const e = document.querySelector(" + Json(selector).dump() +
         "); if (!e) return null; const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, "
         "h: r.height, scale: window.devicePixelRatio, page: getComputedStyle(e).backgroundImage }; })()";
}

// The compositor quits while the app runs (the user ends picom or xcompmgr): from then on X
// shows black wherever the bar's window is transparent, so the window is cut to the bar at once,
// not at the bar's next change of size; and when a compositor comes back, the whole window is
// blended with the desk again.
TEST_F(FreshStartTest, TheBarStaysWholeWhenTheCompositorQuitsAndComesBack) {
  const char* compositor = std::getenv("MEWLARK_COMPOSITOR_PID");
  if (!compositor || !x11_->composited()) GTEST_SKIP() << "no compositor of the test's own to end";
  auto app = start_app("compositor-quits");
  ASSERT_TRUE(app->page_loaded());
  const auto desk = desk_under_bar(*x11_, app->bar());
  ASSERT_TRUE(desk);
  const Rect area = desk->area;
  // What is wrong with the screen around the bar now; empty when the pill is whole in its place.
  std::string fault;
  const auto whole = [&] {
    fault = mewlark::host::testing::bar_frame_fault(x11_->pixels(area), static_cast<int>(area.width),
                                                    static_cast<int>(area.height), desk->rule(*x11_, 200, 560));
    return fault.empty();
  };
  // Whole, and still whole a while later: the screen keeps the compositor's last picture until X
  // has drawn the windows anew.
  const auto settles_whole = [&] {
    if (!eventually(whole, 3s)) return false;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!whole()) return false;
    }
    return true;
  };
  ASSERT_TRUE(settles_whole()) << fault;

  ASSERT_EQ(::kill(static_cast<pid_t>(std::atoi(compositor)), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !x11_->composited(); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(settles_whole()) << "without the compositor: " << fault;

  // Back: a compositor of this desktop again, left running for the tests after this one.
  pid_t again = 0;
  char program[] = "xcompmgr";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(posix_spawnp(&again, "xcompmgr", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(eventually([&] { return x11_->composited(); }, 5s));
  EXPECT_TRUE(settles_whole()) << "with the compositor back: " << fault;
}

// Without a compositor the app paints the window manager's frame behind the bar in the bar's
// colour. When the manager is replaced or exits, X hands its windows' ids to the next programs
// that make windows: a program that got them must never see its windows painted. Here the ids of
// openbox's frame windows go to windows of the test's own (white), and the bar then changes its
// size, which is when the frame is painted.
TEST_F(FreshStartTest, AWindowThatGotTheIdsOfTheGoneWindowManagersFrameIsNeverPainted) {
  if (x11_->composited()) GTEST_SKIP() << "a compositor runs: the frame is not painted";
  if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openbox";
  Display* d = x11_->display();
  auto app = start_app("window-manager-exits");
  ASSERT_TRUE(app->page_loaded());
  ASSERT_TRUE(eventually([&] { return app->bar_window().has_value(); }));
  const Window bar = *app->bar_window();
  const auto parent_of = [&](Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return Window(0);
    if (children) XFree(children);
    return parent == root ? Window(0) : parent;
  };
  // The bar's bounding shape as the app last set it (what a size change of the bar changes).
  const auto bounding = [&] {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, bar, ShapeBounding, &count, &ordering);
    std::vector<std::tuple<int, int, int, int>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (rects) XFree(rects);
    return out;
  };
  // A change of the pill's width, seen once the app has set the shape of its new size (the frame
  // is painted just before that).
  const auto resize = [&](const char* width) {
    const auto before = bounding();
    ASSERT_TRUE(app->set_setting("bar.collapsed_width", width));
    ASSERT_TRUE(eventually([&] { return bounding() != before; })) << "the bar's shape did not follow " << width;
  };
  const auto top_of = [&](Window w) {
    Window top = 0;
    for (Window up = parent_of(w); up; up = parent_of(up)) top = up;
    return top;
  };
  const auto spawn_openbox = [](bool replace) {
    pid_t pid = 0;
    char program[] = "openbox", flag[] = "--sm-disable", replacing[] = "--replace";
    char* argv[] = {program, flag, replace ? replacing : nullptr, nullptr};
    return posix_spawnp(&pid, "openbox", nullptr, nullptr, argv, environ) == 0;
  };
  // The openbox processes running now (this desktop's own: the test runs in its own pid space); one
  // that has ended but is not yet reaped runs no more.
  const auto openboxes = [] {
    std::set<pid_t> out;
    for (const auto& row : process_rows())
      if (row.name == "openbox" && row.state != 'Z') out.insert(row.pid);
    return out;
  };
  const Rect wall_area{0, 560, 600, 400};
  const auto wall_white = [&] { return x11_->share_of(wall_area, [](uint32_t c) { return c == 0xFFFFFF; }) == 1.0; };
  struct HandOver {
    const char* name;
    std::function<bool()> act;
    bool framed_after;  // another window manager frames the bar afterwards
  };
  const std::vector<HandOver> cases = {
      {"openbox is replaced by another", [&] { return spawn_openbox(true); }, true},
      {"openbox exits", [] { return std::system("openbox --exit") == 0; }, false},
  };
  for (const auto& hand_over : cases) {
    SCOPED_TRACE(hand_over.name);
    ASSERT_TRUE(eventually([&] { return top_of(bar) != 0; })) << "openbox did not frame the bar";
    // A width neither case ends at: the shape changes whatever the case before left.
    resize("240px");
    // Every window of openbox's frame around the bar, the bar's own windows aside.
    const Window old_top = top_of(bar);
    std::set<Window> frame;
    for (std::vector<Window> todo{old_top}; !todo.empty();) {
      const Window w = todo.back();
      todo.pop_back();
      if (w == bar) continue;
      frame.insert(w);
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(d, w, &root, &parent, &children, &count)) todo.insert(todo.end(), children, children + count);
      if (children) XFree(children);
    }
    const std::set<pid_t> leaving = openboxes();
    ASSERT_TRUE(hand_over.act());
    ASSERT_TRUE(eventually([&] {
      const Window now = top_of(bar);
      return hand_over.framed_after ? now != 0 && !frame.contains(now) : now == 0;
    }, 10s)) << "openbox did not let the bar go";
    // What is judged is what the app does once the ids are free, not openbox's own leaving: a
    // replaced openbox now and then locks itself up inside its own Xlib as it lets go (seen in a
    // debugger, whatever the app did) and never closes its connection. It is ended then.
    const bool gone = eventually([&] {
      return std::ranges::none_of(leaving, [&](pid_t pid) { return openboxes().contains(pid); });
    }, 5s);
    if (!gone) {
      for (pid_t pid : leaving) ::kill(pid, SIGKILL);
      std::cout << "[ note ] the leaving openbox did not end by itself; it was killed\n";
    }
    // The freed ids go to the next program that connects in openbox's place once it has gone:
    // connections are opened (and kept, so that the next takes the next free place) until one
    // makes windows with them.
    constexpr unsigned long kClientBits = 0x1FFFFF;
    const unsigned long base = old_top & ~kClientBits;
    std::vector<Display*> connections;
    Display* heir = nullptr;
    Window wall = 0;
    for (int i = 0; i < 150 && !heir; ++i) {
      Display* c = XOpenDisplay(nullptr);
      ASSERT_TRUE(c);
      connections.push_back(c);
      // A white wall at the bottom left, away from the bar, holding the windows that got the ids.
      const Window w = XCreateSimpleWindow(c, DefaultRootWindow(c), wall_area.x, wall_area.y, wall_area.width,
                                           wall_area.height, 0, 0, 0xFFFFFF);
      XSync(c, False);
      if ((w & ~kClientBits) == base) heir = c, wall = w;
      else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(heir) << "no connection got openbox's place";
    XSetWindowAttributes override{};
    override.override_redirect = True;
    XChangeWindowAttributes(heir, wall, CWOverrideRedirect, &override);
    size_t reused = 0;
    for (int k = 0; k < 60000 && reused < frame.size(); ++k) {
      const Window w = XCreateSimpleWindow(heir, wall, (k % 150) * 4, (k / 150 % 100) * 4, 4, 4, 0, 0, 0xFFFFFF);
      if (!frame.contains(w)) continue;
      ++reused;
      XMapWindow(heir, w);
    }
    XMapRaised(heir, wall);
    XSync(heir, False);
    ASSERT_EQ(reused, frame.size()) << "the test's windows did not get every id of openbox's frame";
    ASSERT_TRUE(eventually(wall_white)) << "the test's windows are not shown";

    // The bar changes size twice (shrinks and grows): the windows with openbox's old ids stay white.
    for (const char* width : {"200px", "280px"}) {
      SCOPED_TRACE(width);
      resize(width);
      XSync(heir, False);
      EXPECT_TRUE(wall_white()) << "a window of another program was painted";
    }
    for (Display* c : connections) XCloseDisplay(c);
  }
  // A window manager again for the tests after this one.
  ASSERT_TRUE(spawn_openbox(false));
  EXPECT_TRUE(eventually([&] { return top_of(bar) != 0; }, 10s)) << "the new openbox did not frame the bar";
}

TEST_F(FreshStartTest, TheWorkingCatIsDrawnByTheHostAtItsSpriteAndSteps) {
  auto app = start_app("sprites");
  ASSERT_TRUE(app->page_loaded());
  const char* shots = std::getenv("MEWLARK_E2E_SHOT_DIR");
  const fs::path shot_dir = shots ? fs::path(shots) : app->root();
  auto prompt = [&](const std::string& session, const std::string& text) {
    auto relay = app->start_relay({{"hook_event_name", "UserPromptSubmit"}, {"session_id", session},
                                   {"cwd", "/tmp"}, {"prompt", text}});
    EXPECT_TRUE(relay->finish(10s));
  };
  // The screen's pixels over a sprite, once the page has it in place.
  auto sprite_pixels = [&](std::string_view selector) -> std::optional<std::vector<uint32_t>> {
    auto box = app->eval(sprite_box_script(selector));
    auto b = app->bar();
    if (!box || !box->is_object() || !b) return std::nullopt;
    const double scale = (*box)["scale"].get<double>();
    const Rect area{b->x + static_cast<int>(std::lround((*box)["x"].get<double>() * scale)),
                    b->y + static_cast<int>(std::lround((*box)["y"].get<double>() * scale)),
                    static_cast<unsigned>((*box)["w"].get<double>() * scale),
                    static_cast<unsigned>((*box)["h"].get<double>() * scale)};
    std::vector<uint32_t> pixels;
    x11_->share_of(area, [&](uint32_t c) { pixels.push_back(c); return true; });
    return pixels;
  };
  auto bright_share = [](const std::vector<uint32_t>& pixels) {
    size_t bright = 0;
    for (uint32_t c : pixels) bright += ((c >> 16) + ((c >> 8) & 0xFF) + (c & 0xFF)) / 3 > 110;
    return pixels.empty() ? 0.0 : static_cast<double>(bright) / pixels.size();
  };
  auto check_drawn_and_stepping = [&](std::string_view selector) {
    SCOPED_TRACE(selector);
    ASSERT_TRUE(eventually([&] {
      auto box = app->eval(sprite_box_script(selector));
      return box && box->is_object() && (*box)["page"] == Json("none");
    })) << "the page still paints the sprite itself";
    std::optional<std::vector<uint32_t>> first;
    ASSERT_TRUE(eventually([&] { first = sprite_pixels(selector); return first && bright_share(*first) > 0.08; }, 5s))
        << "no cat on the screen at the sprite (bright share "
        << (first ? bright_share(*first) : -1.0) << ")";
    bool stepped = eventually([&] {
      auto now = sprite_pixels(selector);
      return now && now->size() == first->size() && *now != *first && bright_share(*now) > 0.08;
    }, 2s);
    EXPECT_TRUE(stepped) << "the cat did not step";
    // The bar stays whole around the cat at every step: over a magenta window, none shows through.
    auto b = app->bar();
    ASSERT_TRUE(b);
    X11Desk::ClickCatcher beneath(*x11_, Rect{b->x - 10, b->y, b->width + 20, b->height + 10}, 0xFF00FFu);
    ASSERT_TRUE(eventually([&] { return beneath.in_place(); }));
    std::this_thread::sleep_for(300ms);
    size_t through = 0;
    for (int step = 0; step < 10; ++step) {
      if (auto now = sprite_pixels(selector))
        for (uint32_t c : *now) through += (c >> 16) > 0xC0 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) > 0xC0;
      std::this_thread::sleep_for(90ms);
    }
    EXPECT_EQ(through, 0u) << "pixels of the window beneath show through at the sprite";
  };

  prompt("sprite-one", "Refactor the parser");
  ASSERT_TRUE(eventually([&] { return app->eval("!!document.querySelector('.tn-idle .tn-pixel-edit')") == Json(true); }));
  check_drawn_and_stepping(".tn-idle .tn-pixel-cat-sprite");
  auto b = app->bar();
  ASSERT_TRUE(b);
  x11_->save_png(*b, shot_dir / "sprites-collapsed-edit.png");
  std::this_thread::sleep_for(400ms);
  x11_->save_png(*b, shot_dir / "sprites-collapsed-edit-later.png");

  // Every state, collapsed (the lead session's) and then side by side on the open bar's cards.
  prompt("sprite-two", "/compact");
  auto relay = app->start_relay({{"hook_event_name", "Stop"}, {"session_id", "sprite-three"}, {"cwd", "/tmp"}});
  EXPECT_TRUE(relay->finish(10s));
  prompt("sprite-four", "Write the tests");
  auto waiting = app->start_relay(bash_call("sprite-four", "make check"));
  ASSERT_TRUE(app->bar_counts_waiting("1", 15s));
  b = app->bar();
  ASSERT_TRUE(b);
  std::this_thread::sleep_for(300ms);
  x11_->save_png(*b, shot_dir / "sprites-collapsed-alert.png");

  x11_->move_pointer(b->x + static_cast<int>(b->width) / 2, b->y + 15);
  // Through the opening (the window grows first, then the page opens), then open.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(60ms);
    if (auto mid = app->bar()) x11_->save_png(*mid, shot_dir / fmt::format("sprites-opening-{}.png", i));
  }
  ASSERT_TRUE(eventually([&] { return app->eval("!!document.querySelector('.tn-bar.expanded')") == Json(true); }));
  std::this_thread::sleep_for(600ms);
  if (auto open = app->bar()) x11_->save_png(*open, shot_dir / "sprites-open-permission.png");
  app->allow_by_click(*waiting, "make check");
  // The answered request closes the bar; opened again, it shows the cards.
  x11_->move_pointer(5, 1000);
  ASSERT_TRUE(eventually([&] { return app->eval("!document.querySelector('.tn-bar.expanded')") == Json(true); }));
  ASSERT_TRUE(eventually([&] {
    x11_->move_pointer(b->x + static_cast<int>(b->width) / 2, b->y + 15);
    return app->eval("!!document.querySelector('.tn-bar.expanded .tn-sessions .tn-session-active')") == Json(true);
  }));
  std::this_thread::sleep_for(600ms);
  check_drawn_and_stepping(".tn-session-active .tn-pixel-cat-sprite");
  if (auto open = app->bar()) x11_->save_png(*open, shot_dir / "sprites-open-cards.png");
  // A short panel: the list scrolls, and the cats of the cards scrolled half out are cut at its edge.
  ASSERT_TRUE(app->set_setting("panel.max_height", "150"));
  ASSERT_TRUE(eventually([&] {
    return app->eval("(() => { const l = [...document.querySelectorAll('.tn-sessions, .tn-detail')].find((e) => "
                     "e.scrollHeight > e.clientHeight + 20); if (!l) return false; l.scrollTop = 44; return true; })()") ==
           Json(true);
  }));
  std::this_thread::sleep_for(500ms);
  if (auto open = app->bar()) x11_->save_png(*open, shot_dir / "sprites-open-scrolled.png");
  EXPECT_TRUE(app->set_setting("panel.max_height", "0"));
  x11_->move_pointer(5, 1000);
}

// ---- the bar's sprites frame by frame --------------------------------------------------------------
//
// Screenshots taken every few milliseconds while the bar moves, with every sprite shown as a plain
// box (MEWLARK_SPRITE_PROBE=1): the page paints a box it draws itself white and one the host draws
// red, and the host adds cyan over each of its own, so a box in step with the page's frame shows
// white. Red on the screen is a sprite the host left out where that frame has it; cyan is one the
// host drew where that frame has none (over another card, beside a card that moved, over the
// desktop). The same cases run with the page drawing every sprite (MEWLARK_HOST_SPRITES=0), the
// reference, which must show no red or cyan either.

struct BurstCount {
  size_t frames = 0, out_of_step = 0, boxes = 0;
  double median_gap_ms = 0, longest_gap_ms = 0;
  // Frames that do not show the bar whole and in its place (`bar_frame_fault`), with the first
  // few faults named by their frame.
  size_t misplaced = 0;
  std::vector<std::string> faults;
};

// Captures the top centre of the screen on its own X connection until stopped; the frames are
// looked at afterwards, so that nothing but the capture itself runs between two of them.
class Burst {
 public:
  Burst(Rect area, fs::path keep, std::optional<mewlark::host::testing::BarFrameRule> rule = std::nullopt)
      : area_(area), keep_(std::move(keep)), rule_(rule) {
    thread_ = std::thread([this] { run(); });
  }
  BurstCount stop() {
    stop_ = true;
    thread_.join();
    BurstCount count;
    count.frames = frames_.size();
    std::vector<double> gaps;
    for (size_t i = 1; i < times_.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(times_[i] - times_[i - 1]).count());
    if (!gaps.empty()) {
      count.longest_gap_ms = *std::max_element(gaps.begin(), gaps.end());
      std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
      count.median_gap_ms = gaps[gaps.size() / 2];
    }
    size_t kept = 0;
    for (size_t f = 0; f < frames_.size(); ++f) {
      size_t wrong = 0, boxes = 0;
      for (uint32_t c : frames_[f]) {
        wrong += red(c) || cyan(c);
        boxes += (c & 0xFFFFFF) == 0xFFFFFF;
      }
      count.boxes = std::max(count.boxes, boxes);
      // A box one pixel off shows a whole edge: a few stray pixels are not a sprite.
      if (wrong > 3) {
        ++count.out_of_step;
        if (kept++ < 3) save(frames_[f], keep_.string() + fmt::format("-{}.png", f));
      }
      if (!rule_) continue;
      std::string fault = mewlark::host::testing::bar_frame_fault(frames_[f], static_cast<int>(area_.width), static_cast<int>(area_.height), *rule_);
      if (fault.empty()) fault = margin_fault(f);
      if (fault.empty()) continue;
      if (count.misplaced++ < 3) {
        const std::string path = keep_.string() + fmt::format("-frame-{}.png", f);
        save(frames_[f], path);
        count.faults.push_back(fmt::format("frame {} of {}: {} (kept as {})", f, frames_.size(), fault, path));
      }
    }
    return count;
  }

 private:
  // Content at the bar's edges in frame `f` no farther from them than in the first and the last
  // frame, the bar at rest before and after the change (`content_margins`).
  std::string margin_fault(size_t f) const {
    namespace t = mewlark::host::testing;
    const auto margins = [&](size_t i) {
      return t::content_margins(frames_[i], static_cast<int>(area_.width), static_cast<int>(area_.height), *rule_);
    };
    const auto before = margins(0), after = margins(frames_.size() - 1), now = margins(f);
    if (!before || !after || !now) return {};
    return t::margin_fault(*now, *before, *after);
  }

  static bool red(uint32_t c) { return ((c >> 16) & 0xFF) > 200 && ((c >> 8) & 0xFF) < 60 && (c & 0xFF) < 60; }
  static bool cyan(uint32_t c) { return ((c >> 16) & 0xFF) < 120 && ((c >> 8) & 0xFF) > 200 && (c & 0xFF) > 200; }

  void save(const std::vector<uint32_t>& pixels, const std::string& path) const {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area_.width, area_.height);
    auto* data = cairo_image_surface_get_data(surface);
    for (unsigned y = 0; y < area_.height; ++y)
      std::memcpy(data + y * cairo_image_surface_get_stride(surface), &pixels[y * area_.width], area_.width * 4);
    cairo_surface_mark_dirty(surface);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
  }

  void run() {
    X11Desk desk;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      frames_.push_back(desk.pixels(area_));
      times_.push_back(now);
      std::this_thread::sleep_until(now + 4ms);
    }
  }

  Rect area_;
  fs::path keep_;
  std::optional<mewlark::host::testing::BarFrameRule> rule_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::vector<uint32_t>> frames_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A case with its own application, on the shared desk, the pointer away from the bar.
template <class Param>
class OwnAppTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!can_run()) GTEST_SKIP() << "no display or no relay program";
    if (!x11_) x11_ = new X11Desk();
    ASSERT_TRUE(x11_->ok());
    x11_->move_pointer(5, 1000);
  }
};

class SpritesInStep : public OwnAppTest<bool> {};

struct StepCase {
  std::string name;
  std::function<void()> before;  // brings the bar to where the case starts (nothing captured)
  std::function<void()> act;     // what the user does, captured
  std::chrono::milliseconds watch;
  // How wide the bar may be in any frame of the case: the pill's and the panel's widths.
  int min_width = 200, max_width = 560;
  // Each frame judged for the whole bar in its place (not while the page itself is replaced).
  bool whole_bar = true;
  // The bar at rest: nothing of the desk shows through it.
  bool solid = false;
  // The pixels of the largest frame's sprite boxes: a cat's, or the smaller attention badge's.
  size_t min_boxes = 100;
};

TEST_P(SpritesInStep, EveryFrameShowsEachSpriteWhereThePagesFramePutsIt) {
  const bool host_draws = GetParam();
  std::map<std::string, std::string> env{{"MEWLARK_SPRITE_PROBE", "1"}};
  if (!host_draws) env["MEWLARK_HOST_SPRITES"] = "0";
  auto app = std::make_unique<DrivenApp>(test_root(host_draws ? "in-step-host" : "in-step-page"), hook_program(), env);
  ASSERT_TRUE(app->start()) << "the application did not start: see " << app->error_file();
  ASSERT_TRUE(app->page_loaded());
  const char* shots = std::getenv("MEWLARK_E2E_SHOT_DIR");
  const fs::path shot_dir = shots ? fs::path(shots) : app->root();
  // The rainbow edge of a waiting bar has reds and cyans of its own.
  ASSERT_TRUE(app->set_setting("display.rainbow_layer", "false"));
  auto hook = [&](const Json& payload) { EXPECT_TRUE(app->start_relay(payload)->finish(10s)); };
  auto prompt = [&](const std::string& session) {
    hook({{"hook_event_name", "UserPromptSubmit"}, {"session_id", session}, {"cwd", "/tmp"}, {"prompt", "Work on " + session}});
  };
  auto event = [&](const std::string& name, const std::string& session) {
    hook({{"hook_event_name", name}, {"session_id", session}, {"cwd", "/tmp"}});
  };
  const auto desk = desk_under_bar(*x11_, app->bar());
  ASSERT_TRUE(desk);
  const int centre = desk->centre;
  const Rect area = desk->area;
  const auto hover = [&] { x11_->move_pointer(centre, 15); };
  const auto leave = [&] { x11_->move_pointer(5, 1000); };
  const auto page_is = [&](const std::string& script) { return eventually([&] { return app->eval(script) == Json(true); }); };
  const auto open = [&] {
    hover();
    ASSERT_TRUE(page_is("!!document.querySelector('.tn-bar.expanded .tn-sessions')"));
  };
  const auto closed = [&] { leave(); ASSERT_TRUE(page_is("!document.querySelector('.tn-bar.expanded')")); };
  const auto cards = [&](size_t n) {
    return page_is(fmt::format("document.querySelectorAll('.tn-sessions .tn-pixel-cat-sprite').length === {}", n));
  };

  std::unique_ptr<Child> waiting;  // a permission request left waiting for the last case
  const std::vector<StepCase> cases = {
      {"the pill's cat goes from working to idle",
       [&] { prompt("s1"); ASSERT_TRUE(page_is("!!document.querySelector('.tn-idle .tn-pixel-edit')")); },
       [&] { event("Stop", "s1"); }, 800ms},
      {"the pill's cat goes from idle to working", [] {}, [&] { prompt("s1"); }, 800ms},
      {"the pill grows", [] {}, [&] { ASSERT_TRUE(app->set_setting("bar.collapsed_width", "280px")); }, 900ms, 200, 280},
      {"the pill shrinks", [] {}, [&] { ASSERT_TRUE(app->set_setting("bar.collapsed_width", "200px")); }, 900ms, 200, 280},
      {"hover opens the bar",
       [&] { prompt("s2"); prompt("s3"); ASSERT_TRUE(page_is("document.querySelector('.tn-idle-count')?.textContent.startsWith('3')")); },
       [&] { hover(); }, 1200ms, 200, 560},
      {"a card ends while the bar is open", [&] { open(); ASSERT_TRUE(cards(3)); }, [&] { event("SessionEnd", "s3"); }, 900ms,
       200, 560},
      {"the bar closes", [&] { open(); }, [&] { leave(); }, 1200ms, 200, 560},
      {"one wheel notch over an overflowing list",
       [&] {
         for (int i = 4; i <= 9; ++i) prompt(fmt::format("s{}", i));
         open();
         ASSERT_TRUE(page_is("!!document.querySelector('.tn-show-all')"));
         ASSERT_TRUE(app->eval("document.querySelector('.tn-show-all').click(), 1"));
         ASSERT_TRUE(cards(8)) << app->eval("document.querySelectorAll('.tn-sessions .tn-pixel-cat-sprite').length")->dump();
       },
       [&] {
         x11_->move_pointer(centre, 200);
         x11_->wheel_down();
       },
       900ms},
      {"the 2nd of 8 cards ends (all shown)",
       [&] {
         open();
         ASSERT_TRUE(app->eval("(() => { const l = document.querySelector('.tn-sessions'); if (l) l.scrollTop = 0; return 1; })()"));
       },
       [&] {
         auto second = app->eval("document.querySelectorAll('.tn-sessions .tn-session')[1]?.textContent.match(/Work on (s[0-9]+)/)?.[1] ?? null");
         ASSERT_TRUE(second && second->is_string()) << "no second card";
         event("SessionEnd", second->get<std::string>());
       },
       900ms},
      // The web view shows nothing between the old page's last frame and the new one's first.
      {"the page reloads", [&] { closed(); },
       [&] { (void)app->eval("(() => { setTimeout(() => location.reload(), 0); return 1; })()"); }, 2500ms, 200, 560,
       false},
      // At rest with the user away: each step of the cats repaints the bar, which stays whole.
      {"a permission request waits with the bar open",
       [&] {
         waiting = app->start_relay(bash_call("in-step-wait", "make"));
         hover();
         ASSERT_TRUE(page_is("!!document.querySelector('.tn-bar.expanded .tn-permission')"));
         if (host_draws) {
           ASSERT_TRUE(page_is("document.querySelectorAll('.tn-pulse-by-host').length > 0"));
         }
       },
       // The panel with its attention glow in the window's margins.
       [] {}, 1500ms, 200, 584, true, true, 50},
  };

  int index = 0;
  for (const auto& step : cases) {
    SCOPED_TRACE(step.name);
    step.before();
    if (::testing::Test::HasFatalFailure()) return;
    // At rest first: the case starts from a settled bar.
    std::this_thread::sleep_for(700ms);
    mewlark::host::testing::BarFrameRule rule = desk->rule(*x11_, step.min_width, step.max_width);
    rule.solid = step.solid;
    Burst burst(area, shot_dir / fmt::format("in-step-{}-{}", host_draws ? "host" : "page", ++index),
                step.whole_bar ? std::optional(rule) : std::nullopt);
    step.act();
    std::this_thread::sleep_for(step.watch);
    const BurstCount count = burst.stop();
    std::cout << fmt::format("[{}] {}: {} frames (every {:.1f} ms, longest gap {:.1f} ms), {} out of step, {} "
                             "without the whole bar in place\n",
                             host_draws ? "host" : "page", step.name, count.frames, count.median_gap_ms,
                             count.longest_gap_ms, count.out_of_step, count.misplaced);
    EXPECT_EQ(count.out_of_step, 0u) << "frames saved as " << shot_dir.string() << "/in-step-*";
    EXPECT_EQ(count.misplaced, 0u)
        << fmt::format("{}", fmt::join(count.faults, "\n"));
    EXPECT_GT(count.boxes, step.min_boxes) << "no sprite box on the screen";
    // Aimed at one every 4 ms (about 5 here); a loaded machine stretches that. Slower than one
    // every 25 ms, the case could miss a one-frame slip and proves nothing.
    EXPECT_LE(count.median_gap_ms, 25.0) << "the screenshots came too far apart to see every frame";
  }
  // The request withdrawn (its relay gone) and the bar closed: the pill and its cat again.
  waiting.reset();
  leave();
  if (host_draws) {
    // The host really drew them: the page's boxes are the red ones under the host's.
    EXPECT_TRUE(page_is("document.querySelectorAll('.tn-pixel-by-host').length > 0"));
  }
}

INSTANTIATE_TEST_SUITE_P(DrawnBy, SpritesInStep, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Host" : "Page"; });

// ---- the look of the host's cats ----------------------------------------------------------------
//
// At rest, the cat the host draws is the cat the page draws: the same pixels at the pill's and the
// card's sizes, at scale 1 and 2. Each mode's every pose is taken from the screen over a whole
// cycle of frames (both step on the wall clock's frames): each the host shows is one the page shows.
class SpritesLook : public OwnAppTest<int> {};

// Each picture of a sprite seen, with how often: a screenshot taken while the screen changes can
// mix two poses, and such a picture is not seen twice.
using Poses = std::map<std::vector<uint32_t>, int>;

TEST_P(SpritesLook, TheHostsCatIsThePagesCatPixelForPixel) {
  const int scale = GetParam();
  std::map<std::string, Poses> seen[2];  // by host, by page; per sprite
  for (const bool host_draws : {true, false}) {
    SCOPED_TRACE(host_draws ? "drawn by the host" : "drawn by the page");
    std::map<std::string, std::string> env{{"GDK_SCALE", std::to_string(scale)}};
    if (!host_draws) env["MEWLARK_HOST_SPRITES"] = "0";
    auto app = std::make_unique<DrivenApp>(test_root(fmt::format("look-{}-{}", scale, host_draws)), hook_program(), env);
    ASSERT_TRUE(app->start()) << "the application did not start: see " << app->error_file();
    ASSERT_TRUE(app->page_loaded());
    ASSERT_TRUE(app->start_relay({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "look"}, {"cwd", "/tmp"},
                                  {"prompt", "Refactor the parser"}})->finish(10s));
    // Every pose of one sprite, read off the screen over a cycle and a half.
    auto poses = [&](const std::string& selector) {
      Poses out;
      std::optional<Json> box;
      EXPECT_TRUE(eventually([&] {
        box = app->eval(sprite_box_script(selector));
        return box && box->is_object() && ((*box)["page"] == Json("none")) == host_draws;
      }));
      auto b = app->bar();
      if (!box || !box->is_object() || !b) return out;
      EXPECT_EQ((*box)["scale"].get<double>(), scale);
      const auto device = [&](const char* key) { return (*box)[key].get<double>() * scale; };
      // The box and one device pixel around it.
      const int x0 = static_cast<int>(std::floor(device("x"))) - 1, y0 = static_cast<int>(std::floor(device("y"))) - 1;
      const int x1 = static_cast<int>(std::ceil(device("x") + device("w"))) + 1;
      const int y1 = static_cast<int>(std::ceil(device("y") + device("h"))) + 1;
      const Rect area{b->x + x0, b->y + y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0)};
      for (int i = 0; i < 40; ++i) {
        auto pixels = x11_->pixels(area);
        for (uint32_t& c : pixels) c &= 0xFFFFFF;
        ++out[std::move(pixels)];
        std::this_thread::sleep_for(50ms);
      }
      return out;
    };
    ASSERT_TRUE(eventually([&] { return app->eval("!!document.querySelector('.tn-idle .tn-pixel-edit')") == Json(true); }));
    std::this_thread::sleep_for(700ms);
    seen[host_draws ? 0 : 1]["pill"] = poses(".tn-idle .tn-pixel-cat-sprite");
    auto b = app->bar();
    ASSERT_TRUE(b);
    x11_->move_pointer(b->x + static_cast<int>(b->width) / 2, b->y + 10 * scale);
    ASSERT_TRUE(eventually([&] { return app->eval("!!document.querySelector('.tn-bar.expanded .tn-session-active')") == Json(true); }));
    std::this_thread::sleep_for(900ms);
    seen[host_draws ? 0 : 1]["card"] = poses(".tn-session-active .tn-pixel-cat-sprite");
    seen[host_draws ? 0 : 1]["companion"] = poses(".tn-session-active .tn-pixel-companion-sprite");
    x11_->move_pointer(5, 1000);
  }
  for (const char* sprite : {"pill", "card", "companion"}) {
    SCOPED_TRACE(sprite);
    const Poses& host = seen[0][sprite];
    const Poses& page = seen[1][sprite];
    ASSERT_FALSE(host.empty());
    // Every pose the host showed is one the page shows, pixel for pixel.
    size_t steady = 0;
    for (const auto& [pose, times] : host) {
      if (times < 2) continue;
      ++steady;
      size_t closest = SIZE_MAX;
      for (const auto& [other, _] : page) {
        if (other.size() != pose.size()) continue;
        size_t differ = 0;
        for (size_t i = 0; i < pose.size(); ++i) differ += pose[i] != other[i];
        closest = std::min(closest, differ);
      }
      EXPECT_EQ(closest, 0u) << "a pose of the host's " << sprite << " differs in " << closest << " of "
                             << pose.size() << " pixels from every pose the page draws";
    }
    EXPECT_GE(steady, 2u) << "the host's " << sprite << " did not step";
  }
}

INSTANTIATE_TEST_SUITE_P(AtScale, SpritesLook, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--app") return run_app();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
