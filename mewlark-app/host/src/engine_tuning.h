#pragma once
// How the host tunes the web engine for an app that sits on the desktop all day: the environment
// its web processes start with (set once, before the first one starts; a value the user set wins)
// and the settings each view gets. Every choice was measured; the reasons are in the source.

#include <webkit2/webkit2.h>

#include "mewlark/host/window_setup.h"

namespace mewlark::host {

// Sets the web processes' environment. Call before the first web view is made.
void tune_engine_environment();

// A view's settings: no developer tools, no page-opened windows, painting without compositing
// where that is cheaper (an opaque window shown at once, on a machine without a GPU), and
// composited frames handed on whole.
WebKitSettings* tuned_web_settings(const WindowSpec& spec);

}  // namespace mewlark::host
