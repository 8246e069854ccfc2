// mewlark-app with a line driver on standard input, for automated runs under Xvfb. After set-up
// it reads lines and answers each on standard output:
//   invoke <label> <command> <json args>  ->  "ok <json>" or "error <text>"
//   tray <menu label>                     ->  activates that item of the tray menu (Quit ends the
//                                            process)
//   attention <reason>                    ->  surface_attention_panel, then "ok null"
//   loaded <label>                        ->  "ok true" once that window's page has loaded (its
//                                            scripts ran: it hears the pointer), else "ok false"
//   tray-state                            ->  "ok {"title":..,"icon":..,"icons":[..]}": the tray's
//                                            title and icon now, and every icon it showed since
//                                            the last tray-state (a change can be shorter than
//                                            the asker's pace)
// It serves the stand-in page (which only pings and asks for the collapsed bar) so that the
// page does not resize the bar on its own; everything else runs exactly as in mewlark-app.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "mewlark/host/app.h"
#include "webview_handles.h"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class PrintingResponder final : public mewlark::CommandResponder {
 public:
  void resolve(const mewlark::Json& value) override { print_line("ok " + mewlark::to_json_compact(value)); }
  void reject(std::string error) override { print_line("error " + error); }
};

// The web view somewhere inside a window.
WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child && !found; child = child->next) found = web_view_in(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

// The icons the tray showed since the last tray-state (main thread only).
std::vector<std::string> icons_shown;

void note_tray_icon(AppIndicator* indicator, gpointer) {
  const char* icon = app_indicator_get_icon(indicator);
  icons_shown.push_back(icon ? icon : "");
}

void drive(mewlark::host::Shell& shell) {
  if (shell.tray_indicator) g_signal_connect(shell.tray_indicator, "new-icon", G_CALLBACK(&note_tray_icon), nullptr);
  std::thread([&shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "invoke") {
        std::string label, command, rest;
        words >> label >> command;
        std::getline(words, rest);
        auto args = mewlark::parse_json(rest.empty() ? "{}" : rest);
        mewlark::host::WebViewHost::post([&shell, label, command, args = args.value_or(mewlark::Json::object())] {
          auto responder = std::make_shared<PrintingResponder>();
          if (!shell.commands->handle(label, command, args, responder)) {
            responder->reject(mewlark::host::command_not_found_error(command));
          }
        });
      } else if (verb == "tray") {
        std::string label;
        words >> label;
        mewlark::host::WebViewHost::post([&shell, label] {
          GList* items = shell.tray_menu ? gtk_container_get_children(GTK_CONTAINER(shell.tray_menu)) : nullptr;
          bool found = false;
          for (GList* item = items; item && !found; item = item->next) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
            if (text && label == text) {
              found = true;
              gtk_menu_item_activate(GTK_MENU_ITEM(item->data));
            }
          }
          g_list_free(items);
          if (!found) print_line("error no tray menu item " + label);
        });
      } else if (verb == "attention") {
        std::string reason;
        words >> reason;
        std::thread([&shell, reason] {
          // From another thread, as the hook path calls it.
          mewlark::surface_attention_panel(*shell.app, reason);
          mewlark::host::WebViewHost::post([] { print_line("ok null"); });
        }).join();
      } else if (verb == "tray-state") {
        mewlark::host::WebViewHost::post([&shell] {
          auto* indicator = static_cast<AppIndicator*>(shell.tray_indicator);
          const char* title = indicator ? app_indicator_get_title(indicator) : nullptr;
          const char* icon = indicator ? app_indicator_get_icon(indicator) : nullptr;
          const mewlark::Json state{{"title", title ? title : ""}, {"icon", icon ? icon : ""},
                                    {"icons", std::exchange(icons_shown, {})}};
          print_line("ok " + state.dump());
        });
      } else if (verb == "loaded") {
        std::string label;
        words >> label;
        mewlark::host::WebViewHost::post([&shell, label] {
          GtkWindow* window = mewlark::host::WebViewHandles::window(shell.host, label);
          WebKitWebView* view = window ? web_view_in(GTK_WIDGET(window)) : nullptr;
          const bool loaded = view && webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view);
          print_line(loaded ? "ok true" : "ok false");
        });
      } else {
        print_line("error unknown driver line");
      }
    }
  }).detach();
  print_line("ready");
}

}  // namespace

namespace mewlark::host::standin {
std::span<const EmbeddedAsset> embedded_assets();
std::span<const PageScriptHashes> embedded_script_hashes();
}  // namespace mewlark::host::standin

int main() {
  namespace standin = mewlark::host::standin;
  auto hashes = standin::embedded_script_hashes();
  return mewlark::host::run({.assets = standin::embedded_assets(),
                             .script_hashes = {hashes.begin(), hashes.end()},
                             .after_setup = drive});
}
