// The relay's own X11 client against a private Xvfb that demands a cookie, with windows made
// through Xlib as any other client would make them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../linux/x11_wire.h"
#include "mewlark/platform/windows.h"

// Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace mewlark::platform::x11wire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// One authority entry: this host, any display, MIT-MAGIC-COOKIE-1.
void write_authority(const fs::path& file, const std::string& cookie) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string out;
  auto field = [&out](const std::string& s) {
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xff));
    out += s;
  };
  out.push_back('\x01');
  out.push_back('\x00');  // FamilyLocal (256)
  field(host);
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  std::ofstream(file, std::ios::binary) << out;
}

// A private Xvfb that accepts only the cookie, and the environment that names it.
class PrivateDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
    dir_ = fs::temp_directory_path() / ("mewlark-x11wire-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write_authority(dir_ / "good", kCookie);
    write_authority(dir_ / "wrong", std::string(16, 'x'));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string auth = (dir_ / "good").string();
    // It listens on TCP too, as a display reached through ssh's X11 forwarding does (the cookie
    // still guards it).
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-auth", auth.c_str(), "-listen", "tcp", "-screen", "0",
                          "640x480x24", nullptr};
    ASSERT_EQ(posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    saved_display_ = getenv_or_empty("DISPLAY");
    saved_authority_ = getenv_or_empty("XAUTHORITY");
    use(dir_ / "good");
    x_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    restore("DISPLAY", saved_display_);
    restore("XAUTHORITY", saved_authority_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::optional<std::string> getenv_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  void use(const fs::path& authority) {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("XAUTHORITY", authority.c_str(), 1);
  }

  Window window(bool mapped) {
    Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 50, 50, 0, 0, 0);
    if (mapped) XMapWindow(x_, w);
    return w;
  }
  void set_text(Window w, const char* property, const char* type, const std::string& bytes) {
    XChangeProperty(x_, w, XInternAtom(x_, property, False), XInternAtom(x_, type, False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }

  void set_longs(Window w, const char* property, Atom type, std::vector<long> items) {
    XChangeProperty(x_, w, XInternAtom(x_, property, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  }

  static constexpr const char* kCookie = "0123456789abcdef";
  fs::path dir_;
  pid_t server_ = -1;
  std::string display_;
  std::optional<std::string> saved_display_, saved_authority_;
  Display* x_ = nullptr;
};

TEST_F(PrivateDisplay, ReadsWhatEachWindowIsInOneGo) {
  const Window utf8 = window(true), latin1 = window(true), hidden = window(false), untitled = window(true);
  set_text(utf8, "_NET_WM_NAME", "UTF8_STRING", "claude [mk-abcdefgh] ~/src \xE2\x80\x94 \xC3\xBC");
  set_text(utf8, "WM_NAME", "STRING", "not this one");
  set_text(latin1, "WM_NAME", "STRING", "caf\xE9 shell");
  set_text(hidden, "WM_NAME", "STRING", "hidden");
  XSync(x_, False);

  auto wire = Connection::open();
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->root(), DefaultRootWindow(x_));
  // No window manager: the root's children, in stacking order.
  const std::vector<uint32_t> expected{static_cast<uint32_t>(utf8), static_cast<uint32_t>(latin1),
                                       static_cast<uint32_t>(hidden), static_cast<uint32_t>(untitled)};
  EXPECT_EQ(wire->client_windows(), expected);

  auto infos = wire->describe({static_cast<uint32_t>(utf8), static_cast<uint32_t>(latin1),
                               static_cast<uint32_t>(hidden), static_cast<uint32_t>(untitled), 0x3ffffffu});
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 5u);
  struct Row {
    bool exists, viewable;
    std::optional<std::string> title;
  };
  const Row rows[] = {{true, true, "claude [mk-abcdefgh] ~/src \xE2\x80\x94 \xC3\xBC"},
                      {true, true, "caf\xC3\xA9 shell"},
                      {true, false, "hidden"},
                      {true, true, std::nullopt},
                      {false, false, std::nullopt}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*infos)[i].exists, rows[i].exists);
    EXPECT_EQ((*infos)[i].viewable, rows[i].viewable);
    EXPECT_EQ((*infos)[i].title, rows[i].title);
  }

  // A window that went away between two questions is reported gone, and the connection goes on.
  XDestroyWindow(x_, latin1);
  XSync(x_, False);
  infos = wire->describe({static_cast<uint32_t>(latin1), static_cast<uint32_t>(utf8)});
  ASSERT_TRUE(infos);
  EXPECT_FALSE((*infos)[0].exists);
  EXPECT_TRUE((*infos)[1].exists);

  // The title search through the windows backend: the first viewable window whose title carries
  // the stamp.
  EXPECT_EQ(windows().first_visible_titled("[mk-abcdefgh]", [](std::string_view s) { return std::string(s); }),
            static_cast<WindowHandle>(utf8));
  EXPECT_EQ(windows().first_visible_titled("hidden", [](std::string_view s) { return std::string(s); }),
            std::nullopt);
}

