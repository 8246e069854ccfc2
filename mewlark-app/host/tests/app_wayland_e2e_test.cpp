// The real mewlark-app on a Wayland session: a headless Weston with XWayland, started here with
// its own runtime folder, and the app run with WAYLAND_DISPLAY set (so GTK would pick Wayland on
// its own) and DISPLAY naming Weston's XWayland.
//
// What Weston's X window manager (Weston 10) enforces is little: it places every X toplevel at
// its own origin, whatever position the client asks for (xterm -geometry +500+300 included),
// and supports no _NET_WM_STATE_ABOVE (it clears the property when the window maps). So the
// test checks what the app does there: the bar is an X11 window on XWayland, and the app asks
// the X window manager for the top centre and for keep-above, as Weston's own record of the X
// traffic shows. Desktops whose X window manager honours these (GNOME's, KDE's) place and keep
// the bar there.
//
// Exits 77 (skipped) only when Weston with XWayland cannot be started.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "x11_support.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mewlark::host::testing::eventually;
using mewlark::host::testing::file_text;
using mewlark::host::testing::FileChild;
using mewlark::host::testing::user_folders_env;

bool g_weston_unavailable = false;

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Weston on the headless backend with XWayland, logging its X window manager's traffic.
class Weston {
 public:
  explicit Weston(const fs::path& dir) : dir_(dir) {
    const auto weston = on_path("weston");
    if (!weston || !on_path("Xwayland")) {
      why_ = "weston or Xwayland not installed";
      return;
    }
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    // The X servers' socket folder, as the system would have it; Weston does not make it.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    std::ofstream(dir_ / "empty");
    process_.emplace(*weston,
                     std::vector<std::string>{"--backend=headless-backend.so", "--xwayland", "--socket=" + socket(),
                                              "--idle-time=0", "--width=1600", "--height=900", "--log=" + log().string(),
                                              "--logger-scopes=log,xwm-wm-x11"},
                     FileChild::EnvChanges{{"XDG_RUNTIME_DIR", runtime().string()},
                                           {"WAYLAND_DISPLAY", std::nullopt},
                                           {"DISPLAY", std::nullopt}},
                     dir_ / "empty", dir_ / "weston.out", dir_ / "weston.err");
    const std::regex listening("xserver listening on display (:[0-9]+)");
    eventually([&] {
      std::smatch m;
      const std::string text = file_text(log());
      if (std::regex_search(text, m, listening)) display_ = m[1];
      return display_ || process_->exit_code();
    }, 20s);
    if (!display_) why_ = "Weston with XWayland did not start: " + file_text(dir_ / "weston.err") + file_text(log());
  }
  ~Weston() {
    if (process_ && process_->started() && !process_->exit_code()) {
      ::kill(process_->pid(), SIGTERM);
      process_->wait(10s);
    }
  }

  bool running() const { return display_.has_value(); }
  const std::string& why_not() const { return why_; }
  std::string socket() const { return "mewlark-e2e-" + std::to_string(::getpid()); }
  fs::path runtime() const { return dir_ / "xdg-runtime"; }
  fs::path log() const { return dir_ / "weston.log"; }
  const std::string& x_display() const { return *display_; }

 private:
  fs::path dir_;
  std::optional<FileChild> process_;
  std::optional<std::string> display_;
  std::string why_;
};

struct XWindow {
  Window id = 0;
  int width = 0, height = 0;
};

// The viewable top-level X window of process `pid` with the largest area (the bar; the tray's
// fallback icon is smaller).
std::optional<XWindow> viewable_window_of(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::optional<XWindow> best;
  std::vector<Window> pending{DefaultRootWindow(display)};
  while (!pending.empty()) {
    const Window w = pending.back();
    pending.pop_back();
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children) XFree(children);
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const bool has_pid = XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                            &after, &data) == Success &&
                         data && items == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid;
    if (data) XFree(data);
    XWindowAttributes a;
    if (!has_pid || !XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) continue;
    if (!best || a.width * a.height > best->width * best->height) best = XWindow{w, a.width, a.height};
  }
  return best;
}

class AppOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* app = std::getenv("MEWLARK_APP_BIN");
    ASSERT_TRUE(app) << "MEWLARK_APP_BIN names the program under test";
    app_bin_ = app;
    root_ = fs::temp_directory_path() / ("mewlark-wayland-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    std::ofstream(root_ / "empty");
    weston_.emplace(root_);
    if (!weston_->running()) {
      g_weston_unavailable = true;
      GTEST_SKIP() << weston_->why_not();
    }
  }
  void TearDown() override {
    weston_.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(root_, ec);
  }

  // The app's environment on the Wayland session; `display` nullopt leaves no X display, and
  // `gdk_backend` is what the user exported for their GTK programs.
  FileChild::EnvChanges session_env(std::optional<std::string> display,
                                    std::optional<std::string> gdk_backend = std::nullopt) const {
    FileChild::EnvChanges env = user_folders_env(root_);
    env.insert({{"WAYLAND_DISPLAY", weston_->socket()},
                {"XDG_RUNTIME_DIR", weston_->runtime().string()},
                {"XDG_SESSION_TYPE", "wayland"},
                {"DISPLAY", std::move(display)},
                {"GDK_BACKEND", std::move(gdk_backend)}});
    return env;
  }

  std::string app_bin_;
  fs::path root_;
  std::optional<Weston> weston_;
};

// With DISPLAY set the bar is an X11 window whatever GDK_BACKEND says.
class AppOnWaylandWithBackend : public AppOnWayland,
                                public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(AppOnWaylandWithBackend, TheBarIsAnX11WindowThatAsksForTheTopCentreAndKeepAbove) {
  FileChild app(app_bin_, {}, session_env(weston_->x_display(), GetParam()), root_ / "empty", root_ / "app.out",
                root_ / "app.err");
  ASSERT_TRUE(app.started());

  Display* display = XOpenDisplay(weston_->x_display().c_str());
  ASSERT_TRUE(display) << weston_->x_display();
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go while we look
  std::optional<XWindow> bar;
  // The bar settles at its collapsed size once its page has loaded: the bar as it takes clicks
  // (its window's input shape, with the 12 px margins the host counts beside and below it), in a
  // window that may be larger (the open panel's size, kept while the bar changes size).
  const bool found = eventually([&] {
    bar = viewable_window_of(display, app.pid());
    const auto shape = bar ? mewlark::host::testing::input_shape_bounds(display, bar->id) : std::nullopt;
    return shape && shape->width + 24 == 224 && shape->height + 12 == 42 &&
           shape->x + static_cast<int>(shape->width) / 2 == bar->width / 2;
  }, 60s);
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  XCloseDisplay(display);
  ASSERT_TRUE(found) << "no X11 window of the app on XWayland: " << file_text(root_ / "app.err");

  // Weston's record of what the app asked its X window manager for.
  const std::string top_centre = "XCB_CONFIGURE_REQUEST (window " + std::to_string(bar->id) + ") " +
                                 std::to_string((screen_width - bar->width) / 2) + ",0 @ " +
                                 std::to_string(bar->width) + "x" + std::to_string(bar->height);
  EXPECT_TRUE(eventually([&] { return file_text(weston_->log()).find(top_centre) != std::string::npos; }))
      << "expected " << top_centre;
  const std::regex keep_above("PROPERTY_NOTIFY: window " + std::to_string(bar->id) +
                              ", _NET_WM_STATE: [^\n]*_NET_WM_STATE_ABOVE");
  // Weston writes its record as its window manager gets to it: on a busy machine, after the bar
  // has its size.
  EXPECT_TRUE(eventually([&] { return std::regex_search(file_text(weston_->log()), keep_above); }))
      << "no keep-above state set on the bar";
  EXPECT_FALSE(app.exit_code()) << file_text(root_ / "app.err");
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(GdkBackend, AppOnWaylandWithBackend,
                         ::testing::Values(std::nullopt, std::optional<std::string>("wayland"),
                                           std::optional<std::string>("wayland,x11")),
                         [](const auto& info) {
                           if (!info.param) return std::string("Unset");
                           return info.param->find(',') == std::string::npos ? std::string("Wayland")
                                                                             : std::string("WaylandThenX11");
                         });

TEST_F(AppOnWayland, WithoutAnXDisplayTheAppSaysItNeedsXWaylandWhateverGdkBackendSays) {
  // GDK_BACKEND=wayland with a Wayland display at hand that offers no layer-shell (Weston): still
  // no bar without X, and it says why.
  FileChild app(app_bin_, {}, session_env(std::nullopt, "wayland"), root_ / "empty", root_ / "app.out",
                root_ / "app.err");
  ASSERT_TRUE(app.started());
  const auto code = app.wait(60s);
  ASSERT_TRUE(code) << "the app runs without an X display";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(file_text(root_ / "app.err")
                .find("Mewlark needs an X11 display (on a Wayland session, XWayland, or a compositor with the "
                      "layer-shell protocol)"),
            std::string::npos)
      << file_text(root_ / "app.err");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  return result == 0 && g_weston_unavailable ? 77 : result;
}
