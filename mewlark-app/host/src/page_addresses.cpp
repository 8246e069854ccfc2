/*
 * Sorts addresses into the application's own and web links, and hands the latter to the desktop's
 * browser. open_in_browser checks is_browser_link itself, so callers need not.
 */
#include "mewlark/host/page_addresses.h"

#include <fmt/format.h>

#include "mewlark/app/diagnostics/programs.h"
#include "mewlark/base/text.h"

namespace mewlark::host {

bool is_own_origin(std::string_view uri) {
  constexpr std::string_view origin = "mewlark://localhost";
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_browser_link(std::string_view uri) {
  std::string lowered = ascii_lower(uri.substr(0, 8));
  std::string_view rest;
  if (lowered.starts_with("https://")) {
    rest = uri.substr(8);
  } else if (lowered.starts_with("http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  // A host is required, and nothing in the address may reach the opener as a control character.
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::expected<void, std::string> open_in_browser(std::string_view uri) {
  if (!is_browser_link(uri))
    return std::unexpected(fmt::format("refused to open {}: only http and https links open outside", uri));
  // The address is one argument of xdg-open, never a shell command line.
  if (auto started = programs::spawn_detached("xdg-open", {std::string(uri)}); !started) {
    return std::unexpected(fmt::format("failed to launch xdg-open: {}", started.error()));
  }
  return {};
}

std::string uri_path(std::string_view uri) {
  constexpr std::string_view origin = "mewlark://localhost";
  if (!is_own_origin(uri)) return {};
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return "/index.html";
  return std::string(rest);
}

}  // namespace mewlark::host
