#include "mewlark/host/sprite_layer.h"

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sprite_sheet_support.h"

namespace mewlark::host {

// The bytes of the decoded sheets held now, and the sheets decoded since the start.
struct SpriteSheetsProbe {
  static size_t held_bytes(const SpriteSheets& sheets) { return sheets.held_bytes_; }
  static uint64_t decoded(const SpriteSheets& sheets) { return sheets.decoded_; }
};

namespace {

using sheet_testing::data_address;
using sheet_testing::png;

TEST(SpritesReport, ReadsThePagesListAndRefusesAnythingElse) {
  auto report = parse_sprites_report(Json::parse(R"({"frame": 16777215,
    "sprites": [{"sheet": "cat-edit", "rect": [10.5, 4, 23, 23], "clip": [10.5, 4, 23, 12], "alpha": 0.5, "moving": true}],
    "sheets": {"cat-edit": "mewlark://localhost/assets/cat-edit-sheet-1.png"}})"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->frame, 0xFFFFFFu);
  ASSERT_EQ(report->sprites.size(), 1u);
  EXPECT_EQ(report->sprites[0].sheet, "cat-edit");
  EXPECT_EQ(report->sprites[0].clip, (SpriteBox{10.5, 4, 23, 12}));
  EXPECT_DOUBLE_EQ(report->sprites[0].alpha, 0.5);
  EXPECT_TRUE(report->sprites[0].moving);
  EXPECT_EQ(report->sheets.at("cat-edit"), "mewlark://localhost/assets/cat-edit-sheet-1.png");

  // A list without the page frame it belongs to could only be drawn over the wrong frame.
  for (const char* bad : {R"({"sprites": []})", R"({"frame": 0, "sprites": []})", R"({"frame": 16777216, "sprites": []})",
                          R"({"frame": 1.5, "sprites": []})"}) {
    EXPECT_FALSE(parse_sprites_report(Json::parse(bad))) << bad;
  }
  for (const char* bad : {R"({})", R"({"sprites": {}})",
                          R"({"sprites": [{"sheet": "", "rect": [0,0,1,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,0,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,0,-1,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,0,1,1], "clip": [0,0,1,1], "alpha": 1, "moving": 1}]})",
                          R"({"sprites": [{"sheet": "a", "rect": [0,"0",1,1], "clip": [0,0,1,1], "alpha": 1, "moving": true}]})"}) {
    Json with_frame = Json::parse(bad);
    with_frame["frame"] = 3;
    EXPECT_FALSE(parse_sprites_report(with_frame)) << bad;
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

// Where the engine paints a box: each edge at the nearest device pixel. The collapsed bar's cat,
// centred in its 30 px row, starts at y = 3.5 and shows from device row 4 (7 at scale 2).
TEST(SpriteBoxes, SnapEachEdgeToTheNearestDevicePixelAsTheEngineDoes) {
  struct Case {
    SpriteBox box;
    int scale;
    DeviceBox expected;
  };
  for (const auto& [box, scale, expected] : std::vector<Case>{
           {{12, 3.5, 23, 23}, 1, {12, 4, 35, 27}},
           {{12, 3.5, 23, 23}, 2, {24, 7, 70, 53}},
           {{10.25, 4.75, 28, 28}, 1, {10, 5, 38, 33}},
           {{10.25, 4.75, 28, 28}, 2, {21, 10, 77, 66}},
           {{0, 0, 0.4, 0.4}, 1, {0, 0, 0, 0}}}) {
    const DeviceBox got = snap_to_device(box, scale);
    EXPECT_EQ(std::tie(got.x0, got.y0, got.x1, got.y1), std::tie(expected.x0, expected.y0, expected.x1, expected.y1))
        << box[0] << "," << box[1] << " at " << scale;
  }
}

// A sheet whose every source pixel holds its own coordinates: each target pixel shows the source
// pixel under its centre, frame by frame.
TEST(SpriteBoxes, ASheetIsScaledToTheShownSizeByThePixelUnderEachCentre) {
  constexpr int edge = 64;
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, edge * kSpriteFrames, edge);
  auto* data = cairo_image_surface_get_data(sheet);
  const int stride = cairo_image_surface_get_stride(sheet);
  for (int y = 0; y < edge; ++y)
    for (int x = 0; x < edge * kSpriteFrames; ++x)
      reinterpret_cast<uint32_t*>(data + y * stride)[x] = 0xFF000000u | (x << 8) | y;
  cairo_surface_mark_dirty(sheet);
  for (const int size : {23, 28, 46, 56, 64, 80}) {
    SCOPED_TRACE(size);
    cairo_surface_t* scaled = scale_sheet(sheet, size, size);
    ASSERT_EQ(cairo_image_surface_get_width(scaled), size * kSpriteFrames);
    const auto* out = cairo_image_surface_get_data(scaled);
    const int out_stride = cairo_image_surface_get_stride(scaled);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size * kSpriteFrames; ++x) {
        const int frame = x / size, within = x % size;
        const uint32_t expected = 0xFF000000u | ((frame * edge + (2 * within + 1) * edge / (2 * size)) << 8) |
                                  ((2 * y + 1) * edge / (2 * size));
        ASSERT_EQ(reinterpret_cast<const uint32_t*>(out + y * out_stride)[x], expected) << x << "," << y;
      }
    }
    cairo_surface_destroy(scaled);
  }
  cairo_surface_destroy(sheet);
}

TEST(SpriteBoxes, OnlyAnOpaqueNonBlackMarkerNamesAPageFrame) {
  EXPECT_EQ(marker_frame(0xFF123456u), 0x123456u);
  EXPECT_EQ(marker_frame(0xFFFFFFFFu), 0xFFFFFFu);
  EXPECT_EQ(marker_frame(0xFF000000u), std::nullopt);  // black: no marker
  EXPECT_EQ(marker_frame(0x00000000u), std::nullopt);  // transparent: a page without one
  EXPECT_EQ(marker_frame(0x80402010u), std::nullopt);  // see-through: blended with something
  EXPECT_EQ(wall_clock_frame(0), 0);
  EXPECT_EQ(wall_clock_frame(kSpriteFrameMs * 3 + 159), 3);
  EXPECT_EQ(wall_clock_frame(kSpriteFrameMs * 8), 0);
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

// The page measures boxes to 1/64 px, so a sprite squeezed by a transition can arrive as an empty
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
  ASSERT_NE(sheets.surface_of("a"), nullptr);
  sheets.take(naming({"a"}), {}, t0 + seconds(50));
  sheets.take(naming({}), {}, t0 + seconds(100));
  EXPECT_NE(sheets.surface_of("a"), nullptr) << "named 50 s ago";
  sheets.take(naming({}), {}, t0 + seconds(111));
  EXPECT_EQ(sheets.surface_of("a"), nullptr);
  EXPECT_EQ(SpriteSheetsProbe::held_bytes(sheets), 0u);
  sheets.take(naming({"a"}, {{"a", a}}), {}, t0 + seconds(112));
  EXPECT_NE(sheets.surface_of("a"), nullptr);
}

TEST(SpriteSheets, HoldsNoMoreDecodedBytesThanItsBound) {
  SpriteSheets sheets;
  const std::string largest = data_address(png(kMaxSpriteFrameEdge * kSpriteFrames, kMaxSpriteFrameEdge));
  const size_t each = size_t{kMaxSpriteFrameEdge} * kSpriteFrames * kMaxSpriteFrameEdge * 4;
  const size_t fit = SpriteSheets::kMaxBytes / each;
  std::map<std::string, std::string, std::less<>> offered;
  for (size_t i = 0; i <= fit; ++i) offered.emplace("s" + std::to_string(i), largest);
  // One sheet a report: the bound per report does not come into it.
  for (const auto& [id, address] : offered) sheets.take(naming({}, {{id, address}}), {}, SpriteSheets::Clock::now());
  size_t held = 0;
  for (const auto& [id, address] : offered) held += sheets.surface_of(id) ? 1 : 0;
  EXPECT_EQ(held, fit);
  EXPECT_LE(SpriteSheetsProbe::held_bytes(sheets), SpriteSheets::kMaxBytes);
}

// Tiny sheets hold few bytes each, but each is a surface of its own: their number is bounded too.
TEST(SpriteSheets, HoldsNoMoreSheetsThanItsBound) {
  SpriteSheets sheets;
  const std::string tiny = data_address(png(8, 1));
  const auto now = SpriteSheets::Clock::now();
  for (size_t i = 0; i < SpriteSheets::kMaxSheets + 10; ++i) {
    const std::string id = "t" + std::to_string(i);
    sheets.take(naming({id}, {{id, tiny}}), {}, now);
  }
  EXPECT_EQ(SpriteSheetsProbe::decoded(sheets), SpriteSheets::kMaxSheets);
  EXPECT_NE(sheets.surface_of("t0"), nullptr);
  EXPECT_EQ(sheets.surface_of("t" + std::to_string(SpriteSheets::kMaxSheets)), nullptr);
}

// A report naming many new sheets at the largest size decodes no more than its share, and a
// refused sheet offered again with the same address is not decoded again.
TEST(SpriteSheets, DecodesABoundedShareOfEachReportAndRemembersRefusals) {
  SpriteSheets sheets;
  const std::string largest = data_address(png(kMaxSpriteFrameEdge * kSpriteFrames, kMaxSpriteFrameEdge));
  const size_t each = size_t{kMaxSpriteFrameEdge} * kSpriteFrames * kMaxSpriteFrameEdge * 4;
  std::map<std::string, std::string, std::less<>> offered;
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    offered.emplace("s" + std::to_string(i), largest);
    names.push_back("s" + std::to_string(i));
  }
  const auto t0 = SpriteSheets::Clock::now();
  sheets.take(naming(names, offered), {}, t0);
  EXPECT_EQ(SpriteSheetsProbe::decoded(sheets), SpriteSheets::kMaxBytesPerReport / each);
  for (int again = 1; again <= 3; ++again) sheets.take(naming(names, offered), {}, t0 + std::chrono::seconds(again));
  EXPECT_EQ(SpriteSheetsProbe::decoded(sheets), SpriteSheets::kMaxBytesPerReport / each) << "refused sheets decoded again";

