/*
 * Gives a helper a process-wide X connection, locked while the object using it lives.
 */
#include <optional>

#include "x11_display.h"

namespace mewlark::platform::x11 {

namespace {

struct Held {
  std::mutex mutex;
  bool tried = false;
  std::optional<x11wire::Connection> connection;
};

Held& held() {
  static auto* h = new Held;  // used until the process ends, also by exit-time code
  return *h;
}

}  // namespace

HelperConnection::HelperConnection() {
  if (!queries_over_wire()) return;
  Held& h = held();
  lock_ = std::unique_lock(h.mutex);
  if (!h.tried) {
    // Set before the attempt, so a failure counts as well and later objects go without a
    // connection.
    h.tried = true;
    if (auto opened = x11wire::Connection::open()) h.connection.emplace(std::move(*opened));
  }
  if (h.connection) connection_ = &*h.connection;
}

}  // namespace mewlark::platform::x11
