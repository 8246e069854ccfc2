#pragma once
// X11 reading shared by the end-to-end tests that look at the real app's windows (the windows
// themselves and the pointer: tests/support/x11_probe.h).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace mewlark::host::testing {

// The smallest rectangle around a window's input shape, in its own coordinates, as the X server
// holds it: the bar as it takes clicks (its window keeps one size).
struct ShapeBounds {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};
inline std::optional<ShapeBounds> input_shape_bounds(Display* display, Window w) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, w, ShapeInput, &count, &ordering);
  if (!rects) return std::nullopt;
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (int i = 0; i < count; ++i) {
    left = std::min(left, static_cast<int>(rects[i].x));
    top = std::min(top, static_cast<int>(rects[i].y));
    right = std::max(right, rects[i].x + static_cast<int>(rects[i].width));
    bottom = std::max(bottom, rects[i].y + static_cast<int>(rects[i].height));
  }
  XFree(rects);
  if (count == 0) return std::nullopt;
  return ShapeBounds{left, top, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

// The calling thread, one that takes a picture every few milliseconds, runs ahead of the load
// beside it where the user may raise its priority (root, as the suite runs in CI): on a loaded
// machine it otherwise waited tens of milliseconds for its turn and missed the frames between.
// Elsewhere it runs as it is. (On Linux a thread's nice value is its own.)
inline void favour_this_thread() { (void)setpriority(PRIO_PROCESS, 0, -10); }

// Reads pictures of a drawable, row by row as 32-bit words (0xAARRGGBB; the top byte is the
// alpha of a 32-bit window and undefined on a 24-bit screen). Through shared memory (MIT-SHM) where
// the X server offers it: one small request per picture, where XGetImage carries the whole picture
// through the socket in pieces, each a turn of the server and the reader. On a loaded machine that
// made a picture of the bar's part of the screen take tens of milliseconds, and a burst of
// screenshots meant to see every frame saw one in three. Elsewhere (a server without MIT-SHM, or
// one that refuses the segment) it reads with XGetImage. One reader per connection and thread.
class PixelReader {
 public:
  explicit PixelReader(Display* display) : display_(display) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = display_ && XShmQueryVersion(display_, &major, &minor, &pixmaps);
  }
  ~PixelReader() { release(); }
  PixelReader(const PixelReader&) = delete;
  PixelReader& operator=(const PixelReader&) = delete;

  // `width` × `height` pixels of `drawable` from x, y; `visual` and `depth` are the drawable's
  // (the screen's for the root window). Empty when the server could not give them.
  std::vector<uint32_t> read(Drawable drawable, Visual* visual, int depth, int x, int y, unsigned width,
                             unsigned height) {
    std::vector<uint32_t> out;
    if (width == 0 || height == 0) return out;
    if (shm_) {
      if (prepare(visual, depth, width, height) && XShmGetImage(display_, drawable, image_, x, y, AllPlanes)) {
        worked_ = true;
        copy(image_, width, height, out);
        return out;
      }
      // Once it worked, a refusal is this picture's (the drawable changed size meanwhile).
      if (worked_) return out;
      // Never given (the server refused the segment): XGetImage from now on.
      release();
      shm_ = false;
    }
    XImage* image = XGetImage(display_, drawable, x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return out;
    copy(image, width, height, out);
    XDestroyImage(image);
    return out;
  }

 private:
  static void copy(XImage* image, unsigned width, unsigned height, std::vector<uint32_t>& out) {
    out.resize(static_cast<size_t>(width) * height);
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
      for (unsigned row = 0; row < height; ++row)
        std::memcpy(&out[static_cast<size_t>(row) * width], image->data + static_cast<size_t>(row) * image->bytes_per_line,
                    static_cast<size_t>(width) * 4);
      return;
    }
    for (unsigned row = 0; row < height; ++row)
      for (unsigned col = 0; col < width; ++col)
        out[static_cast<size_t>(row) * width + col] = static_cast<uint32_t>(XGetPixel(image, static_cast<int>(col), static_cast<int>(row)));
  }

  // A shared image of this size and depth, attached on the server; false when none can be had.
  bool prepare(Visual* visual, int depth, unsigned width, unsigned height) {
    if (image_ && image_->width == static_cast<int>(width) && image_->height == static_cast<int>(height) &&
        image_->depth == depth)
      return true;
    release();
    image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_, width, height);
    if (!image_) return false;
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    const bool attached = segment_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &segment_);
    XSync(display_, False);
    // Gone once both sides let go of it, whatever happens to the reader.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (segment_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    attached_ = true;
    return true;
  }

  void release() {
    if (!image_) return;
    if (attached_) XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    attached_ = false;
  }

  Display* display_;
  bool shm_ = false;
  bool worked_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
};

}  // namespace mewlark::host::testing
