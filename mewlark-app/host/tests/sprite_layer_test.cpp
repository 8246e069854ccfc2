#include "mewlark/host/sprite_layer.h"

#include <glib.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mewlark::host {
namespace {

// A PNG of `width` x `height` pixels, as the bytes of a file.
std::string png(int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

std::string data_address(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  return out;
}

TEST(SpritesReport, ReadsThePagesListAndRefusesAnythingElse) {
  auto report = parse_sprites_report(Json::parse(R"({
    "sprites": [{"sheet": "cat-edit", "rect": [10.5, 4, 23, 23], "clip": [10.5, 4, 23, 12], "alpha": 0.5, "moving": true}],
    "sheets": {"cat-edit": "mewlark://localhost/assets/cat-edit-sheet-1.png"}})"));
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->sprites.size(), 1u);
  EXPECT_EQ(report->sprites[0].sheet, "cat-edit");
  EXPECT_EQ(report->sprites[0].clip, (SpriteBox{10.5, 4, 23, 12}));
  EXPECT_DOUBLE_EQ(report->sprites[0].alpha, 0.5);
  EXPECT_TRUE(report->sprites[0].moving);
  EXPECT_EQ(report->sheets.at("cat-edit"), "mewlark://localhost/assets/cat-edit-sheet-1.png");

  for (const char* bad : {R"({})", R"({"sprites": {}})",
                          R"({"sprites": [{"sheet": "", "rect": [0,0,1,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,0,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,0,-1,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,0,1,1], "clip": [0,0,1,1], "alpha": 1, "moving": 1}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,"0",1,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})"}) {
    EXPECT_FALSE(parse_sprites_report(Json::parse(bad))) << bad;
  }
}

TEST(SpriteSheet, LoadsEightSquareFramesFromADataAddressOrAnAssetOfOurOrigin) {
  const AssetLookup assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/assets/cat-std-sheet-1.png") return png(64 * 8, 64);
    if (path == "/assets/wide.png") return png(64 * 7, 64);
    return std::nullopt;
  };
  auto from_data = load_sprite_sheet(data_address(png(24 * 8, 24)), assets);
  ASSERT_TRUE(from_data) << from_data.error();
  EXPECT_EQ(cairo_image_surface_get_width(*from_data), 192);
  cairo_surface_destroy(*from_data);
  auto from_asset = load_sprite_sheet("mewlark://localhost/assets/cat-std-sheet-1.png", assets);
  ASSERT_TRUE(from_asset) << from_asset.error();
  cairo_surface_destroy(*from_asset);

  struct Case {
    std::string address, error;
  };
  for (const auto& [address, error] : std::vector<Case>{
           {"mewlark://localhost/assets/missing.png", "sprite sheet /assets/missing.png not found"},
           {"mewlark://localhost/assets/wide.png", "is 448x64, not 8 square frames"},
           {"https://example.com/cat.png", "sprite sheet address not drawable"},
           {"data:image/png;base64,AAAA", "is not a PNG"}}) {
    auto loaded = load_sprite_sheet(address, assets);
    ASSERT_FALSE(loaded) << address;
    EXPECT_NE(loaded.error().find(error), std::string::npos) << loaded.error();
  }
}

}  // namespace
}  // namespace mewlark::host
