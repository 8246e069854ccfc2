#include "mewlark/app/sessions/terminal_identity.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/hook_payload.h"

namespace mewlark {

namespace {

std::string alternate_name(std::string_view key) { return "tindrel_" + std::string(key); }

const Json* context_member(const Json& event, std::string_view key) {
  return member_or_alternate(event, "mewlark_" + std::string(key), alternate_name(key));
}

std::optional<int64_t> context_i64(const Json& event, std::string_view key) {
  const Json* m = context_member(event, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned() && m->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(m->get<uint64_t>());
  return std::nullopt;
}

std::optional<uint32_t> context_pid(const Json& event, std::string_view key) {
  auto value = context_i64(event, key);
  if (!value || *value < 0 || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<std::string> context_text(const Json& event, std::string_view key) {
  const Json* m = context_member(event, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

template <class T>
void keep_if_present(std::optional<T>& field, std::optional<T> value) {
  if (value) field = std::move(value);
}

}  // namespace

void stamp_terminal_identity(Session& record, const Json& event) {
  keep_if_present(record.wt_pid, context_pid(event, "wt_pid"));
  keep_if_present(record.wt_hwnd, context_i64(event, "wt_hwnd"));
  keep_if_present(record.console_hwnd, context_i64(event, "console_hwnd"));
  keep_if_present(record.wezterm_pane, context_text(event, "wezterm_pane"));
  keep_if_present(record.wezterm_socket, context_text(event, "wezterm_socket"));
}

}  // namespace mewlark
