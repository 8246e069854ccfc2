#pragma once
// The window's picture kept across a change of its size (see SpriteLayer::hold_picture): taken
// from what the web view holds, placed where the bar was on screen at each width the window was
// asked to have since, and painted in place of the view's draws until the page draws at the new
// size.

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace mewlark::host {

class HeldPicture final {
 public:
  using Clock = std::chrono::steady_clock;

  // The picture `web` shows now, or none when it shows no page frame that `has_sprites` (its
  // marker read back) or cannot be drawn. The marker is replaced by the page's pixel beside it.
  // `moved_by` and `width_after` as SpriteLayer::hold_picture takes them.
  static std::optional<HeldPicture> take(GtkWidget* web, int scale, const std::function<bool(uint32_t)>& has_sprites,
                                         int moved_by, int width_after, Clock::time_point now);
  HeldPicture(HeldPicture&& other) noexcept;
  HeldPicture& operator=(HeldPicture&& other) noexcept;
  HeldPicture(const HeldPicture&) = delete;
  HeldPicture& operator=(const HeldPicture&) = delete;
  ~HeldPicture();

  // Another change of size before the page drew at the last one: the picture follows the bar again.
  void follow(int moved_by, int width_after, Clock::time_point now);
  // Where it goes at `width`: its place there, or after the latest change at a width not asked for.
  int x_for(int width) const;
  bool at_latest(int width) const { return x_at_width_.back().first == 0 || x_at_width_.back().first == width; }
  bool fresh(Clock::time_point now) const;
  uint32_t frame() const { return frame_; }
  // Paints it alone over the whole window, its left edge at `x` (application pixels).
  void paint(cairo_t* cr, int x, int scale) const;

 private:
  HeldPicture(cairo_surface_t* surface, uint32_t frame, Clock::time_point taken)
      : surface_(surface), frame_(frame), taken_(taken) {}

  cairo_surface_t* surface_ = nullptr;  // the page as the window showed it, without our sprites
  uint32_t frame_ = 0;
  // Where its left edge is in the window (application pixels) at each width the window was
  // asked to have since the picture was taken, the latest last (a centred bar's place follows
  // from its width; width 0: not known, any width). Never empty.
  std::vector<std::pair<int, int>> x_at_width_;
  Clock::time_point taken_;
};

}  // namespace mewlark::host
