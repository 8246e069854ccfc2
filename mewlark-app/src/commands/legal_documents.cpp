// The legal texts the settings page shows: the acknowledgements and the notices of the software
// the application is built with.

#include <fmt/format.h>

#include "mewlark/app/commands/core_commands.h"
#include "mewlark/base/record_keys.h"

namespace mewlark {

namespace {

// Both documents start with this heading and paragraph, so a change here shows in each. It ends
// with a blank line because the rest is appended directly, and the notices begin with a Markdown
// heading.
constexpr std::string_view kOpening =
    "# Acknowledgements\n\n"
    "Mewlark is built with C++, GTK with WebKitGTK, SolidJS and the open-source ecosystem around them.\n\n";

constexpr std::string_view kAcknowledgementsRest =
    "This page ships inside the application and can be read offline. The full notice of "
    "dependencies lives in `THIRD_PARTY_NOTICES.md` and is regenerated before a commercial release.\n\n"
    "The Mewlark names, icons, pixel-cat artwork and the assets shipped with the application are "
    "our own or were made for the product; their provenance is tracked before distribution.\n";

// One line per open-source project the program and its page are built on.
constexpr std::string_view kNoticesRest =
    "## Key Open Source Projects\n\n"
    "- GTK · LGPL-2.1-or-later\n"
    "- WebKitGTK · LGPL-2.1-or-later AND BSD-2-Clause\n"
    "- libayatana-appindicator · LGPL-2.1-only OR LGPL-3.0-only\n"
    "- SolidJS · MIT\n"
    "- Vite · MIT\n"
    "- Asio · BSL-1.0\n"
    "- JSON for Modern C++ (nlohmann/json) · MIT\n"
    "- toml++ · MIT\n"
    "- SQLite · blessing\n"
    "- {fmt} · MIT\n"
    "- ICU · Unicode-3.0\n"
    "- date (Howard Hinnant) · MIT\n"
    "- libcurl · curl\n"
    "- libsodium · ISC\n"
    "- Brotli · MIT\n"
    "- Xlib and XTest · MIT\n\n"
    "The full generated notices for all dependencies are part of the release materials and are "
    "regenerated before commercial builds.\n";

}  // namespace

// Matches the kind exactly, case included. The caller gets either a complete record or an error
// string, since the record is created only after the kind has been accepted.
std::expected<Json, std::string> legal_document(std::string_view kind) {
  std::string body(kOpening);
  if (kind == "third_party_notices") {
    // The text is appended as it is and does not pass through fmt, so the braces of its `{fmt}`
    // entry reach the page literally. Running the body through fmt::format would read them as a
    // replacement field.
    body += kNoticesRest;
  } else if (kind == "acknowledgements") {
    body += kAcknowledgementsRest;
  } else {
    // An empty kind ends here too; the opening already copied into the body is simply dropped.
    return std::unexpected(fmt::format("unknown legal document: {}", kind));
  }
  namespace key = record_keys::legal_document;
  Json document = Json::object();
  document[key::kind] = kind;
  document[key::title] = "Acknowledgements";
  document[key::body] = std::move(body);
  return document;
}

}  // namespace mewlark
