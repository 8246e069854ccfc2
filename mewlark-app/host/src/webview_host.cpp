#include "mewlark/host/webview_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "mewlark/app/change_feed.h"
#include "mewlark/base/log.h"
#include "mewlark/host/drag_gesture.h"
#include "mewlark/host/page_watch.h"
#include "mewlark/host/reload_backoff.h"
#include "mewlark/host/sprite_layer.h"

#include "bar_layer.h"
#include "engine_tuning.h"
#include "main_loop.h"
#include "page_requests.h"
#include "script_reply.h"
#include "web_process_waits.h"
#include "webview_handles.h"

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib::host";
constexpr const char* kHandlerName = "mewlark";
// GTK's own default, until the desktop's setting is read.
constexpr int kDefaultDragThreshold = 8;

}  // namespace

struct WebViewHost::Impl final : ChangeFeed::Loop {
  struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    bool loaded = false;
    std::vector<std::string> queued_scripts;
    std::function<void(WindowEvent)> on_event;
    int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
    gulong theme_handler = 0;  // on the screen's GtkSettings, removed with the window
    DragGesture drag{kDefaultDragThreshold};
    std::unique_ptr<SpriteLayer> sprites;  // with host_draws_sprites
    // The page's web process ended, or the page stopped answering (the watch): it is loaded again
    // after the backoff's wait, for as long as the application runs.
    ReloadBackoff backoff;
    guint reload_timer = 0;
    PageWatch watch;
    bool ended_for_silence = false;  // the host ended the web process because the page went silent
    // Told when the page goes down (with how long it had already been gone) and when it is up again.
    std::function<void(bool, std::chrono::milliseconds)> on_page;
    // Held for as long as the web view lives: a page's answers go out only while it does.
    std::shared_ptr<const void> alive = std::make_shared<const char>('\0');
  };

  WebKitWebContext* web_context = nullptr;
  std::shared_ptr<CommandSink> sink;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
  guint watch_timer = 0;  // turns every view's PageWatch
  WebProcessWaits web_waits{platform::process_table()};
  GdkPixbuf* icon = nullptr;
  // Every event to the pages goes through here, delivered on the main loop.
  ChangeFeed feed{*this};

  // Makes a labelled window with its web view and loads its page.
  std::expected<GtkWindow*, std::string> create_window(const AppContext& context, const WindowSpec& spec);

  void post(std::function<void()> work) override { WebViewHost::post(std::move(work)); }
  uint64_t after(unsigned delay_ms, std::function<void()> work) override {
    return main_loop::after(delay_ms, std::move(work));
  }
  void cancel(uint64_t timer) override { g_source_remove(static_cast<guint>(timer)); }
  std::vector<StateChannels::Window> windows() override {
    std::vector<StateChannels::Window> out;
    for (auto& [label, view] : views)
      out.push_back({label, view->window != nullptr && gtk_widget_get_visible(view->window)});
    return out;
  }
  void deliver(const std::vector<std::string>& labels, std::string_view event, std::string_view payload) override {
    const std::string script = event_dispatch_script(event, payload);
    for (const auto& label : labels) {
      if (View* view = find(label)) deliver(*view, script);
    }
  }

  // A window shown again gets the whole state it was not sent while hidden.
  static void on_shown(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->feed.window_shown(); }

  View* find(std::string_view label) const {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  struct MessageTarget {
    Impl* impl;
    std::string label;
    std::weak_ptr<const void> page_alive;  // of the view whose page sends the messages
  };

  // The reserved messages: the host's own, answered here and never handed to the command sink.
  struct ReservedMessage {
    std::string_view name;
    void (*answer)(Impl& impl, std::string_view label, const Json& args, Responder& responder);
  };

  static void on_drag_region_pressed(Impl& impl, std::string_view label, const Json&, Responder& responder) {
    if (View* view = impl.find(label)) {
      if (auto start = view->drag.on_drag_region()) begin_move(*view, *start);
    }
    responder.resolve(nullptr);
  }

  static void on_listen(Impl& impl, std::string_view label, const Json& args, Responder& responder) {
    if (const std::string* event = json_text(args, "event")) impl.feed.listening(label, *event);
    responder.resolve(nullptr);
  }

  static void on_sprites(Impl& impl, std::string_view label, const Json& args, Responder& responder) {
    View* view = impl.find(label);
    if (!view || !view->sprites) {
      responder.reject("this window's sprites are drawn by its page");
      return;
    }
    auto report = parse_sprites_report(args);
    if (!report) {
      view->sprites->note_refused_report(report.error());
      responder.reject(report.error());
      return;
    }
    Json refused = Json::array();
    for (auto& sheet : view->sprites->show(std::move(*report))) refused.push_back(std::move(sheet));
    responder.resolve(Json{{"refused", std::move(refused)}});
  }

  static constexpr ReservedMessage kReservedMessages[] = {
      {host_messages::kDragRegionPressed, &on_drag_region_pressed},
      {kListenMessage, &on_listen},
      {kSpritesMessage, &on_sprites},
  };

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    const ResponderPtr responder = script_reply_responder(reply, jsc_value_get_context(value), target->page_alive);
    char* text = jsc_value_to_json(value, 0);
    std::optional<Json> message = text ? parse_json(text) : std::nullopt;
    g_free(text);
    const std::string* command = message ? json_text(*message, "command") : nullptr;
    if (!command) {
      responder->reject("invalid command message");
      return TRUE;
    }
    const Json* args = json_member(*message, "args");
    Json arguments = args && args->is_object() ? *args : Json::object();
    for (const auto& reserved : kReservedMessages) {
      if (*command != reserved.name) continue;
      reserved.answer(*target->impl, target->label, arguments, *responder);
      return TRUE;
    }
    auto sink = target->impl->sink;
    if (!sink || !sink->handle(target->label, *command, arguments, responder)) {
      responder->reject(command_not_found_error(*command));
    }
    return TRUE;
  }

  // Hands the window to the window manager's move, from where the button went down.
  static void begin_move(View& view, const DragGesture::Start& start) {
    if (!view.window) return;
    gtk_window_begin_move_drag(GTK_WINDOW(view.window), 1, static_cast<int>(std::lround(start.from.x)),
                               static_cast<int>(std::lround(start.from.y)), start.time);
  }

  // The pointer on the web view, seen before the page gets it (the page gets it all the same).
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS)
      static_cast<View*>(data)->drag.pressed({event->x_root, event->y_root}, event->time);
    return FALSE;
  }
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == 1) static_cast<View*>(data)->drag.released();
    return FALSE;
  }
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (auto start = view->drag.moved({event->x_root, event->y_root}, (event->state & GDK_BUTTON1_MASK) != 0,
                                      event->time)) {
      begin_move(*view, *start);
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // The sprites stay: the old page's frame, and its sprites with it, show until the new page
      // paints its first frame, whose own list the host then draws.
      view->loaded = false;
      view->watch.loading();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (view->backoff.down()) {
        MK_INFO(kTarget, "page back after its web process ended", log::text("label", view->label),
                log::number("ends", view->backoff.ends()));
      }
      view->backoff.up(std::chrono::steady_clock::now());
      view->loaded = true;
      view->watch.loaded();
      auto scripts = std::exchange(view->queued_scripts, {});
      for (const auto& script : scripts) evaluate(view->web_view, script);
      if (view->on_page) view->on_page(true, std::chrono::milliseconds(0));
    }
  }

  // A page whose web process ended (it crashed, passed the memory limit, was killed, or was ended
  // by the host because the page stopped answering) shows nothing and answers nothing until it is
  // loaded again. It always is: a page left empty would leave the bar dark and every request it
  // should show unseen. A page that keeps ending waits longer each time (ReloadBackoff).
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* why = std::exchange(view->ended_for_silence, false)       ? "stopped answering"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "ended by the host";
    const auto wait = view->backoff.ended(std::chrono::steady_clock::now());
    MK_ERROR(kTarget, "web process ended; the page is loaded again after a wait", log::text("label", view->label),
             log::text("reason", why), log::number("ends", view->backoff.ends()),
             log::number("retry_in_ms", static_cast<uint64_t>(wait.count())));
    view->loaded = false;
    view->watch.gone();
    // What was queued for the page that ended is not for the next one: that one gets the whole
    // state and every waiting request when it starts listening.
    view->queued_scripts.clear();
    if (view->reload_timer) g_source_remove(view->reload_timer);
    view->reload_timer = g_timeout_add(static_cast<guint>(wait.count()), &reload_page, view);
    if (view->on_page) view->on_page(false, std::chrono::milliseconds(0));
  }

  static gboolean reload_page(gpointer data) {
    auto* view = static_cast<View*>(data);
    view->reload_timer = 0;
    MK_INFO(kTarget, "loading the page again after its web process ended", log::text("label", view->label),
            log::number("ends", view->backoff.ends()));
    view->watch.loading();
    webkit_web_view_reload(view->web_view);
    return G_SOURCE_REMOVE;
  }

  // Every view's watch, turned on the main loop: a loaded page is asked for a beat now and then
  // (PageWatch), and one that went silent (stopped, or its script thread stuck) is ended and
  // loaded again.
  static gboolean on_watch_turn(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto now = std::chrono::steady_clock::now();
    const bool expecting = std::ranges::any_of(impl->views, [](const auto& entry) { return entry.second->watch.expecting(); });
    const auto waited = expecting ? impl->web_waits.since_last() : std::chrono::milliseconds{0};
    if (!expecting) impl->web_waits.forget();
    for (auto& [label, view] : impl->views) {
      switch (view->watch.turn(now, waited)) {
        case PageWatch::Action::Beat: ask_for_beat(*view); break;
        case PageWatch::Action::Silent: end_silent_page(*view); break;
        case PageWatch::Action::None: break;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  struct BeatCall {
    std::weak_ptr<const void> page_alive;
    View* view;
    uint64_t number;
  };

  // The page's side is the bridge's own: the script runs on the page's script thread, so a page
  // whose thread is stuck or whose process is stopped does not answer.
  static void ask_for_beat(View& view) {
    const std::string script = beat_script(view.watch.beat());
    webkit_web_view_evaluate_javascript(view.web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &on_beat_answered,
                                        new BeatCall{view.alive, &view, view.watch.beat()});
  }

  static void on_beat_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BeatCall> call(static_cast<BeatCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Whatever the script's own outcome (an exception included), the page's script thread ran it.
    // Other errors are no answer; and a page that went meanwhile is not judged by what comes after
    // (the watch takes answers only from a loaded page, and only for beats asked of it).
    const bool ran = value || (error && error->domain == WEBKIT_JAVASCRIPT_ERROR);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (ran && call->page_alive.lock()) call->view->watch.answered(call->number);
  }

  // A silent page counts as down exactly as a dead one, from when it last answered: its web
  // process (shared with the other views) is ended, and the page is loaded again as after a crash.
  static void end_silent_page(View& view) {
    const auto silent = view.watch.silent_for();
    MK_ERROR(kTarget, "page stopped answering; ending its web process", log::text("label", view.label),
             log::number("silent_ms", static_cast<uint64_t>(silent.count())),
             log::boolean("loading", !view.loaded));
    if (view.on_page) view.on_page(false, silent);
    view.ended_for_silence = true;
    webkit_web_view_terminate_web_process(view.web_view);
    // The engine reports the end of the process it ended; where there was none to end, the page
    // is brought back all the same.
    if (view.ended_for_silence) on_web_process_terminated(view.web_view, WEBKIT_WEB_PROCESS_TERMINATED_BY_API, &view);
  }

  static void on_responsive_changed(WebKitWebView* web_view, GParamSpec*, gpointer data) {
    const bool responsive = webkit_web_view_get_is_web_process_responsive(web_view);
    auto* view = static_cast<View*>(data);
    if (responsive) {
      MK_INFO(kTarget, "web process responding again", log::text("label", view->label));
    } else {
      MK_WARN(kTarget, "web process not responding", log::text("label", view->label));
    }
  }

  static void evaluate(WebKitWebView* web_view, const std::string& script) {
    webkit_web_view_evaluate_javascript(web_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    bool moved = event->x != view->last_x || event->y != view->last_y;
    bool resized = event->width != view->last_w || event->height != view->last_h;
    view->last_x = event->x;
    view->last_y = event->y;
    view->last_w = event->width;
    view->last_h = event->height;
    if (view->on_event) {
      if (resized) view->on_event(WindowEvent::Resized);
      if (moved) view->on_event(WindowEvent::Moved);
    }
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->on_event) view->on_event(WindowEvent::FocusGained);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->on_event) view->on_event(WindowEvent::FocusLost);
    return FALSE;
  }
  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->on_event) view->on_event(WindowEvent::ScaleFactorChanged);
  }
  static void on_theme(GObject*, GParamSpec*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->on_event) view->on_event(WindowEvent::ThemeChanged);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->on_event) view->on_event(WindowEvent::CloseRequested);
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    Impl* impl = target->impl;
    auto it = impl->views.find(target->label);
    if (it == impl->views.end()) return;
    View& view = *it->second;
    if (view.on_event) view.on_event(WindowEvent::Destroyed);
    if (view.reload_timer) g_source_remove(view.reload_timer);
    if (view.theme_handler) {
      g_signal_handler_disconnect(gtk_settings_get_for_screen(gtk_widget_get_screen(view.window)), view.theme_handler);
    }
    impl->views.erase(it);
  }

  // A view's content manager: the page's bridge script, and the message handler that knows the
  // view's label (the signal itself does not say which view sent a message).
  WebKitUserContentManager* content_manager_for(const WindowSpec& spec, std::weak_ptr<const void> page_alive) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(spec);
    const char* allow[] = {"mewlark://*/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    auto* target = new MessageTarget{this, spec.label, std::move(page_alive)};
    g_signal_connect_data(content, "script-message-with-reply-received::mewlark",
                          G_CALLBACK(&on_script_message), target,
                          [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); },
                          static_cast<GConnectFlags>(0));
    return content;
  }

  // What a view's web view and window answer: navigation, loading, the drag region, moves, focus,
  // scale, close and destroy, and the desktop theme (process-wide; the handler goes with the window).
  void connect_view(View* raw, GtkWidget* web, const std::string& label) {
    GtkWidget* window = raw->window;
    WebKitWebView* web_view = raw->web_view;
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(&decide_navigation), nullptr);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(&on_load_changed), raw);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), raw);
    g_signal_connect(web_view, "notify::is-web-process-responsive", G_CALLBACK(&on_responsive_changed), raw);
    g_signal_connect(web, "button-press-event", G_CALLBACK(&on_button_press), raw);
    g_signal_connect(web, "button-release-event", G_CALLBACK(&on_button_release), raw);
    g_signal_connect(web, "motion-notify-event", G_CALLBACK(&on_motion), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(&on_configure), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&on_focus_out), raw);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&on_scale), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), raw);
    g_signal_connect(window, "show", G_CALLBACK(&on_shown), this);
    // The desktop theme is process-wide; the handler goes with the window.
    raw->theme_handler = g_signal_connect(gtk_settings_get_for_screen(gtk_widget_get_screen(window)),
                                          "notify::gtk-theme-name", G_CALLBACK(&on_theme), raw);
    auto* destroy_target = new MessageTarget{this, label, {}};
    g_signal_connect_data(window, "destroy", G_CALLBACK(&on_destroy), destroy_target,
                          [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); },
                          static_cast<GConnectFlags>(0));
  }

  void deliver(View& view, const std::string& script) {
    if (view.loaded) {
      evaluate(view.web_view, script);
    } else {
      view.queued_scripts.push_back(script);
    }
  }
};

