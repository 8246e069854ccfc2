// Konsole's bus backend on a real, private session bus (dbus-daemon) against a stand-in service of
// this process that answers as Konsole's /Windows/N and /Sessions/N do: the replies are read as
// Konsole gives them, and the name's owner is checked before anything is asked.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mewlark/base/env.h"
#include "mewlark/platform/konsole_bus_linux.h"
#include "mewlark/base/env_fake.h"

extern char** environ;

namespace mewlark::platform {
namespace {

// The order of the interfaces matters: SetUp registers the first one at /Windows/1 and the second
// at /Sessions/2 by index.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.konsole.Window">
    <method name="sessionList"><arg type="as" direction="out"/></method>
    <method name="currentSession"><arg type="i" direction="out"/></method>
    <method name="setCurrentSession"><arg type="i" direction="in"/></method>
  </interface>
  <interface name="org.kde.konsole.Session">
    <method name="processId"><arg type="i" direction="out"/></method>
    <method name="foregroundProcessId"><arg type="i" direction="out"/></method>
    <method name="sendText"><arg type="s" direction="in"/></method>
    <method name="title"><arg type="i" direction="in"/><arg type="s" direction="out"/></method>
    <method name="setTitle"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Window 1 lists tabs 1 and 2; tab 2's shell is 4242 with 4343 in front.
struct StandIn {
  // answer() holds this for the whole of each call.
  std::mutex mutex;
  int current = 1;
  std::string typed;
  std::string title = "~ : bash";
};

// Serves both registered objects from one StandIn. Window methods are answered before the path is
// looked at; the rest belong to tab 2. Each path through the function completes the invocation
// exactly once, since completing it also gives up the reference to it.
void answer(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
  auto& konsole = *static_cast<StandIn*>(data);
  std::lock_guard lock(konsole.mutex);
  const std::string m = method;
  if (m == "sessionList") {
    const gchar* tabs[] = {"1", "2", nullptr};
    // A D-Bus reply body is a tuple, hence the parentheses; ^as builds the string array from a
    // list that ends in a null pointer.
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", tabs));
  }
  if (m == "currentSession") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", konsole.current));
  if (m == "setCurrentSession") {
    g_variant_get(params, "(i)", &konsole.current);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (std::string(path) != "/Sessions/2")
    return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "no such tab");
  if (m == "processId") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 4242));
  if (m == "foregroundProcessId") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 4343));
  if (m == "sendText") {
    const gchar* text = nullptr;
    // &s borrows the text from params, which may go away with the invocation, so it is copied into
    // `typed` before the reply.
    g_variant_get(params, "(&s)", &text);
    konsole.typed += text;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (m == "title") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", konsole.title.c_str()));
  if (m == "setTitle") {
    gint32 role = 0;
    const gchar* text = nullptr;
    g_variant_get(params, "(i&s)", &role, &text);
    // Only role 1 changes the title. Other roles get a normal reply and have no effect.
    if (role == 1) konsole.title = text;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// SetUp builds in a fixed order: the folder, the daemon, the bus address in the fake environment,
// then the serving thread, whose success it waits for. TearDown goes the other way, stopping the
// service before the daemon it is connected to.
class KonsoleBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder sits directly in /tmp to keep the path short: a Unix socket address on Linux has
    // room for 108 bytes.
    char tmpl[] = "/tmp/mk-konsole-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    std::string listen = "--address=" + address_;
    // With --nofork the daemon stays the very process that was spawned, so daemon_ is the pid that
    // TearDown must signal and wait for.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      GTEST_SKIP() << "dbus-daemon is not installed";
    // Waits up to 100 times 50 ms, five seconds, for the daemon to create its socket.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(socket)) << "dbus-daemon did not start";
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);

    // The stand-in serves from a thread of its own, as Konsole's event loop would.
    std::promise<bool> ready;
    auto served = ready.get_future();
    service_ = std::thread([this, &ready] {
      GMainContext* context = g_main_context_new();
      // GDBus delivers method calls to the context that was the thread default when the object was
      // registered. Without this push, made before the registrations, the calls would go to the
      // global context, which nothing here runs.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      // A private connection rather than GLib's shared one. The message bus flag makes it say
      // Hello to the daemon, which is what gives it a unique name.
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      bool ok = connection_ != nullptr;
      if (ok) {
        unique_name_ = g_dbus_connection_get_unique_name(connection_);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {answer, nullptr, nullptr, {}};
        // Registration returns 0 on failure. Both objects get the same &konsole_, which arrives in
        // answer() as its data argument.
        ok = g_dbus_connection_register_object(connection_, "/Windows/1", info->interfaces[0], &vtable, &konsole_, nullptr, nullptr) &&
             g_dbus_connection_register_object(connection_, "/Sessions/2", info->interfaces[1], &vtable, &konsole_, nullptr, nullptr);
        // Each registration keeps its own reference to its interface, so the parsed node can be
        // released here.
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.kde.konsole-test", 4u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        ok = ok && owned;
      }
      // Reported before the loop runs; a call that arrives in between waits in the context until
      // the loop picks it up.
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop_);
      g_main_context_unref(context);
    });
    ASSERT_TRUE(served.get()) << "the stand-in could not serve on the bus";
  }

  void TearDown() override {
    // The thread is not joinable when SetUp stopped before starting it. Otherwise the loop must be
    // told to quit first, or the join would never return.
    if (service_.joinable()) {
      g_main_loop_quit(loop_);
      service_.join();
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    // With an error code, a folder that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  FakeEnv env_;
  // Declared after env_, which it refers to, and so destroyed before it.
  ScopedEnv scoped_env_{env_};
  LinuxKonsoleBus bus_;
  StandIn konsole_;
  std::string dir_;
  std::string address_;
  pid_t daemon_ = 0;
  std::thread service_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string unique_name_;
};

TEST_F(KonsoleBusTest, ReadsKonsolesAnswersFromTheProcessThatOwnsTheName) {
  const Pid self = static_cast<Pid>(::getpid());
  // The connection is reachable by its unique name and by the well-known name it requested; both
  // must lead to the same answers.
  for (const std::string& service : {unique_name_, std::string("org.kde.konsole-test")}) {
    SCOPED_TRACE(service);
    auto konsole = bus_.connect(service, self);
    ASSERT_TRUE(konsole) << konsole.error().text;
    EXPECT_EQ((*konsole)->windows(), (std::vector<int>{1}));
    EXPECT_EQ((*konsole)->session_list(1), (std::vector<int>{1, 2}));
    ASSERT_TRUE((*konsole)->set_current_session(1, 2));
    EXPECT_EQ((*konsole)->current_session(1), 2);
    // The shell's pid, not the 4343 of the program in front of it.
    EXPECT_EQ((*konsole)->process_id(2), Pid{4242});
    ASSERT_TRUE((*konsole)->set_title(2, "[mk-mark]"));
    EXPECT_EQ((*konsole)->title(2), "[mk-mark]");
    // Only /Sessions/2 is registered on the bus, so asking for tab 7 brings an error reply.
    EXPECT_FALSE((*konsole)->process_id(7)) << "a tab that is not there is an error";
  }
  // Sent once, outside the loop; inside it the text would add up to "22".
  ASSERT_TRUE((*bus_.connect(unique_name_, self))->send_text(2, "2"));
  EXPECT_EQ(konsole_.typed, "2");
}

TEST_F(KonsoleBusTest, RefusesANameOfAnotherProcessAndSaysWhenKonsoleIsOutOfReach) {
  const Pid self = static_cast<Pid>(::getpid());
  // Any pid other than the owner's will do; no such process has to exist.
  auto other = bus_.connect(unique_name_, self + 1);
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().unreachable) << "a name owned by another process is no reason to try the window instead";
  EXPECT_NE(other.error().text.find("belongs to process"), std::string::npos) << other.error().text;
  // Not a valid bus name at all, which counts as a refusal and not as Konsole being out of reach.
  auto bad = bus_.connect("not a name", self);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().unreachable);

  // Both names are well formed but have no owner on this bus, one in the unique form and one in
  // the well-known form.
  for (const std::string& gone : {std::string(":1.9999"), std::string("org.kde.konsole-none")}) {
    auto missing = bus_.connect(gone, self);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().unreachable) << missing.error().text;
  }
  // The same name and pid connected in the test above; only the address differs now, and it points
  // to a socket that does not exist. The change has to take effect on a bus_ that has already been
  // used.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus");
  auto no_bus = bus_.connect(unique_name_, self);
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().unreachable) << no_bus.error().text;
  EXPECT_EQ(konsole_.typed, "") << "nothing was asked of a name that was refused";
}

}  // namespace
}  // namespace mewlark::platform
