// The title-marker window search over a scripted window list.

#include <gtest/gtest.h>

#include "mewlark/platform/windows.h"
#include "mewlark/platform/windows_fake.h"

namespace mewlark::platform {
namespace {

// Lists a hidden and a visible window with the same marker and checks which handle, if any, each
// search returns.
TEST(TitleMarkerSearch, IgnoresCaseAndPositionAndHiddenWindows) {
  FakeWindows windows;
  ScopedWindows scoped(windows);
  // Listed first and an exact match, so only being hidden rules it out.
  windows.add({.handle = 1, .pid = 1, .title = "[mk-abcdefgh]", .visible = false});
  windows.add({.handle = 2, .pid = 2, .title = "claude — ÄGENT [MK-ABCDEFGH] ~/src"});
  EXPECT_EQ(find_window_by_title_marker("[mk-abcdefgh]"), 2);
  // Case folding must reach past ASCII: ä has to match Ä.
  EXPECT_EQ(find_window_by_title_marker("ägent"), 2);
  EXPECT_FALSE(find_window_by_title_marker(""));
  EXPECT_FALSE(find_window_by_title_marker("[mk-zzzzzzzz]"));
}

}  // namespace
}  // namespace mewlark::platform
