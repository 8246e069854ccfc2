#pragma once
// The GTK window and the web view behind each of the host's labelled windows. Only the host
// library's own code (the shell, the bar window, the start-up) and its tests reach them; every
// other caller works with labels through webview_host.h and never sees GTK or WebKit.

#include <expected>
#include <string>
#include <string_view>

#include "mewlark/host/webview_host.h"
#include "mewlark/host/window_setup.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mewlark::host {

struct WebViewHandles {
  // The window with the label, or null.
  static GtkWindow* window(const WebViewHost& host, std::string_view label);
  // The web view of the window with the label, or null.
  static WebKitWebView* web_view(const WebViewHost& host, std::string_view label);
  // Creates a window and gives it; a later window shares the web process of the first one.
  static std::expected<GtkWindow*, std::string> create_window(WebViewHost& host, const WindowSpec& spec);
};

}  // namespace mewlark::host
