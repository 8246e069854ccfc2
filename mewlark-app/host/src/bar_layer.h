#pragma once
// The bar as a layer-shell overlay surface (GTK on Wayland, zwlr_layer_shell_v1): what sway and
// the other wlroots compositors give panels. The compositor hangs it from the top edge of the
// chosen output, centred, above every window and on every workspace; it takes the keyboard only
// while asked to, and the pointer only in its input region, the bar the page draws.
//
// Its size: growing, the surface takes the new size at once (the page draws the larger bar only
// afterwards); shrinking, it keeps the larger size until a frame of the page shows the whole bar
// within the smaller one (the page animates the bar's width and height for about 0.3 s after it
// asks), so no frame cuts the bar. The rest of the surface is transparent and its input region
// follows the bar each frame shows. (The host asks for one size, the largest the bar can take, and
// changes it only when the settings change that: see resize_layer_bar.)

#include <gtk/gtk.h>

#include <optional>

#include "mewlark/host/geometry.h"

namespace mewlark::host::bar_layer {

// Whether the bar is a layer-shell surface (GTK started on Wayland with layer-shell).
bool active();

// Makes `window` an overlay anchored at the top edge, centred, exclusive zone -1 (over the
// compositor's own bars, as on the other desktops the bar hangs from the monitor's top edge),
// without the keyboard. Before the window is realized.
void make_overlay(GtkWindow* window);

// Tells `web_view` (the bar's page) of every leave of the pointer as a position outside it. The
// compositor says only that the pointer left, not where to; GTK gives the leave the pointer's last
// position on the surface, and the engine, hearing of no leave, keeps the pointer there: the
// element under that spot stays hovered, and when the page lays out anew (the bar closing) the
// engine replays a move there, which opens the bar again under a pointer long gone.
void report_leaves_outside(GtkWidget* web_view);

// The output the bar is on: the one chosen (put_on_monitor), else the one the compositor shows it
// on, else the first.
GdkMonitor* monitor_of(GtkWindow* window);
void put_on_monitor(GtkWindow* window, GdkMonitor* monitor);

// The surface's size now (application pixels).
Rect surface_size(GtkWindow* window);

// Asks for the bar's window to be `width` × `height` (application pixels): at once when that is
// not smaller either way than the surface, else once a frame shows the bar within it.
void resize(GtkWindow* window, int width, int height);

// The keyboard: on demand (a click on the bar gives it the keyboard) while `typing`, else never.
void set_keyboard(GtkWindow* window, bool typing);

// Whether the pointer is over the bar's surface (its input region, the drawn bar); none when that
// cannot be told.
std::optional<bool> pointer_over(GtkWindow* window);

}  // namespace mewlark::host::bar_layer
