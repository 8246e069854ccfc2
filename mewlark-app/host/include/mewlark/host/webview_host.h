#pragma once
// The desktop host on GTK 3 and WebKitGTK: labelled windows each holding one web view, the
// mewlark:// scheme served from the embedded table under the page's policy header, the command
// bridge (labels taken from the receiving view; page_bridge.h is the page's side), the event
// bridge, one shared web context and data folder, and navigation locked to our own origin
// (page_addresses.h).
//
// Every method runs on the GTK main thread except events() and post, which any thread may call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/event_emitter.h"
#include "mewlark/host/app_context.h"
#include "mewlark/host/command_sink.h"
#include "mewlark/host/page_addresses.h"
#include "mewlark/host/page_bridge.h"
#include "mewlark/host/window_setup.h"

namespace mewlark::host {

enum class WindowEvent { Resized, Moved, ScaleFactorChanged, ThemeChanged, FocusGained, FocusLost,
                         CloseRequested, Destroyed };

class WebViewHost final {
 public:
  // `data_dir` holds the shared web storage (local storage survives restarts).
  WebViewHost(const AppContext& context, std::filesystem::path data_dir);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  void set_command_sink(std::shared_ptr<CommandSink> sink);

  // Creates the windows the context defines for the start (hidden unless defined visible). Any
  // other window is made through WebViewHandles::create_window.
  void create_configured_windows();

  // Window-event handler for a label (one per window; replaces an earlier one).
  void on_window_event(std::string_view label, std::function<void(WindowEvent)> handler);

  // Told on the main thread when the window's page goes down with false, and with true each time
  // it has loaded. Down: its web process ended, or the page stopped answering the host's heartbeat
  // (page_watch.h) and the host ended it; either way the host loads it again after a wait, for as
  // long as the application runs. `gone_for` says how long the page had already been gone when the
  // host found it so: nothing for a process that just ended, the silence for one that stopped
  // answering. One per window; replaces an earlier one.
  void on_page_state(std::string_view label, std::function<void(bool up, std::chrono::milliseconds gone_for)> handler);

  // Event bridge: the application's change feed (change_feed.h), delivered by evaluating the
  // dispatch in the addressed windows' pages (queued until a page has loaded). Safe from any thread.
  EventEmitter& events();

  // Runs `work` on the main thread, always queued.
  static void post(std::function<void()> work);

  const AppContext& context() const { return context_; }

 private:
  struct Impl;
  // The GTK handles of the windows, for the host library's own code (src/webview_handles.h).
  friend struct WebViewHandles;
  const AppContext& context_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mewlark::host