  // A broken sheet is read once; the same id with another address is looked at again.
  sheets.take(naming({"broken"}, {{"broken", "data:image/png;base64,AAAA"}}), {}, t0);
  const uint64_t before = SpriteSheetsProbe::decoded(sheets);
  sheets.take(naming({"broken"}, {{"broken", "data:image/png;base64,AAAA"}}), {}, t0);
  EXPECT_EQ(sheets.surface_of("broken"), nullptr);
  sheets.take(naming({"broken"}, {{"broken", data_address(png(8 * 8, 8))}}), {}, t0);
  EXPECT_NE(sheets.surface_of("broken"), nullptr);
  EXPECT_EQ(SpriteSheetsProbe::decoded(sheets), before + 1);
}

TEST(SpriteBounds, AReportTooManyOrTooLargeForOneFrameIsLeftToThePage) {
  const auto report = [](size_t count, SpriteBox rect, SpriteBox clip) {
    SpritesReport out;
    out.frame = 1;
    for (size_t i = 0; i < count; ++i) out.sprites.push_back({"a", rect, clip, 1, true});
    return out;
  };
  const SpriteBox cat{10, 4, 23, 23};
  struct Case {
    const char* what;
    SpritesReport report;
    int scale;
    bool drawn;
  };
  for (const auto& [what, r, scale, drawn] : std::vector<Case>{
           {"a few cats", report(6, cat, cat), 2, true},
           {"as many sprites as allowed", report(kMaxSpritesPerReport, cat, cat), 1, true},
           {"one sprite too many", report(kMaxSpritesPerReport + 1, cat, cat), 1, false},
           {"one frame of the largest area", report(1, {0, 0, 1024, 1024}, {0, 0, 1024, 1024}), 1, true},
           {"the same at scale 2", report(1, {0, 0, 1024, 1024}, {0, 0, 1024, 1024}), 2, false},
           // Larger than the host ever scales a sheet to: the page draws them, however small the clip.
           {"huge boxes clipped to a small window", report(100, {0, 0, 4000, 4000}, {0, 0, 40, 40}), 1, false},
           {"many boxes adding up", report(100, {0, 0, 120, 120}, {0, 0, 120, 120}), 1, false},
           // Each step scales the whole box: a clip that shows one pixel of it saves nothing.
           {"largest boxes behind one-pixel clips", report(kMaxSpritesPerReport, {0, 0, 1024, 1024}, {0, 0, 1, 1}), 1, false},
           {"two such boxes", report(2, {0, 0, 1024, 1024}, {0, 0, 1, 1}), 1, false},
           {"boxes their clips show nothing of", report(kMaxSpritesPerReport, {0, 0, 1024, 1024}, {2000, 0, 5, 5}), 1, true}}) {
    EXPECT_EQ(within_drawing_bounds(r, scale).has_value(), drawn) << what;
  }
}