TEST_F(PrivateDisplay, FollowsTheWindowManagersClientListAndManyWindows) {
  std::vector<Window> made;
  for (int i = 0; i < 300; ++i) {  // more than one batch of questions
    made.push_back(window(true));
    set_text(made.back(), "WM_NAME", "STRING", "window " + std::to_string(i));
  }
  // The list a window manager keeps, in its own order.
  const std::vector<Window> listed(made.rbegin(), made.rend());
  std::vector<long> items(listed.begin(), listed.end());
  XChangeProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  XSync(x_, False);

  auto wire = Connection::open();
  ASSERT_TRUE(wire);
  const auto clients = wire->client_windows();
  ASSERT_EQ(clients.size(), listed.size());
  EXPECT_EQ(clients.front(), static_cast<uint32_t>(made.back()));
  auto infos = wire->describe(clients);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 300u);
  EXPECT_EQ((*infos)[0].title, "window 299");
  EXPECT_EQ((*infos)[299].title, "window 0");
}

// The title search asks about the newest windows only (each costs three answers, and a display
// may list tens of thousands): a stamp on a window older than those is not looked for.
TEST_F(PrivateDisplay, TheTitleSearchAsksAboutTheNewestWindowsOnly) {
  std::vector<Window> made;
  for (size_t i = 0; i < kMaxSearchedWindows + 10; ++i) made.push_back(window(true));
  set_text(made.front(), "WM_NAME", "STRING", "oldest [mk-old]");
  set_text(made[20], "WM_NAME", "STRING", "newer [mk-new]");
  XSync(x_, False);
  auto wire = Connection::open();
  ASSERT_TRUE(wire);
  const auto clients = wire->client_windows();
  ASSERT_EQ(clients.size(), made.size());
  auto titled = [](const char* stamp) {
    return [stamp](const std::string& title) { return title.find(stamp) != std::string::npos; };
  };
  EXPECT_EQ(wire->first_titled(clients, titled("[mk-new]")), static_cast<uint32_t>(made[20]));
  EXPECT_EQ(wire->first_titled(clients, titled("[mk-old]")), std::nullopt);
}

TEST_F(PrivateDisplay, TellsTheForegroundWindowAndItsProcess) {
  const Window top = window(true), other = window(true);
  const Window inner = XCreateSimpleWindow(x_, top, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(x_, inner);
  set_longs(top, "_NET_WM_PID", XA_CARDINAL, {4242});
  XSync(x_, False);
  XSetInputFocus(x_, inner, RevertToParent, CurrentTime);
  XSync(x_, False);
  auto wire = Connection::open();
  ASSERT_TRUE(wire);
  // No window manager: the top-level window around the focus.
  EXPECT_EQ(wire->foreground(), static_cast<uint32_t>(top));
  EXPECT_EQ(wire->window_pid(static_cast<uint32_t>(top)), 4242u);
  EXPECT_EQ(wire->window_pid(static_cast<uint32_t>(other)), std::nullopt);
  EXPECT_EQ(wire->window_pid(0x3ffffffu), std::nullopt);  // no such window

  // A window manager that keeps the active window is believed, also when it says there is none.
  const Window root = DefaultRootWindow(x_);
  set_longs(root, "_NET_SUPPORTED", XA_ATOM, {static_cast<long>(XInternAtom(x_, "_NET_ACTIVE_WINDOW", False))});
  set_longs(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(other)});
  XSync(x_, False);
  auto managed = Connection::open();
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->foreground(), static_cast<uint32_t>(other));
  set_longs(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {0});
  XSync(x_, False);
  EXPECT_EQ(managed->foreground(), std::nullopt);
}

