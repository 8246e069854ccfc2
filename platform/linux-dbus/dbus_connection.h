#pragma once
// A private connection to the session bus for one action, over GDBus. Private to the desktop
// backends.

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mewlark::platform {

// A reference to a GVariant, released with it.
class Variant {
 public:
  explicit Variant(GVariant* value) : value_(value) {}
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant(const Variant&) = delete;
  ~Variant() {
    if (value_) g_variant_unref(value_);
  }
  GVariant* get() const { return value_; }

 private:
  GVariant* value_;
};

// Why a name's owner is not the process expected.
struct OwnerRefusal {
  std::string text;
  bool unreachable = false;  // no bus, or nobody owns the name
};

class DBusConnection {
 public:
  // The session bus's address from the environment: DBUS_SESSION_BUS_ADDRESS, else the bus
  // socket in XDG_RUNTIME_DIR when there is one. Never starts a bus.
  static std::optional<std::string> session_address();
  static std::expected<DBusConnection, std::string> open(const std::string& address);

  DBusConnection(DBusConnection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  DBusConnection(const DBusConnection&) = delete;
  ~DBusConnection();

  GDBusConnection* get() const { return connection_; }
  std::string unique_name() const;
  // The unique name owning a well-known name, none when nobody owns it.
  std::optional<std::string> name_owner(const std::string& name);
  // What the bus knows of a name's owner: "GetConnectionUnixProcessID" or "GetConnectionUnixUser".
  std::expected<uint32_t, std::string> owner_credential(const char* method, const std::string& name);
  // The unique name owning `service` (a unique or a well-known name), checked by the bus's own
  // word to be the process `pid` of our own user; `program` names that process in the texts.
  std::expected<std::string, OwnerRefusal> owner_process(const std::string& service, uint32_t pid,
                                                         std::string_view program);
  // The names of an object's child nodes, from its introspection.
  std::expected<std::vector<std::string>, std::string> child_nodes(const char* destination, const char* path,
                                                                   int timeout_ms = 3000);
  // A method call and its reply of the given type; `params` is consumed when floating.
  std::expected<Variant, std::string> call(const char* destination, const char* path, const char* interface,
                                           const char* method, GVariant* params, const char* reply_type,
                                           int timeout_ms = 3000);

 private:
  explicit DBusConnection(GDBusConnection* connection) : connection_(connection) {}
  GDBusConnection* connection_;
};

}  // namespace mewlark::platform
