/*
 * Pins down the host's built-in context (bar window, updater, content policy, embedded assets) and
 * the string functions around it: MIME types, own-origin and browser-link checks, and the script
 * that hands an event to the page. The fixture builds a new context for each of its tests, and a
 * test that needs other hashes or assets changes a copy. The other tests pass literal strings to
 * free functions.
 */
#include "mewlark/host/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mewlark/host/webview_host.h"
#include "mewlark/base/version.h"

namespace mewlark::host {
namespace {

class AppContextTest : public ::testing::Test {
 protected:
  AppContext context = build_app_context();

  // The result points into context.windows, so it holds only while that container is left alone.
  // An unknown label gives nullptr.
  const WindowConfig* window_config(std::string_view label) const {
    auto found = std::ranges::find(context.windows, label, &WindowConfig::label);
    return found == context.windows.end() ? nullptr : &*found;
  }
};

TEST_F(AppContextTest, IdentityAndTheBarWindowDefinition) {
  EXPECT_EQ(context.version, kProductVersion);
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* bar = window_config("main");
  // ASSERT, because the checks below read through the pointer.
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->page, "index.html");
  EXPECT_EQ(bar->title, "");
  EXPECT_EQ(bar->width, 280);
  EXPECT_EQ(bar->height, 28);
  EXPECT_EQ(bar->min_width, 200);
  EXPECT_EQ(bar->min_height, 28);
  EXPECT_FALSE(bar->visible);
  EXPECT_FALSE(bar->decorations);
  EXPECT_FALSE(bar->resizable);
  EXPECT_TRUE(bar->transparent);
  EXPECT_TRUE(bar->always_on_top);
  EXPECT_TRUE(bar->skip_taskbar);
  EXPECT_FALSE(bar->shadow);
  EXPECT_EQ(window_config("settings"), nullptr);  // created on demand, not defined here
  EXPECT_EQ(context.default_icon_rgba.size(), 16u * 16u * 4u);
  EXPECT_EQ(tray_icon_rgba().size(), 16384u);
}

TEST_F(AppContextTest, UpdaterSettings) {
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(context.updater.public_key.size(), 152u);
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
}

TEST_F(AppContextTest, PoliciesAllowOnlyOwnScriptsStylesAndDataImages) {
  EXPECT_EQ(context.production_csp,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
            "media-src 'self' data:; style-src 'self'; script-src 'self'");
  // Already implied by the exact match above; it still guards the rule when someone edits the
  // policy and the expected text together.
  EXPECT_EQ(context.production_csp.find("unsafe"), std::string::npos);
  // Hashes are added to the page they belong to, and only to it.
  AppContext with_hash = context;
  // The hash is keyed by the bare path while the request carries "?window=settings", so the query
  // has to be dropped before matching. script-src is the last directive, which is why the added
  // hash ends the policy.
  with_hash.script_hashes = {PageScriptHashes{"/index.html", {"'sha256-abc='"}}};
  EXPECT_TRUE(with_hash.production_csp_for("/index.html?window=settings").ends_with("script-src 'self' 'sha256-abc='"));
  EXPECT_EQ(with_hash.production_csp_for("/other.html"), context.production_csp);
}

TEST_F(AppContextTest, AssetLookupDecompressesEveryEntryAndMissesUnknownPaths) {
  ASSERT_TRUE(std::ranges::any_of(context.assets, [](const EmbeddedAsset& entry) { return entry.path == "/index.html"; }));
  auto page = context.asset("/index.html?window=settings");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<"), std::string::npos);
  for (const auto& entry : context.assets) {
    auto plain = context.asset(entry.path);
    ASSERT_TRUE(plain.has_value()) << entry.path;
    // Ties the size recorded for an entry to what it really unpacks to.
    EXPECT_EQ(plain->size(), entry.plain_size) << entry.path;
  }
  EXPECT_EQ(context.asset("/missing.js"), std::nullopt);
  EXPECT_EQ(context.asset("index.html"), std::nullopt);  // paths start at the root
  // A damaged entry gives nothing rather than garbage.
  static const uint8_t broken[] = {1, 2, 3};
  EmbeddedAsset bad[] = {{"/x.js", broken, 10}};
  AppContext damaged = context;
  damaged.assets = bad;
  EXPECT_EQ(damaged.asset("/x.js"), std::nullopt);
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  // The query is cut off before the extension is read.
  EXPECT_EQ(mime_type_for("/assets/index-1.js?x"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-1.css"), "text/css");
  // The last extension decides: ".js.map" counts as ".map", not as script.
  EXPECT_EQ(mime_type_for("/assets/index-1.js.map"), "application/json");
  EXPECT_EQ(mime_type_for("/assets/cat.png"), "image/png");
  EXPECT_EQ(mime_type_for("/assets/cjk-tc-regular-1.otf"), "font/otf");
  EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
}

TEST(OwnOrigin, NavigationStaysOnTheApplicationScheme) {
  for (const char* ok : {"mewlark://localhost", "mewlark://localhost/", "mewlark://localhost/index.html?window=settings"}) {
    EXPECT_TRUE(is_own_origin(ok)) << ok;
  }
  // A plain prefix test would accept "localhost.evil.com", so the host must end where "localhost"
  // does. The scheme is matched case-sensitively.
  for (const char* bad : {"https://example.com/", "mewlark://localhost.evil.com/", "mewlark://other/index.html",
                          "file:///etc/passwd", "about:blank", "MEWLARK://localhost/"}) {
    EXPECT_FALSE(is_own_origin(bad)) << bad;
  }
  EXPECT_EQ(uri_path("mewlark://localhost/index.html?window=settings"), "/index.html");
  // The bare root stands for the start page, and a foreign address gives an empty path.
  EXPECT_EQ(uri_path("mewlark://localhost/"), "/index.html");
  EXPECT_EQ(uri_path("mewlark://localhost/assets/a.js#x"), "/assets/a.js");
  EXPECT_EQ(uri_path("https://example.com/index.html"), "");
}

TEST(BrowserLinks, OnlyHttpAndHttpsAddressesWithAHostLeaveForTheBrowser) {
  // Unlike the own-origin check, the scheme may be in capitals here.
  for (const char* ok : {"https://mewlark.zelkora.com/releases/5.2.0", "http://example.com", "HTTPS://Example.com/a?b#c"}) {
    EXPECT_TRUE(is_browser_link(ok)) << ok;
  }
  // Besides other schemes, this covers a missing "//", an empty host, a leading space and control
  // characters after a valid start.
  for (const char* bad : {"javascript:alert(1)", "JavaScript://example.com/%0Aalert(1)", "file:///etc/passwd",
                          "mewlark://localhost/index.html", "data:text/html,<b>x</b>", "vscode://x/focus", "about:blank",
                          "https://", "https:///path", "http:example.com", "ftp://example.com/", "",
                          "https://example.com/\nnext", "https://example.com/\x01", " https://example.com/"}) {
    EXPECT_FALSE(is_browser_link(bad)) << bad;
  }
  // Refused before anything is started.
  auto refused = open_in_browser("javascript:alert(1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused to open javascript:alert(1): only http and https links open outside");
}

TEST(EventDispatchScript, QuotesTheNameAndPassesThePayloadAsJson) {
  // The payload travels as a quoted string, so its own quotes are escaped. The leading && makes
  // the script do nothing while the page has no bridge.
  EXPECT_EQ(event_dispatch_script("mewlark:native-hover", R"({"inside":true})"),
            "window.__MEWLARK_BRIDGE__ && window.__MEWLARK_BRIDGE__.__dispatch(\"mewlark:native-hover\", "
            "{\"inside\":true});");
  // An empty payload becomes a bare null, not an empty string.
  EXPECT_NE(event_dispatch_script("a\"b</script>", "").find("(\"a\\\"b</script>\", null)"), std::string::npos);
}

}  // namespace
}  // namespace mewlark::host
