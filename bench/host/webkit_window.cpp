// Baseline for host_bench: one undecorated window of the bar's collapsed size holding a WebKit
// view of a trivial page, shown at once. What any web-view bar costs before its own page.
//
//   host_bench_webkit_window                  the trivial page
//   host_bench_webkit_window SPRITES [W H]    SPRITES cats of 23 pixels (the bar's own sheet)
//                                             stepped by one setInterval every 160 ms, in a
//                                             W x H window (default 224 x 42)
//
// The sprite page is what the simplest web page that shows the bar's moving cat costs: the
// engine's floor for it. host_bench runs it with WEBKIT_DISABLE_COMPOSITING_MODE=1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

std::string sprite_page(int sprites) {
  gchar* bytes = nullptr;
  gsize length = 0;
  std::string url;
  if (g_file_get_contents(SPRITE_SHEET_PATH, &bytes, &length, nullptr)) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes), length);
    url = std::string("data:image/png;base64,") + encoded;
    g_free(encoded);
    g_free(bytes);
  }
  std::string page =
      "<!doctype html><html><head><style>"
      "html,body{margin:0;background:#14141c;color:#fff;font:11px sans-serif}"
      ".s{display:inline-block;width:23px;height:23px;background-image:url(" +
      url +
      ");background-size:184px 23px;background-repeat:no-repeat;image-rendering:pixelated;margin:4px}"
      "</style></head><body>";
  for (int i = 0; i < sprites; ++i) page += "<span class=s></span>";
  page +=
      "<script>let f=0;const s=document.querySelectorAll('.s');"
      "setInterval(()=>{f=(f+1)%8;for(const e of s)e.style.backgroundPosition=(-23*f)+'px 0';},160);"
      "</script></body></html>";
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int sprites = argc > 1 ? std::atoi(argv[1]) : 0;
  const int width = argc > 3 ? std::atoi(argv[2]) : 224;
  const int height = argc > 3 ? std::atoi(argv[3]) : 42;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* view = webkit_web_view_new();
  const std::string page =
      sprites > 0 ? sprite_page(sprites) : "<!doctype html><html><body><p>bar</p></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
