// mewlark-app (the real page and set-up) with a line driver on standard input, for host_bench:
//   settings      ->  opens the settings window, answers "ok" or "error <text>"
//   close         ->  closes it as its Close button does, answers "ok" or "error <text>"
//   applied       ->  answers the number of hook events applied so far
//   watch <text>  ->  answers "ok" once the bar's page watches for <text>; when the page has drawn
//                     it, prints "painted <CLOCK_MONOTONIC ns>" as its report reaches the host
// It prints "ready" after set-up. Everything else runs exactly as in mewlark-app.
#include <time.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "mewlark/app/sessions/session_list.h"
#include "mewlark/host/app.h"
#include "mewlark/host/shell.h"
#include "event_sequence.h"
#include "webview_handles.h"

namespace {

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The page reports from the frame that drew the text: a mutation observer sees the text arrive,
// the next animation frame is the rendering update that paints it, and a task queued from that
// frame runs once it has been painted.
std::string watch_script(const std::string& token) {
  return "(() => { const token = " + std::string("\"") + token + "\";"
         "const seen = () => document.body && document.body.textContent.includes(token);"
         "const report = () => requestAnimationFrame(() => setTimeout(() =>"
         "  window.webkit.messageHandlers.benchPainted.postMessage(token), 0));"
         "if (seen()) { report(); return; }"
         "const watcher = new MutationObserver(() => { if (seen()) { watcher.disconnect(); report(); } });"
         "watcher.observe(document.body, { subtree: true, childList: true, characterData: true }); })();";
}

void painted(WebKitUserContentManager*, JSCValue*, gpointer) { answer("painted " + std::to_string(monotonic_ns())); }

void watch(mewlark::host::Shell& shell, const std::string& token) {
  WebKitWebView* view = mewlark::host::WebViewHandles::web_view(shell.host, "main");
  if (!view) {
    answer("error no bar");
    return;
  }
  static bool registered = false;
  if (!registered) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(content, "benchPainted");
    g_signal_connect(content, "script-message-received::benchPainted", G_CALLBACK(painted), nullptr);
    registered = true;
  }
  const std::string script = watch_script(token);
  // "ok" once the page runs the watcher.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        answer(error ? std::string("error ") + error->message : std::string("ok"));
        if (error) g_error_free(error);
      },
      nullptr);
}

void drive(mewlark::host::Shell& shell) {
  const uint64_t start = mewlark::testing::latest_event_seq(*shell.state->sessions);
  std::thread([&shell, start] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "settings") {
        mewlark::host::WebViewHost::post([&shell] {
          auto opened = mewlark::host::open_settings_window(shell);
          answer(opened ? "ok" : "error " + opened.error());
        });
      } else if (line == "close") {
        mewlark::host::WebViewHost::post([&shell] {
          auto closed = mewlark::host::close_settings_window(shell);
          answer(closed ? "ok" : "error " + closed.error());
        });
      } else if (line == "applied") {
        answer(std::to_string(mewlark::testing::latest_event_seq(*shell.state->sessions) - start));
      } else if (line.starts_with("watch ")) {
        mewlark::host::WebViewHost::post([&shell, token = line.substr(6)] { watch(shell, token); });
      } else {
        answer("error unknown driver line");
      }
    }
  }).detach();
  answer("ready");
}

}  // namespace

int main() { return mewlark::host::run({.after_setup = drive}); }