// What the bounds count is what drawing costs: a sprite the bounds leave out is one draw_sprite
// draws nothing of, and one they count is drawn.
TEST(SpriteBounds, CountExactlyTheSpritesThatAreDrawn) {
  cairo_surface_t* sheet = filled_sheet(4);
  struct Case {
    SpriteBox rect, clip;
    bool drawn;
  };
  for (const auto& [rect, clip, drawn] : std::vector<Case>{{{10, 10, 8, 8}, {10, 10, 8, 8}, true},
                                                          {{10, 10, 8, 8}, {17, 17, 1, 1}, true},
                                                          {{10, 10, 8, 8}, {30, 0, 5, 40}, false},
                                                          {{10, 10, 8, 8}, {0, 18, 40, 5}, false},
                                                          {{10, 10, 0.2, 8}, {0, 0, 40, 40}, false}}) {
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
    cairo_t* cr = cairo_create(target);
    const ShownSprite sprite{"a", rect, clip, 1, false};
    draw_sprite(cr, sprite, sheet, 0);
    cairo_surface_flush(target);
    bool painted = false;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        painted |= reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(target) +
                                                     y * cairo_image_surface_get_stride(target))[x] != 0;
    EXPECT_EQ(painted, drawn) << rect[0] << "," << clip[0] << "," << clip[1];
    EXPECT_EQ(drawn_box(sprite, 1).has_value(), drawn);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
  }
  cairo_surface_destroy(sheet);
}

