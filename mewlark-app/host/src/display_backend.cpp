#include "mewlark/host/display_backend.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace mewlark::host {

namespace {

// GDK takes the backends to try from GDK_BACKEND when it is set, and tries only those of them it
// is allowed: with "wayland" there, no X11 display is ever opened. While GTK opens its display, the
// process's environment is a copy without that one variable. The pointer is swapped, never the
// variables changed: a thread reading the environment meanwhile sees one whole list or the other,
// and once GTK is up the process has its own list back, untouched.
class EnvironmentWithout final {
 public:
  explicit EnvironmentWithout(std::string_view name) : original_(environ) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') continue;
      copy_.push_back(*entry);
    }
    copy_.push_back(nullptr);
    environ = copy_.data();
  }
  ~EnvironmentWithout() {
    // Something that set a variable meanwhile made a list of its own: that one stays.
    if (environ == copy_.data()) environ = original_;
  }
  EnvironmentWithout(const EnvironmentWithout&) = delete;
  EnvironmentWithout& operator=(const EnvironmentWithout&) = delete;

 private:
  char** original_;
  std::vector<char*> copy_;
};

}  // namespace

bool init_gtk_on_x11() {
  gdk_set_allowed_backends("x11");
  const char* display = std::getenv("DISPLAY");
  if (display && *display && std::getenv("GDK_BACKEND")) {
    EnvironmentWithout without("GDK_BACKEND");
    return gtk_init_check(nullptr, nullptr);
  }
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace mewlark::host
