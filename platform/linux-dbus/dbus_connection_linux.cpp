/*
 * Opens a private D-Bus connection, makes blocking calls over it and turns GLib's replies and
 * errors into std::expected values. A caller passes the address from session_address() to open()
 * and owns the connection until the destructor closes it. The bus queries and the introspection
 * all go through call(), so they share its no-auto-start flag and its error handling.
 * owner_process() combines name_owner() and owner_credential() to tie a bus name to one process,
 * and returns the unique name to address from then on.
 */
#include "dbus_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include "mewlark/base/env.h"

namespace mewlark::platform {

namespace {

// Takes ownership of the error: the message is copied before the free, so the caller's pointer is
// dangling afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> DBusConnection::session_address() {
  // An empty variable counts as unset, so the runtime directory is tried next.
  if (auto address = env().get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  if (auto runtime = env().get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::string socket = *runtime + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Characters with a meaning in D-Bus addresses, such as a comma, would cut the path short,
      // so they are percent-escaped.
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

std::expected<DBusConnection, std::string> DBusConnection::open(const std::string& address) {
  GError* error = nullptr;
  // The message-bus flag makes GDBus register with the bus, which is what gives the connection its
  // unique name. Unlike g_bus_get_sync, this connection is not shared with the rest of the
  // process, so the destructor may close it.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) return std::unexpected("cannot reach the session bus: " + take_error(error));
  // With exit-on-close set, GDBus would end the whole process when the bus goes away; here a lost
  // bus only makes calls fail.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return DBusConnection(connection);
}

DBusConnection::~DBusConnection() {
  // A moved-from connection holds null and has nothing to close.
  if (!connection_) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::string DBusConnection::unique_name() const {
  const gchar* name = g_dbus_connection_get_unique_name(connection_);
  return name ? name : "";
}

// A failed or timed-out call also gives nullopt, so the result does not prove that the name is
// free.
std::optional<std::string> DBusConnection::name_owner(const std::string& name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", name.c_str()), "(s)", 1000);
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  // The "&s" format lends a pointer into the reply, so the text is copied out while the reply is
  // still alive.
  g_variant_get(reply->get(), "(&s)", &owner);
  if (!owner || !*owner) return std::nullopt;
  return std::string(owner);
}

std::expected<uint32_t, std::string> DBusConnection::owner_credential(const char* method, const std::string& name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                    g_variant_new("(s)", name.c_str()), "(u)", 1000);
  if (!reply) return std::unexpected(reply.error());
  guint32 value = 0;
  g_variant_get(reply->get(), "(u)", &value);
  return value;
}

// A well-known name is resolved first, so that both credential queries ask about the same
// connection even if the name changes hands in between. A failed process query counts as
// unreachable, while a failed user query or any mismatch is a refusal.
std::expected<std::string, OwnerRefusal> DBusConnection::owner_process(const std::string& service, uint32_t pid,
                                                                      std::string_view program) {
  auto refused = [](std::string text) { return std::unexpected(OwnerRefusal{std::move(text)}); };
  auto unreachable = [](std::string text) { return std::unexpected(OwnerRefusal{std::move(text), true}); };
  std::string owner = service;
  if (!g_dbus_is_unique_name(service.c_str())) {
    auto found = name_owner(service);
    if (!found) return unreachable("nobody owns " + service + " on the session bus");
    owner = *found;
  }
  auto owner_pid = owner_credential("GetConnectionUnixProcessID", owner);
  if (!owner_pid) return unreachable("nobody owns " + service + " on the session bus (" + owner_pid.error() + ")");
  auto uid = owner_credential("GetConnectionUnixUser", owner);
  if (!uid) return refused("the bus does not say who owns " + service + ": " + uid.error());
  if (*uid != ::getuid()) return refused(service + " belongs to another user");
  if (*owner_pid != pid)
    return refused(service + " belongs to process " + std::to_string(*owner_pid) + ", not to " + std::string(program) +
                   " " + std::to_string(pid));
  return owner;
}

std::expected<std::vector<std::string>, std::string> DBusConnection::child_nodes(const char* destination,
                                                                                const char* path, int timeout_ms) {
  auto reply = call(destination, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)", timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  const gchar* xml = nullptr;
  g_variant_get(reply->get(), "(&s)", &xml);
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
  if (!info) return std::unexpected("an introspection that cannot be read: " + take_error(error));
  std::vector<std::string> out;
  // The array ends with a null pointer and is itself null when there are no children. The names
  // belong to info and are copied before it is released.
  for (GDBusNodeInfo** node = info->nodes; node && *node; ++node)
    if ((*node)->path) out.emplace_back((*node)->path);
  g_dbus_node_info_unref(info);
  return out;
}

std::expected<Variant, std::string> DBusConnection::call(const char* destination, const char* path,
                                                         const char* interface, const char* method, GVariant* params,
                                                         const char* reply_type, int timeout_ms) {
  GError* error = nullptr;
  // GDBus checks the reply against reply_type and reports a mismatch as an error, so callers may
  // unpack with the matching format string; a null type accepts any reply.
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  return Variant(reply);
}

}  // namespace mewlark::platform