// What the application does over one connection that lives for days: move, map, focus, close and
// type, each carried out before the call returns; properties made after the connection opened are
// seen once it is given its next job; an action on a window that is gone fails quietly and the
// connection goes on.
TEST_F(PrivateDisplay, ActsOnWindowsAndTypesOverOneLongLivedConnection) {
  auto wire = Connection::open();
  ASSERT_TRUE(wire);
  const Window top = window(false);
  XSelectInput(x_, top, KeyPressMask | KeyReleaseMask);
  set_longs(top, "_NET_WM_PID", XA_CARDINAL, {4242});  // the atom is new to the server
  XSync(x_, False);
  EXPECT_EQ(wire->window_pid(static_cast<uint32_t>(top)), std::nullopt);
  wire->renew_budget();
  EXPECT_EQ(wire->window_pid(static_cast<uint32_t>(top)), 4242u);

  const auto w = static_cast<uint32_t>(top);
  EXPECT_TRUE(wire->map(w, true));
  EXPECT_TRUE(wire->describe({w})->front().viewable);
  EXPECT_TRUE(wire->set_input_focus(w));
  EXPECT_EQ(wire->foreground(), w);

  // Actions on a window that is gone: the server's errors are skipped, the next answers still
  // match their questions.
  EXPECT_TRUE(wire->map(0x3ffffffu, true));
  EXPECT_TRUE(wire->set_input_focus(0x3ffffffu));
  EXPECT_EQ(wire->window_pid(0x3ffffffu), std::nullopt);
  EXPECT_EQ(wire->window_pid(w), 4242u);

  // Keys through XTEST reach the focused window, with the key codes Xlib would pick.
  for (const KeySym sym : {XK_a, XK_A, XK_1, XK_Return, XK_Control_L})
    EXPECT_EQ(wire->keycode(static_cast<uint32_t>(sym)), XKeysymToKeycode(x_, sym)) << sym;
  EXPECT_EQ(wire->keycode(0x01000000 + 0x4e2d), std::nullopt);  // no key types it
  const uint8_t a = *wire->keycode(XK_a);
  ASSERT_TRUE(wire->synthesize_input({{2, a}, {3, a}}));
  XEvent event;
  XWindowEvent(x_, top, KeyPressMask, &event);
  EXPECT_EQ(event.xkey.keycode, a);

  // A client message (the close request) arrives as sent.
  const auto protocols = wire->atom("WM_PROTOCOLS", false), deleting = wire->atom("WM_DELETE_WINDOW", false);
  ASSERT_TRUE(protocols && deleting);
  EXPECT_EQ(protocols, XInternAtom(x_, "WM_PROTOCOLS", False));
  EXPECT_EQ(wire->atom("_MEWLARK_NEVER_INTERNED", true), std::nullopt);
  ASSERT_TRUE(wire->send_client_message(w, w, *protocols, {*deleting, 0, 0, 0, 0}, 0));
  XNextEvent(x_, &event);
  while (event.type != ClientMessage) XNextEvent(x_, &event);
  EXPECT_EQ(event.xclient.message_type, *protocols);
  EXPECT_EQ(static_cast<uint32_t>(event.xclient.data.l[0]), *deleting);
}

