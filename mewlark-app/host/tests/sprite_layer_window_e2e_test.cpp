// The sprite layer over a stand-in for the web view, in a real GTK window: what the window shows
// for the pictures the view can draw (a marked page frame, a draw at a new size before the page
// has drawn at it, a page that names no frame of ours).
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/host/sprite_layer.h"
#include "sprite_sheet_support.h"

namespace mewlark::host {
namespace {

std::string sheet_address() { return sheet_testing::data_address(sheet_testing::png(8 * 4, 4)); }

// What the stand-in page paints: a dark bar over the whole window but its top `unpainted` rows,
// with the frame marker in the corner when `frame` is set (and the corner is painted).
struct Page {
  uint32_t frame = 0;
  int unpainted = 0;
};

gboolean draw_page(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* page = static_cast<const Page*>(data);
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  // The corner itself is the window's empty margin, where only the marker is ever painted.
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
  cairo_rectangle(cr, 2, std::max(page->unpainted, 2), width - 2, height - std::max(page->unpainted, 2));
  cairo_fill(cr);
  if (page->frame && page->unpainted == 0) {
    cairo_surface_t* pixel = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    *reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(pixel)) = 0xFF000000u | page->frame;
    cairo_surface_mark_dirty(pixel);
    cairo_set_source_surface(cr, pixel, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, 0, 0, 1, 1);
    cairo_fill(cr);
    cairo_surface_destroy(pixel);
  }
  return FALSE;
}

class SpriteLayerWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ready_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no display";
    page_widget_ = gtk_drawing_area_new();
    g_signal_connect(page_widget_, "draw", G_CALLBACK(draw_page), &page_);
    layer_ = std::make_unique<SpriteLayer>(
        page_widget_,
        [this](std::string_view) -> std::optional<std::string> {
          ++asset_lookups_;
          return std::nullopt;
        },
        true);
    window_ = gtk_offscreen_window_new();
    // No theme background under the layer: the corner is empty unless the stand-in marks it.
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), layer_->widget());
    resize(200, 120);
    gtk_widget_show_all(window_);
    settle();
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    layer_.reset();
  }

  void resize(int width, int height) {
    gtk_widget_set_size_request(layer_->widget(), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    settle();
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Two sprites of the page frame `frame`: one near the top, one near the bottom.
  void report(uint32_t frame) {
    const std::string address = sheet_address();
    auto parsed = parse_sprites_report(Json{
        {"frame", frame},
        {"sprites",
         Json::array({Json{{"sheet", "cat"}, {"rect", {20, 4, 16, 16}}, {"clip", {20, 4, 16, 16}}, {"alpha", 1}, {"moving", false}},
                      Json{{"sheet", "cat"}, {"rect", {20, 64, 16, 16}}, {"clip", {20, 64, 16, 16}}, {"alpha", 1}, {"moving", false}}})},
        {"sheets", {{"cat", address}}}});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(layer_->show(*parsed).empty());
  }

  // The page's frame 7 shown with its sprites, then the window 40 px wider about its centre (its
  // left edge 20 px further left, so the old picture starts 20 px in) before the page has drawn
  // at that size. With `drawn_since`, the view holds that frame (with its list) when the size
  // changes, one the window has not shown yet.
  void grow_about_centre(std::optional<uint32_t> drawn_since = std::nullopt) {
    page_ = {7, 0};
    report(7);
    ASSERT_TRUE(box_at(28, 72));
    if (drawn_since) {
      report(*drawn_since);
      page_ = {*drawn_since, 0};
    }
    layer_->hold_picture(-20);
    page_ = {0, 30};
    resize(240, 120);
  }

  // The window's pixel at (x, y) as drawn now.
  uint32_t pixel_at(int x, int y) {
    GtkWidget* top = layer_->widget();
    const int width = gtk_widget_get_allocated_width(top), height = gtk_widget_get_allocated_height(top);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                        y * cairo_image_surface_get_stride(surface));
    const uint32_t pixel = row[x];
    cairo_surface_destroy(surface);
    return pixel;
  }
  // Whether the window as drawn now has the host's box over the sprite at (x, y).
  bool box_at(int x, int y) { return ((pixel_at(x, y) >> 8) & 0xFF) > 200; }  // the probe's cyan
  bool page_at(int x, int y) {  // the stand-in's opaque dark bar
    const uint32_t pixel = pixel_at(x, y);
    return (pixel >> 24) == 0xFF && ((pixel >> 16) & 0xFF) < 0x30;
  }

  static inline bool ready_ = false;
  int asset_lookups_ = 0;
  Page page_;
  GtkWidget* page_widget_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<SpriteLayer> layer_;
};

