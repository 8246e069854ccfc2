#include "dbus_connection.h"

#include <sys/stat.h>

#include "mewlark/base/env.h"

namespace mewlark::platform {

namespace {

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> DBusConnection::session_address() {
  if (auto address = env().get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  if (auto runtime = env().get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::string socket = *runtime + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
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
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) return std::unexpected("cannot reach the session bus: " + take_error(error));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return DBusConnection(connection);
}

DBusConnection::~DBusConnection() {
  if (!connection_) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::string DBusConnection::unique_name() const {
  const gchar* name = g_dbus_connection_get_unique_name(connection_);
  return name ? name : "";
}

std::optional<std::string> DBusConnection::name_owner(const std::string& name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", name.c_str()), "(s)", 1000);
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply->get(), "(&s)", &owner);
  if (!owner || !*owner) return std::nullopt;
  return std::string(owner);
}

std::expected<Variant, std::string> DBusConnection::call(const char* destination, const char* path,
                                                         const char* interface, const char* method, GVariant* params,
                                                         const char* reply_type, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  return Variant(reply);
}

}  // namespace mewlark::platform
