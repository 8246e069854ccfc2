#pragma once
// Which addresses the host's web views may show and which they hand to the user's browser: the
// views stay on the application's own origin, and only plain web links leave it.

#include <expected>
#include <string>
#include <string_view>

namespace mewlark::host {

// True for addresses of our own origin (the only place windows may navigate to).
bool is_own_origin(std::string_view uri);
// True for an http or https address with a host: the only links the views hand to the browser.
bool is_browser_link(std::string_view uri);
// Opens an http(s) address in the user's browser with xdg-open (one argument, no shell; not
// waited for). Error: any other address, or xdg-open could not be started.
std::expected<void, std::string> open_in_browser(std::string_view uri);
// The path of a mewlark:// address ("/index.html" for "mewlark://localhost/index.html?x=1").
std::string uri_path(std::string_view uri);

}  // namespace mewlark::host