// A report too large to draw is refused from the sizes of its lists: fifty thousand sheets or a
// thousand sprites cost no more than reading two sizes.
TEST(SpriteBounds, AReportWithTooManySpritesOrSheetsIsRefusedBeforeItIsRead) {
  const Json sprite = {{"sheet", "a"}, {"rect", {0, 0, 8, 8}}, {"clip", {0, 0, 8, 8}}, {"alpha", 1}, {"moving", true}};
  const auto report_of = [&](size_t sprites, size_t sheets) {
    Json out = {{"frame", 7}, {"sprites", Json::array()}, {"sheets", Json::object()}};
    for (size_t i = 0; i < sprites; ++i) out["sprites"].push_back(sprite);
    for (size_t i = 0; i < sheets; ++i) out["sheets"]["s" + std::to_string(i)] = "data:image/png;base64,AAAA";
    return out;
  };
  struct Case {
    size_t sprites, sheets;
    const char* error;  // nullptr: read
  };
  for (const auto& [sprites, sheets, error] :
       std::vector<Case>{{kMaxSpritesPerReport, kMaxSheetsPerReport, nullptr},
                         {kMaxSpritesPerReport + 1, 1, "129 sprites in one report, more than 128"},
                         {1, kMaxSheetsPerReport + 1, "65 new sheets in one report, more than 64"},
                         {1, 50'000, "50000 new sheets in one report, more than 64"}}) {
    auto parsed = parse_sprites_report(report_of(sprites, sheets));
    if (!error) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_TRUE(within_drawing_bounds(*parsed, 1));
    } else {
      ASSERT_FALSE(parsed) << sprites << " sprites, " << sheets << " sheets";
      EXPECT_EQ(parsed.error(), error);
    }
  }
}

}  // namespace
}  // namespace mewlark::host
