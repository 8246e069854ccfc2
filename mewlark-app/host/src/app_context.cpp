#include "mewlark/host/app_context.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace mewlark::host {

namespace {

// The origins of the page's command bridge: its own scheme and the plain-http form of it.
constexpr std::string_view kBridgeOrigins = "ipc: http://ipc.localhost";

// The host's built-in commands the page may call from "main" and "settings".
constexpr std::array<std::string_view, 92> kCapabilityCommands = {
    // application
    "plugin:app|version", "plugin:app|name", "plugin:app|tauri_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|supports_multiple_windows",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    // events
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // images
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|create_default", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // paths
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize",
    "plugin:path|join", "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title",
    "plugin:tray|set_visible", "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_menu_on_left_click",
    // web views
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position",
    "plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools",
    // windows
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|outer_position",
    "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|scale_factor",
    "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|available_monitors", "plugin:window|monitor_from_point",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|title",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|is_always_on_top",
    "plugin:window|activity_name", "plugin:window|scene_identifier",
    "plugin:window|internal_toggle_maximize",
};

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

std::string_view strip_query(std::string_view path) {
  size_t cut = path.find_first_of("?#");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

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
  if (BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &size,
                              reinterpret_cast<uint8_t*>(plain.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->plain_size) {
    return std::nullopt;
  }
  return plain;
}

bool AppContext::has_asset(std::string_view path) const { return find_asset(assets, path) != nullptr; }

std::string AppContext::production_csp_for(std::string_view page) const {
  page = strip_query(page);
  std::string policy = production_csp;
  for (const auto& entry : script_hashes) {
    if (entry.page != page) continue;
    for (auto hash : entry.hashes) {
      policy += ' ';
      policy += hash;
    }
  }
  return policy;
}

bool AppContext::capability_allows(std::string_view command, std::string_view window_label) const {
  bool window_named = std::find(capability.windows.begin(), capability.windows.end(), window_label) !=
                      capability.windows.end();
  return window_named && std::find(capability.commands.begin(), capability.commands.end(),
                                   command) != capability.commands.end();
}

const WindowConfig* AppContext::window_config(std::string_view label) const {
  for (const auto& window : windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

AppContext build_app_context() {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);
  context.package_name = "mewlark-app";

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

  const std::string bridge(kBridgeOrigins);
  // media-src lets the page play an imported custom sound from a data: address.
  context.production_csp = "default-src 'self'; connect-src " + bridge +
                           "; img-src 'self' data:; media-src 'self' data:; style-src 'self'; "
                           "script-src 'self'";
  context.development_csp =
      "default-src 'self'; connect-src " + bridge +
      " http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*; img-src 'self' "
      "data:; media-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' "
      "'unsafe-inline'";
  auto hashes = embedded_script_hashes();
  context.script_hashes.assign(hashes.begin(), hashes.end());

  context.capability.windows = {"main", "settings"};
  context.capability.commands.assign(kCapabilityCommands.begin(), kCapabilityCommands.end());

  context.helper_programs = {"binaries/mewlark-hook", "binaries/mewlark-cli"};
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
        const uint8_t* from = small.data() + ((y / 4) * 16 + x / 4) * 4;
        std::copy(from, from + 4, out.begin() + (y * 64 + x) * 4);
      }
    }
    return out;
  }();
  return pixels;
}

}  // namespace mewlark::host