namespace {

// A top-level window as the spec asks: title, decorations, stacking, taskbar, size and its hints,
// icon, and its background (transparent, a colour, or the theme's).
GtkWidget* new_toplevel_window(const WindowSpec& spec, GdkPixbuf* icon) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);
  GdkGeometry hints{};
  int mask = 0;
  if (spec.min_size) {
    hints.min_width = spec.min_size->first;
    hints.min_height = spec.min_size->second;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (!spec.resizable) {
    // Not resizable by the user: the window manager gets a fixed size; the application still
    // resizes the window itself.
    hints.min_width = hints.max_width = spec.width;
    hints.min_height = hints.max_height = spec.height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (spec.max_size) {
    hints.max_width = spec.max_size->first;
    hints.max_height = spec.max_size->second;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  std::string css = spec.transparent ? "window { background-color: transparent; }"
                                     : spec.background_rgba
                                           ? fmt::format("window {{ background-color: rgba({},{},{},{}); }}",
                                                         (*spec.background_rgba)[0], (*spec.background_rgba)[1],
                                                         (*spec.background_rgba)[2], (*spec.background_rgba)[3] / 255.0)
                                           : std::string();
  if (!css.empty()) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  return window;
}

// The web view's own background: clear over a transparent window, else the spec's colour.
void paint_view_background(WebKitWebView* web_view, const WindowSpec& spec) {
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view, &clear);
  } else if (spec.background_rgba) {
    GdkRGBA colour{(*spec.background_rgba)[0] / 255.0, (*spec.background_rgba)[1] / 255.0,
                   (*spec.background_rgba)[2] / 255.0, (*spec.background_rgba)[3] / 255.0};
    webkit_web_view_set_background_color(web_view, &colour);
  }
}

}  // namespace