TEST_F(SpriteLayerWindow, UntilTheViewDrawsAtItsNewSizeTheWindowShowsThePictureFromBeforeWithItsSprites) {
  page_ = {7, 0};
  report(7);
  ASSERT_TRUE(box_at(28, 72));
  ASSERT_TRUE(page_at(100, 10));

  // The window shrinks by 30 rows. The view's first draws at the new size leave those top rows
  // empty and name no page frame.
  layer_->hold_picture();
  page_ = {0, 30};
  resize(200, 90);
  EXPECT_TRUE(page_at(100, 10)) << "a part of the bar left empty";
  EXPECT_TRUE(box_at(28, 72)) << "the cat vanished";
  EXPECT_TRUE(box_at(28, 12)) << "the cat over the rows the view left empty vanished";

  // The page has drawn at the new size: its own picture from then on.
  page_ = {7, 0};
  EXPECT_TRUE(box_at(28, 72));
  page_ = {0, 30};
  EXPECT_FALSE(page_at(100, 10)) << "the picture from before shown over a later one";
  EXPECT_FALSE(box_at(28, 72)) << "sprites over a page that names no frame of ours";
}

// A centred resize moves the window's left edge by half the change of width: the picture from
// before is shown where the bar was on screen, with its sprites, and nothing else of the window.
TEST_F(SpriteLayerWindow, ThePictureFromBeforeStaysWhereTheBarWasOnScreenAsTheWindowGrowsAboutItsCentre) {
  grow_about_centre();
  EXPECT_TRUE(box_at(48, 72)) << "the cat is not where it was on screen";
  EXPECT_TRUE(box_at(48, 12));
  EXPECT_FALSE(box_at(28, 72)) << "the cat drawn at the window's new origin";
  EXPECT_TRUE(page_at(120, 60)) << "the bar is not where it was on screen";
  EXPECT_EQ(pixel_at(10, 60) >> 24, 0u) << "the window's new part shows something the page never drew there";
  EXPECT_EQ(pixel_at(230, 60) >> 24, 0u);

  // The view's old frame drawn at the window's new origin is not the page drawn anew.
  page_ = {7, 0};
  EXPECT_TRUE(box_at(48, 72));
  EXPECT_FALSE(box_at(28, 72)) << "the old frame at the new origin taken for the page's";
  // A frame the page drew since, at the new size: its own picture.
  report(8);
  page_ = {8, 0};
  EXPECT_TRUE(box_at(28, 72));
  EXPECT_FALSE(box_at(48, 72));
}

// On a loaded machine the page can draw a frame the window has not shown yet when the window
// changes size: that frame, the one the window was about to show, is kept with its own sprites.
TEST_F(SpriteLayerWindow, AFrameThePageDrewButTheWindowHasNotShownYetIsKeptWithItsSprites) {
  grow_about_centre(8);
  EXPECT_TRUE(box_at(48, 72)) << "nothing kept: the window's new part and the bar's place empty";
  EXPECT_TRUE(page_at(120, 60));
  // The view's frame 8 drawn at the window's new origin is the kept picture, not the page anew.
  page_ = {8, 0};
  EXPECT_TRUE(box_at(48, 72));
  EXPECT_FALSE(box_at(28, 72)) << "the kept frame at the new origin taken for the page's";
  report(9);
  page_ = {9, 0};
  EXPECT_TRUE(box_at(28, 72));
  EXPECT_FALSE(box_at(48, 72));
}

