/*
 * Builds the application's fixed description (the bar window, content policy, updater settings,
 * icons and embedded page files) and answers lookups on it. build_app_context fills the context
 * once at start; asset and production_csp_for then read its tables for a requested path, and
 * mime_type_for names the type from the path alone. These three lookups drop the query and
 * fragment first, so one file keeps one key. Both icons come from one character drawing, painted
 * on first use and kept in static storage.
 */
#include "mewlark/host/app_context.h"
#include "mewlark/base/version.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace mewlark::host {

namespace {

// The origins of the page's command bridge: its own scheme and the plain-http form of it.
constexpr std::string_view kBridgeOrigins = "ipc: http://ipc.localhost";

// The 16 × 16 cat face: 'o' outline, 'g' green face, 'e' eye, 't' teal square, '.' clear.
constexpr std::array<std::string_view, 16> kIconArt = {
    ".tttttttttttttt.", "tttttttttttttttt", "ttottttttttttott", "ttogottttttogott",
    "ttoggoooooooggott", "ttogggggggggggott", "togggggggggggggot", "toggeegggggeeggot",
    "toggeegggggeeggot", "togggggggggggggot", "tooggggoogggggoot", "ttoggggggggggoott",
    "tttoogggggggoottt", "tttttooooooottttt", "tttttttttttttttt", ".tttttttttttttt.",
};

std::array<uint8_t, 4> icon_colour(char c) {
  switch (c) {
    case 'o': return {0x12, 0x20, 0x1c, 0xff};
    case 'g': return {0x5c, 0xf0, 0x6a, 0xff};
    case 'e': return {0x10, 0x11, 0x14, 0xff};
    case 't': return {0x1a, 0x8c, 0x8a, 0xff};
    default: return {0, 0, 0, 0};
  }
}

// Pixels are RGBA bytes in row order, so column 3 of row 2 starts at byte (2 * 16 + 3) * 4 = 140.
// A place past the end of a short row stays clear.
std::array<uint8_t, 16 * 16 * 4> draw_icon() {
  std::array<uint8_t, 16 * 16 * 4> pixels{};
  for (size_t y = 0; y < 16; ++y) {
    for (size_t x = 0; x < 16; ++x) {
      char c = x < kIconArt[y].size() ? kIconArt[y][x] : '.';
      auto colour = icon_colour(c);
      std::copy(colour.begin(), colour.end(), pixels.begin() + (y * 16 + x) * 4);
    }
  }
  return pixels;
}

const std::array<uint8_t, 16 * 16 * 4>& window_icon() {
  static const auto pixels = draw_icon();
  return pixels;
}

// Cuts at whichever of the two marks comes first: "index.html?a=1#top" gives "index.html". The
// result views the caller's characters and must not outlive them.
std::string_view strip_query(std::string_view path) {
  size_t cut = path.find_first_of("?#");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

// The match is exact, including case and any leading slash. The pointer leads into the table
// passed in, so it holds only while that table does.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  path = strip_query(path);
  auto it = std::find_if(assets.begin(), assets.end(),
                         [&](const EmbeddedAsset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> AppContext::asset(std::string_view path) const {
  const EmbeddedAsset* entry = find_asset(assets, path);
  if (!entry) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  size_t size = plain.size();
  // `size` goes in as the room available and comes back as the bytes written. Comparing it with
  // plain_size also rejects data that decodes cleanly but shorter than the table says; the caller
  // gets nullopt, as for an unknown path.
  if (BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &size,
                              reinterpret_cast<uint8_t*>(plain.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->plain_size) {
    return std::nullopt;
  }
  return plain;
}

std::string AppContext::production_csp_for(std::string_view page) const {
  page = strip_query(page);
  std::string policy = production_csp;
  for (const auto& entry : script_hashes) {
    // A page without an entry gets the base policy unchanged.
    if (entry.page != page) continue;
    for (auto hash : entry.hashes) {
      policy += ' ';
      policy += hash;
    }
  }
  return policy;
}

// An exception thrown here is caught by build_context_thread, which leaves the context empty, and
// run() then exits with 101.
AppContext build_app_context() {
  AppContext context;
  context.version = std::string(kProductVersion);

  WindowConfig bar;
  bar.label = "main";
  bar.page = "index.html";
  bar.title = "";
  bar.width = 280;
  bar.height = 28;
  bar.min_width = 200;
  bar.min_height = 28;
  bar.resizable = false;
  bar.transparent = true;
  bar.visible = false;
  bar.decorations = false;
  bar.always_on_top = true;
  bar.skip_taskbar = true;
  bar.shadow = false;
  context.windows.push_back(bar);

  // script-src has to stay the last directive: production_csp_for appends a page's hashes to the
  // end of this string, and after another directive they would no longer apply to scripts.
  const std::string bridge(kBridgeOrigins);
  // media-src lets the page play an imported custom sound from a data: address.
  context.production_csp = "default-src 'self'; connect-src " + bridge +
                           "; img-src 'self' data:; media-src 'self' data:; style-src 'self'; "
                           "script-src 'self'";
  auto hashes = embedded_script_hashes();
  context.script_hashes.assign(hashes.begin(), hashes.end());

  context.updater.endpoints = {"https://mewlark.zelkora.com/releases/latest.json"};
  context.updater.public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREIxMDQzOUI4MUY2MkQ5NApSV1NVTGZhQm0wTV"
      "EyOEZmdTZxaFdMLy9IMDgrbXMyd2lLV25ISERFMWIySS9JSWtxMmJLYy81aQo=";
  context.updater.windows_install_mode = "passive";

  context.default_icon_rgba = window_icon();
  context.assets = embedded_assets();
  return context;
}

std::string_view mime_type_for(std::string_view path) {
  path = strip_query(path);
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".map", "application/json"}, {".json", "application/json"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".otf", "font/otf"},        {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},        {".webp", "image/webp"},     {".txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    // Each extension includes its dot, so ".js" does not match "a.mjs" and the order of the table
    // does not matter. Case counts: "A.PNG" falls through to the general binary type.
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

std::span<const uint8_t> tray_icon_rgba() {
  // The window icon drawn four times larger.
  static const auto pixels = [] {
    std::array<uint8_t, 64 * 64 * 4> out{};
    const auto& small = window_icon();
    for (size_t y = 0; y < 64; ++y) {
      for (size_t x = 0; x < 64; ++x) {
        // Integer division repeats each source pixel in a 4 × 4 block: x = 5, y = 9 reads column 1
        // of row 2, at byte (2 * 16 + 1) * 4 = 132.
        const uint8_t* from = small.data() + ((y / 4) * 16 + x / 4) * 4;
        std::copy(from, from + 4, out.begin() + (y * 64 + x) * 4);
      }
    }
    return out;
  }();
  return pixels;
}

}  // namespace mewlark::host
