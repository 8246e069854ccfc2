// Xlib and XTest loaded at their first use instead of at program start. The launcher links the
// display code with these definitions in place of libX11/libXtst: it starts often, most runs never
// reach the display, and loading the X11 libraries costs more than the rest of such a run. When a
// library cannot be loaded every call reports failure (XOpenDisplay gives no display), which the
// display code already treats as "no display".

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_display.h"

namespace {

enum class Lib { X11, Xtst };

// Each library is opened at its first use (XTest only when input is synthesised) and kept.
void* library(Lib lib) {
  if (lib == Lib::X11) {
    static void* const x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    return x11;
  }
  static void* const xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  return xtst;
}

void* symbol(Lib lib, const char* name) {
  void* handle = library(lib);
  return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace

#define MK_XLIB_FORWARD(lib, ret, name, params, args)                                      \
  ret name params {                                                                        \
    static const auto fn = reinterpret_cast<decltype(&name)>(symbol(Lib::lib, #name));     \
    if (!fn) return {};                                                                    \
    return fn args;                                                                        \
  }

#include "xlib_functions.inc"

// A helper's few display questions go over a short connection of its own, which loads nothing.
bool mewlark::platform::x11::queries_over_wire() { return true; }