WebViewHost::WebViewHost(const AppContext& context, std::filesystem::path data_dir)
    : context_(context), impl_(std::make_unique<Impl>()) {
  tune_engine_environment();
  const std::string data = (data_dir / "data").string();
  const std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(impl_->web_context, scheme.c_str(), &serve_page_request,
                                         const_cast<AppContext*>(&context_), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (!context.default_icon_rgba.empty()) {
    auto* copy = g_memdup2(context.default_icon_rgba.data(), context.default_icon_rgba.size());
    impl_->icon = gdk_pixbuf_new_from_data(static_cast<const guchar*>(copy), GDK_COLORSPACE_RGB, TRUE, 8,
                                           context.default_icon_size, context.default_icon_size,
                                           context.default_icon_size * 4,
                                           [](guchar* p, gpointer) { g_free(p); }, nullptr);
  }
}

WebViewHost::~WebViewHost() {
  for (auto& [label, view] : impl_->views) {
    if (view->window) gtk_widget_destroy(view->window);
  }
  if (impl_->watch_timer) g_source_remove(impl_->watch_timer);
  if (impl_->icon) g_object_unref(impl_->icon);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

void WebViewHost::set_command_sink(std::shared_ptr<CommandSink> sink) { impl_->sink = std::move(sink); }

void WebViewHost::create_configured_windows() {
  for (const auto& config : context_.windows) {
    if (!config.create_at_start) continue;
    if (auto created = impl_->create_window(context_, spec_from_config(config)); !created) {
      MK_ERROR(kTarget, "failed to create window", log::text("label", config.label),
               log::display("error", created.error()));
    } else if (config.visible) {
      gtk_widget_show_all(GTK_WIDGET(*created));
    }
  }
}

std::expected<GtkWindow*, std::string> WebViewHost::Impl::create_window(const AppContext& context, const WindowSpec& spec) {
  if (find(spec.label)) return std::unexpected(fmt::format("a window labelled '{}' already exists", spec.label));
  auto view = std::make_unique<View>();
  view->label = spec.label;
  int threshold = kDefaultDragThreshold;
  g_object_get(gtk_settings_get_default(), "gtk-dnd-drag-threshold", &threshold, nullptr);
  view->drag = DragGesture(threshold);

  GtkWidget* window = new_toplevel_window(spec, icon);
  // On a layer-shell compositor the bar is a panel surface, which it must be before it is realized.
  const bool layer_bar = spec.label == "main" && bar_layer::active();
  if (layer_bar) bar_layer::make_overlay(GTK_WINDOW(window));

  WebKitUserContentManager* content = content_manager_for(spec, view->alive);

  // A later view is related to the first one so that both share one web process.
  WebKitSettings* settings = tuned_web_settings(spec);
  WebKitWebView* related = views.empty() ? nullptr : views.begin()->second->web_view;
  GtkWidget* web = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", content, "settings", settings,
                                                     nullptr))
                           : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                     "user-content-manager", content, "settings", settings,
                                                     nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  WebKitWebView* web_view = WEBKIT_WEB_VIEW(web);
  paint_view_background(web_view, spec);
  if (layer_bar) bar_layer::report_leaves_outside(web);
  if (spec.host_draws_sprites) {
    view->sprites = std::make_unique<SpriteLayer>(
        web, [&context](std::string_view path) { return context.asset(path); }, spec.sprite_probe);
    gtk_container_add(GTK_CONTAINER(window), view->sprites->widget());
    view->sprites->attach_to(window);
  } else {
    gtk_container_add(GTK_CONTAINER(window), web);
  }

  view->window = window;
  view->web_view = web_view;
  View* raw = view.get();
  connect_view(raw, web, spec.label);
  views.emplace(spec.label, std::move(view));

  gtk_widget_show(web);
  gtk_widget_realize(window);
  std::string uri = fmt::format("{}/{}", kOrigin, spec.page);
  raw->watch.loading();
  if (!watch_timer) {
    watch_timer = g_timeout_add(static_cast<guint>(PageWatch::kTurnEvery.count()), &on_watch_turn, this);
  }
  webkit_web_view_load_uri(web_view, uri.c_str());
  return GTK_WINDOW(window);
}

GtkWindow* WebViewHandles::window(const WebViewHost& host, std::string_view label) {
  auto* view = host.impl_->find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

WebKitWebView* WebViewHandles::web_view(const WebViewHost& host, std::string_view label) {
  auto* view = host.impl_->find(label);
  return view ? view->web_view : nullptr;
}

std::expected<GtkWindow*, std::string> WebViewHandles::create_window(WebViewHost& host, const WindowSpec& spec) {
  return host.impl_->create_window(host.context_, spec);
}

void WebViewHost::on_window_event(std::string_view label, std::function<void(WindowEvent)> handler) {
  if (auto* view = impl_->find(label)) view->on_event = std::move(handler);
}

void WebViewHost::on_page_state(std::string_view label, std::function<void(bool, std::chrono::milliseconds)> handler) {
  if (auto* view = impl_->find(label)) view->on_page = std::move(handler);
}

EventEmitter& WebViewHost::events() { return impl_->feed; }

void WebViewHost::post(std::function<void()> work) {
  main_loop::post(std::move(work));
}

}  // namespace mewlark::host
