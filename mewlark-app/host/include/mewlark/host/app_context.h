#pragma once
// The application context: the read-only record built once at start-up that the desktop host
// runs the web front end from: the version, the bar window's definition, the page's content
// security policy, the updater settings, the default window icon and the embedded
// (Brotli-compressed) page files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mewlark::host {

// The scheme the pages are served on, and the origin every window loads from.
inline constexpr std::string_view kScheme = "mewlark";
inline constexpr std::string_view kOrigin = "mewlark://localhost";

struct WindowConfig {
  std::string label;
  std::string page;  // relative to the origin, e.g. "index.html"
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<double> max_width, max_height;
  bool create_at_start = true;
  bool resizable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public key file as base64 text (152 characters)
  std::string windows_install_mode;
};

// One embedded page file: its path ("/index.html") and its Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const uint8_t> compressed;
  size_t plain_size = 0;
};

// Script-source expressions ("'sha256-…'") the host adds to script-src when serving a page.
struct PageScriptHashes {
  std::string_view page;
  std::vector<std::string_view> hashes;
};

struct AppContext {
  std::string version;
  std::vector<WindowConfig> windows;
  std::string production_csp;   // without the page's script hashes
  std::vector<PageScriptHashes> script_hashes;
  UpdaterSettings updater;
  std::span<const uint8_t> default_icon_rgba;  // 16 × 16 RGBA
  int default_icon_size = 16;
  std::span<const EmbeddedAsset> assets;

  // The file's plain bytes, decompressed on every call; nullopt when the path is not in the
  // table or its bytes do not decompress. A query or fragment plays no part in the lookup.
  std::optional<std::string> asset(std::string_view path) const;
  // The production policy with the page's script hashes added to script-src.
  std::string production_csp_for(std::string_view page) const;
};

AppContext build_app_context();

// The MIME type the scheme answers with for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

// The 64 × 64 RGBA tray picture (16,384 bytes).
std::span<const uint8_t> tray_icon_rgba();

// The embedded table generated at build time from ui/dist (or the built-in stand-in page).
std::span<const EmbeddedAsset> embedded_assets();
std::span<const PageScriptHashes> embedded_script_hashes();

}  // namespace mewlark::host
