#pragma once
// The toolkit's display. On a Wayland compositor that offers the layer-shell protocol (sway and
// the other wlroots desktops) GTK runs on its Wayland backend and the bar is a layer-shell overlay
// surface: such a compositor places, stacks and shows it on every workspace as a panel, where an
// XWayland window is one more floating window it tiles, moves and hides. Everywhere else (X11,
// GNOME's and KDE's Wayland through XWayland) GDK's X11 backend is used: the bar's placement,
// keep-above, input shape and the terminal focus work through X11 there.

namespace mewlark::host {

enum class DisplayRoute {
  X11,         // GDK on X11 (on a Wayland session, XWayland)
  LayerShell,  // GDK on Wayland, the bar a zwlr_layer_shell_v1 overlay
};

// Starts GTK on the route the desktop allows: the layer-shell route where the compositor named
// by WAYLAND_DISPLAY announces zwlr_layer_shell_v1 (sway and the other wlroots compositors; not
// KWin, not mutter; MEWLARK_BAR_XWAYLAND=1 asks for the X11 route instead), else the X display
// named by DISPLAY. A GDK_BACKEND the user exported for their
// other programs does not decide it, and stays in the environment as it was: the programs we
// start get it unchanged. False when no display could be opened.
bool init_gtk_display();

// The route init_gtk_display took (X11 before it ran).
DisplayRoute display_route();

// True when the compositor at `wayland_display` (a socket name or path; none: WAYLAND_DISPLAY)
// announces the layer-shell protocol and is not KWin (whose XWayland route stays). Asked once,
// before GTK starts, over a connection of its own.
bool compositor_offers_layer_shell(const char* wayland_display = nullptr);

}  // namespace mewlark::host
