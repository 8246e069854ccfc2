#include "mewlark/host/sprite_layer.h"

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

  std::string huge_header = png(8, 1).substr(0, 33);
  for (auto [at, value] : {std::pair{16, 8u * 65536}, std::pair{20, 65536u}}) {
    for (int i = 0; i < 4; ++i) huge_header[at + i] = static_cast<char>(value >> (24 - 8 * i));
  }
  struct Case {
    std::string address, error;
  };
  for (const auto& [address, error] : std::vector<Case>{
           {"mewlark://localhost/assets/missing.png", "sprite sheet /assets/missing.png not found"},
           {"mewlark://localhost/assets/wide.png", "is 448x64, not 8 square frames"},
           {"https://example.com/cat.png", "sprite sheet address not drawable"},
           {"data:image/png;base64,AAAA", "is not a PNG"},
           {data_address(png(512 * 8, 512)), "has 512 px frames, more than 256 px"},
           // A few bytes whose header claims 524288 x 65536 pixels: refused before decoding.
           {data_address(huge_header), "has 65536 px frames"},
           {"data:image/png;base64," + std::string(size_t{9} << 20, 'A'), "is too large to draw"}}) {
    auto loaded = load_sprite_sheet(address, assets);
    ASSERT_FALSE(loaded) << address;
    EXPECT_NE(loaded.error().find(error), std::string::npos) << loaded.error();
  }
}

// A sheet whose 8 frames of `edge` px are filled with one opaque colour.
cairo_surface_t* filled_sheet(int edge) {
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, edge * kSpriteFrames, edge);
  cairo_t* cr = cairo_create(sheet);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return sheet;
}

// The page rounds boxes to 1/100 px, so a sprite squeezed by a transition can arrive as an empty
// or near-empty box. Scaling to it would put the window's context in error, and everything drawn
// after it in that frame would be lost.
TEST(SpriteDrawing, ABoxWithNothingToShowLeavesTheRestOfTheFrameDrawn) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(target);
  cairo_surface_t* sheet = filled_sheet(4);
  for (const SpriteBox& empty : {SpriteBox{5, 5, 0, 10}, SpriteBox{5, 5, 10, 0}, SpriteBox{5, 5, 1e-9, 10}}) {
    draw_sprite(cr, {"a", empty, {0, 0, 40, 40}, 1, true}, sheet, 3);
    draw_sprite(cr, {"a", {0, 0, 10, 10}, empty, 1, true}, sheet, 3);
  }
  draw_sprite(cr, {"a", {20, 20, 10, 10}, {0, 0, 40, 40}, 1, true}, sheet, 3);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(target);
  const auto pixel = [&](int x, int y) {
    return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(target) +
                                             y * cairo_image_surface_get_stride(target))[x];
  };
  EXPECT_EQ(pixel(25, 25), 0xffff0000u);
  EXPECT_EQ(pixel(6, 6), 0u);
  cairo_destroy(cr);
  cairo_surface_destroy(sheet);
  cairo_surface_destroy(target);
}

SpritesReport naming(std::vector<std::string> sheets, std::map<std::string, std::string, std::less<>> addresses = {}) {
  SpritesReport report;
  for (auto& sheet : sheets) report.sprites.push_back({std::move(sheet), {0, 0, 8, 8}, {0, 0, 8, 8}, 1, true});
  report.sheets = std::move(addresses);
  return report;
}

TEST(SpriteSheets, DropsASheetNoReportNamedForAMinuteAndTakesItAgainWhenOffered) {
  SpriteSheets sheets;
  const auto t0 = SpriteSheets::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  const std::string a = data_address(png(8 * 8, 8));
  sheets.take(naming({"a"}, {{"a", a}}), {}, t0);
  ASSERT_NE(sheets.find("a"), nullptr);
  sheets.take(naming({"a"}), {}, t0 + seconds(50));
  sheets.take(naming({}), {}, t0 + seconds(100));
  EXPECT_NE(sheets.find("a"), nullptr) << "named 50 s ago";
  sheets.take(naming({}), {}, t0 + seconds(111));
  EXPECT_EQ(sheets.find("a"), nullptr);
  EXPECT_EQ(sheets.held_bytes(), 0u);
  sheets.take(naming({"a"}, {{"a", a}}), {}, t0 + seconds(112));
  EXPECT_NE(sheets.find("a"), nullptr);
}

TEST(SpriteSheets, HoldsNoMoreDecodedBytesThanItsBound) {
  SpriteSheets sheets;
  const std::string largest = data_address(png(kMaxSpriteFrameEdge * kSpriteFrames, kMaxSpriteFrameEdge));
  const size_t each = size_t{kMaxSpriteFrameEdge} * kSpriteFrames * kMaxSpriteFrameEdge * 4;
  const size_t fit = SpriteSheets::kMaxBytes / each;
  std::map<std::string, std::string, std::less<>> offered;
  for (size_t i = 0; i <= fit; ++i) offered.emplace("s" + std::to_string(i), largest);
  sheets.take(naming({}, offered), {}, SpriteSheets::Clock::now());
  size_t held = 0;
  for (const auto& [id, address] : offered) held += sheets.find(id) ? 1 : 0;
  EXPECT_EQ(held, fit);
  EXPECT_LE(sheets.held_bytes(), SpriteSheets::kMaxBytes);
}

}  // namespace
}  // namespace mewlark::host