// The window changes size again before the page has drawn at the first change (sway: the panel's
// largest size, then the size its content takes): the window still shows the picture from before,
// not the view's old frame at its origin, and that picture stays where the bar was on screen.
TEST_F(SpriteLayerWindow, ThePictureFromBeforeStaysThroughAnotherChangeBeforeThePageDraws) {
  grow_about_centre();
  ASSERT_TRUE(box_at(48, 72));
  // Its height only changes; the view still draws its old frame, at the window's origin.
  layer_->hold_picture(0);
  page_ = {7, 0};
  resize(240, 100);
  EXPECT_TRUE(box_at(48, 72)) << "the cat is not where it was on screen";
  EXPECT_FALSE(box_at(28, 72)) << "the view's old frame at the window's origin taken for the bar";
  // Narrower again about its centre (10 px each side): the picture moves in with the edge.
  layer_->hold_picture(10);
  resize(220, 100);
  EXPECT_TRUE(box_at(38, 72));
  report(8);
  page_ = {8, 0};
  EXPECT_TRUE(box_at(28, 72)) << "the page's own frame at the new size not shown";
}

// A window system slow to apply a change (sway under load): the window draws at its old width
// meanwhile, where the bar is still where it was, so the page's own frame shows there as it is;
// the picture from before is shown moved only once the window has the new width.
TEST_F(SpriteLayerWindow, UntilTheWindowTakesTheChangeItsDrawsShowTheBarWhereItWas) {
  page_ = {7, 0};
  report(7);
  ASSERT_TRUE(box_at(28, 72));
  layer_->hold_picture(-20, 240);
  settle();
  EXPECT_TRUE(box_at(28, 72)) << "the bar drawn where it goes before the window went there";
  EXPECT_FALSE(box_at(48, 72));
  EXPECT_TRUE(page_at(10, 60)) << "the bar's left end cut off at its old width";

  page_ = {7, 0};
  resize(240, 120);
  EXPECT_TRUE(box_at(48, 72)) << "the picture from before was let go while the window kept its old width";
  EXPECT_FALSE(box_at(28, 72));
}

TEST_F(SpriteLayerWindow, ThePictureFromBeforeLastsOnlyAMomentAndOnlyForAFrameOfOurs) {
  page_ = {9, 0};
  report(9);
  ASSERT_TRUE(box_at(28, 72));
  layer_->hold_picture();
  page_ = {0, 0};
  resize(200, 100);
  EXPECT_TRUE(box_at(28, 72));
  std::this_thread::sleep_for(SpriteLayer::kHeldPictureFor + std::chrono::milliseconds(100));
  EXPECT_FALSE(box_at(28, 72)) << "the picture from before shown long after the view could draw anew";

  // A window whose page names no frame of ours (reloading): nothing kept, nothing of ours drawn.
  layer_->hold_picture();
  resize(200, 80);
  EXPECT_FALSE(box_at(28, 72));
}

// A report whose steps would cost too much (the largest boxes behind one-pixel clips) is handed
// to the page whole: nothing of it is looked up or decoded, the sheets held stay, and the next
// report within the bounds is drawn with them.
TEST_F(SpriteLayerWindow, AReportBeyondTheBoundsChangesNothingTheLayerHolds) {
  page_ = {5, 0};
  report(5);
  ASSERT_TRUE(box_at(28, 12));

  Json costly = Json::array();
  for (size_t i = 0; i < kMaxSpritesPerReport; ++i) {
    costly.push_back(Json{{"sheet", i % 2 ? "cat" : "other"}, {"rect", {0, 0, 1024, 1024}}, {"clip", {20, 4, 1, 1}},
                          {"alpha", 1}, {"moving", true}});
  }
  auto refused_report = parse_sprites_report(
      Json{{"frame", 6}, {"sprites", costly}, {"sheets", {{"other", "mewlark://localhost/assets/other-sheet.png"}}}});
  ASSERT_TRUE(refused_report) << refused_report.error();
  EXPECT_EQ(layer_->show(*refused_report), (std::vector<std::string>{"other", "cat"}));
  EXPECT_EQ(asset_lookups_, 0) << "a sheet of a refused report was looked up";
  page_ = {6, 0};
  EXPECT_FALSE(box_at(20, 4)) << "the host drew a frame it handed to the page";

  // The page's next frame, within the bounds, names the sheet held without offering it again.
  auto next = parse_sprites_report(Json{
      {"frame", 8},
      {"sprites", Json::array({Json{{"sheet", "cat"}, {"rect", {20, 4, 16, 16}}, {"clip", {20, 4, 16, 16}}, {"alpha", 1},
                                    {"moving", false}}})}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(layer_->show(*next).empty());
  page_ = {8, 0};
  EXPECT_TRUE(box_at(28, 12)) << "the sheet held before the refused report is gone";
}

}  // namespace
}  // namespace mewlark::host
