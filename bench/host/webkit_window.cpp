// Baseline for host_bench: one undecorated window of the bar's collapsed size holding a WebKit
// view of a trivial page, shown at once. What any web-view bar costs before its own page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 224, 42);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body><p>bar</p></body></html>", nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