TEST_F(PrivateDisplay, NoConnectionWithoutTheCookieOrToADisplayElsewhere) {
  use(dir_ / "wrong");
  EXPECT_FALSE(Connection::open());
  use(dir_ / "missing");
  EXPECT_FALSE(Connection::open());
  // A FIFO named as the authority file has no writer: reading it would hold the relay for good.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  use(dir_ / "fifo");
  EXPECT_FALSE(Connection::open());
  use(dir_ / "good");
  ASSERT_TRUE(Connection::open());
  // Over TCP on this machine, as ssh's X11 forwarding names a display, with the same cookie.
  const std::string number = display_.substr(1);
  for (const std::string& tcp : {"localhost:" + number, "127.0.0.1:" + number + ".0"}) {
    ::setenv("DISPLAY", tcp.c_str(), 1);
    auto wire = Connection::open();
    ASSERT_TRUE(wire) << tcp;
    EXPECT_EQ(wire->root(), DefaultRootWindow(x_));
  }
  use(dir_ / "wrong");
  ::setenv("DISPLAY", ("localhost:" + number).c_str(), 1);
  EXPECT_FALSE(Connection::open());
  use(dir_ / "good");
  // Host names would need a name lookup; nothing listens on the other display.
  for (const char* elsewhere : {"remote.example:0", "/private/tmp/launch/org.x:0", ":x", "127.0.0.1:9999"}) {
    ::setenv("DISPLAY", elsewhere, 1);
    EXPECT_FALSE(Connection::open()) << elsewhere;
  }
  ::setenv("DISPLAY", (display_ + ".1").c_str(), 1);  // the server has one screen
  EXPECT_FALSE(Connection::open());
}

// A server scripted byte for byte over a socket pair: the set-up answer (one screen, root 0x100),
// then what the cases send. Every answer must carry the number of the question it answers.
std::string answer(uint8_t kind, uint16_t sequence, uint32_t value = 0, const std::vector<uint32_t>& items = {}) {
  std::string out(32, '\0');
  out[0] = static_cast<char>(kind);
  out[2] = static_cast<char>(sequence & 0xff);
  out[3] = static_cast<char>(sequence >> 8);
  auto put32 = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(8, value);  // an interned atom; the type of a property
  if (!items.empty()) {
    out[1] = 32;  // the property's format
    put32(4, static_cast<uint32_t>(items.size()));
    put32(16, static_cast<uint32_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      out.resize(out.size() + 4);
      put32(32 + 4 * i, items[i]);
    }
  }
  return out;
}

TEST(ScriptedServer, AnAnswerCountsOnlyForTheQuestionItsSequenceNumberNames) {
  std::string setup = {1, 0, 11, 0, 0, 0, 18, 0};
  std::string body(72, '\0');
  body[20] = 1;     // screens
  body[33] = 0x01;  // the root window, 0x100
  setup += body;
  // The set-up goes out with six atom questions (1-6); the client list is question 7.
  auto atoms = [](std::vector<uint16_t> sequences) {
    std::string out;
    for (size_t i = 0; i < sequences.size(); ++i) out += answer(1, sequences[i], 0x120 + static_cast<uint32_t>(i));
    return out;
  };
  const std::string in_order = atoms({1, 2, 3, 4, 5, 6});
  const std::string property_notify(32, '\x1c');  // an event: its number is not an answer's
  struct Case {
    const char* what;
    std::string sent;
    bool opens;
    std::vector<uint32_t> clients;
  } cases[] = {
      {"in order", in_order + answer(1, 7, 33, {0x400001, 0x400002}), true, {0x400001, 0x400002}},
      {"an event between", atoms({1, 2, 3}) + property_notify + atoms({4, 5, 6}) + answer(1, 7, 33, {0x400001}), true,
       {0x400001}},
      {"an error in place of a reply", in_order + answer(0, 7), true, {}},
      {"the answer to a later question", atoms({2, 3, 4, 5, 6, 7}), false, {}},
      {"an answer twice", atoms({1, 1, 2, 3, 4, 5}), false, {}},
      {"an error for another question", atoms({1, 2}) + answer(0, 9) + atoms({4, 5, 6}), false, {}},
      {"the client list answering another question", in_order + answer(1, 8, 33, {0x400001}), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string sent = setup + c.sent;
    ASSERT_EQ(::send(fds[1], sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ::shutdown(fds[1], SHUT_WR);
    auto connection = Connection::over_socket(fds[0], Connection::Clock::now() + kConnectionBudget);
    EXPECT_EQ(connection.has_value(), c.opens);
    if (connection) {
      EXPECT_EQ(connection->root(), 0x100u);
      EXPECT_EQ(connection->client_windows(), c.clients);
    }
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace mewlark::platform::x11wire
