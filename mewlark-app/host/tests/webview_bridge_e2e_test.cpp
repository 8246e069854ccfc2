// The web-view host with real WebKitGTK views on a private X server: pages served from the
// embedded table on mewlark:// under the policy header, the command bridge with the label of
// the receiving view, events pushed to the addressed windows, navigation kept on our origin, and
// web links handed to the user's browser (a stand-in xdg-open on a temporary PATH).
//
// Run through scripts/with-desktop.sh; skips without a display.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "mewlark/app/app_state.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/json.h"
#include "mewlark/host/webview_host.h"
#include "webview_handles.h"

namespace mewlark::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script>window.inlineRan = true;</script>
<script type="module" src="/probe.js"></script></head><body>probe</body></html>)";

constexpr std::string_view kProbe = R"(const b = window.__MEWLARK_BRIDGE__;
const results = { inlineRan: !!window.inlineRan, bridge: !!b, search: location.search };
b.listen("test:event", (payload) => { b.invoke("report_event", { payload }); });
b.listen("mewlark:sessions", (payload) => { b.invoke("report_sessions", { payload }); });
b.listen("test:request", (payload) => { b.invoke("report_request", { payload }); });
try { results.echo = await b.invoke("echo", { x: 1, s: "é" }); } catch (e) { results.echoError = String(e); }
try { await b.invoke("fail", {}); } catch (e) { results.failError = (e && e.message) || String(e); }
try { await b.invoke("nope", {}); } catch (e) { results.unknownError = (e && e.message) || String(e); }
try { results.evalRan = eval("true"); } catch (e) { results.evalRan = false; }
results.hostDrawsSprites = b.hostDrawsSprites;
try { b.hostDrawsSprites = !b.hostDrawsSprites; } catch (e) {}
results.factsKept = b.hostDrawsSprites === results.hostDrawsSprites;
await b.invoke("report", results);
)";

// A page whose module waits at its top level for a command the test answers when it chooses.
constexpr std::string_view kWaitingPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/waits.js"></script></head><body>waits</body></html>)";
constexpr std::string_view kWaits = R"(await window.__MEWLARK_BRIDGE__.invoke("hold", {});
)";

std::vector<uint8_t> brotli(std::string_view plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::vector<uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Call {
  std::string label, command;
  Json args;
};

class RecordingSink final : public CommandSink {
 public:
  bool handle(std::string_view label, std::string_view command, const Json& args, ResponderPtr responder) override {
    calls.push_back({std::string(label), std::string(command), args});
    if (command == "hold") {
      held.push_back(responder);  // answered when the test says
    } else if (command == "echo") {
      responder->resolve(args);
    } else if (command == "fail") {
      responder->reject("boom");
    } else if (command == "report" || command == "report_event" || command == "report_sessions" ||
               command == "report_request") {
      responder->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
  std::vector<const Call*> named(std::string_view command, std::string_view label) const {
    std::vector<const Call*> out;
    for (const auto& call : calls) {
      if (call.command == command && call.label == label) out.push_back(&call);
    }
    return out;
  }
  std::vector<Call> calls;
  std::vector<ResponderPtr> held;
};

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return;
    page_ = brotli(kPage);
    probe_ = brotli(kProbe);
    waiting_page_ = brotli(kWaitingPage);
    waits_ = brotli(kWaits);
    static EmbeddedAsset table[] = {{"/index.html", {}, kPage.size()},
                                    {"/probe.js", {}, kProbe.size()},
                                    {"/waits.html", {}, kWaitingPage.size()},
                                    {"/waits.js", {}, kWaits.size()}};
    table[0].compressed = page_;
    table[1].compressed = probe_;
    table[2].compressed = waiting_page_;
    table[3].compressed = waits_;
    context_ = new AppContext(build_app_context());
    context_->assets = table;
    data_dir_ = fs::temp_directory_path() / ("mewlark-bridge-" + std::to_string(getpid()));
    // xdg-open stands in as a script that writes its argument count and arguments, one per line.
    fs::create_directories(data_dir_ / "bin");
    opened_log_ = data_dir_ / "opened.txt";
    {
      std::ofstream script(data_dir_ / "bin" / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << opened_log_.string() << "'\n";
    }
    fs::permissions(data_dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", ((data_dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    host_ = new WebViewHost(*context_, data_dir_);
    sink_ = std::make_shared<RecordingSink>();
    host_->set_command_sink(sink_);
    WindowSpec main;
    main.label = "main";
    WindowSpec settings;
    settings.label = "settings";
    settings.page = "index.html?window=settings";
    ready_ = WebViewHandles::create_window(*host_, main).has_value() &&
             WebViewHandles::create_window(*host_, settings).has_value();
    // State events go to visible windows only.
    if (ready_) {
      gtk_widget_show_all(GTK_WIDGET(WebViewHandles::window(*host_, "main")));
      gtk_widget_show_all(GTK_WIDGET(WebViewHandles::window(*host_, "settings")));
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!data_dir_.empty()) fs::remove_all(data_dir_, ec);
  }
  void SetUp() override {
    if (!host_) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ready_);
    ASSERT_TRUE(pump_until([] { return !sink_->named("report", "main").empty() && !sink_->named("report", "settings").empty(); }))
        << "the pages did not report";
  }

  static const std::vector<Call>& sink_calls() { return sink_->calls; }
  // The index in the page's calls of the first `command` report from `from` on whose payload holds
  // `id` (a request's "id", or a session of the list), or -1.
  static long report_index(std::string_view command, std::string_view label, size_t from, std::string_view id) {
    const auto& calls = sink_->calls;
    for (size_t i = from; i < calls.size(); ++i) {
      const Call& call = calls[i];
      if (call.command != command || call.label != label) continue;
      const Json& payload = call.args["payload"];
      if (payload.is_object() && payload.value("id", "") == id) return static_cast<long>(i);
      const Json& records = payload.is_array() ? payload : payload.value("changed", Json::array());
      for (const Json& r : records)
        if (r.value("id", "") == id) return static_cast<long>(i);
    }
    return -1;
  }

  static inline std::vector<uint8_t> page_, probe_, waiting_page_, waits_;
  static inline AppContext* context_ = nullptr;
  static inline WebViewHost* host_ = nullptr;
  static inline std::shared_ptr<RecordingSink> sink_;
  static inline fs::path data_dir_;
  static inline fs::path opened_log_;
  static inline bool ready_ = false;
};

TEST_F(BridgeTest, CommandsCarryTheReceivingViewsLabelAndAnswerBothWays) {
  for (const char* label : {"main", "settings"}) {
    const Json& report = sink_->named("report", label).front()->args;
    EXPECT_TRUE(report["bridge"].get<bool>()) << label;
    EXPECT_EQ(report["echo"], (Json{{"s", "é"}, {"x", 1}})) << label;
    EXPECT_EQ(report["failError"], "boom") << label;
    EXPECT_EQ(report["unknownError"], "command nope not found") << label;
  }
  EXPECT_EQ(sink_->named("report", "settings").front()->args["search"], "?window=settings");
  EXPECT_EQ(sink_->named("report", "main").front()->args["search"], "");
}

TEST_F(BridgeTest, ThePageLearnsFromItsBridgeWhetherTheHostDrawsItsSprites) {
  WindowSpec spec;
  spec.label = "host-sprites";
  spec.host_draws_sprites = true;
  ASSERT_TRUE(WebViewHandles::create_window(*host_, spec).has_value());
  ASSERT_TRUE(pump_until([] { return !sink_->named("report", "host-sprites").empty(); }));
  const Json& drawn = sink_->named("report", "host-sprites").front()->args;
  const Json& own = sink_->named("report", "main").front()->args;
  EXPECT_EQ(drawn["hostDrawsSprites"], true);
  EXPECT_EQ(own["hostDrawsSprites"], false);
  // The page reads the fact; it cannot change it.
  EXPECT_EQ(drawn["factsKept"], true);
  EXPECT_EQ(own["factsKept"], true);
  gtk_widget_destroy(GTK_WIDGET(WebViewHandles::window(*host_, "host-sprites")));
  EXPECT_EQ(WebViewHandles::window(*host_, "host-sprites"), nullptr);
}

// The page's command round trip: an invoke answered by the host, seen by the page. Empty when the
// page did not get its answer within the limit.
std::string page_round_trip(WebKitWebView* view) {
  static std::optional<std::string> answer;
  answer.reset();
  webkit_web_view_call_async_javascript_function(
      view, "return JSON.stringify(await window.__MEWLARK_BRIDGE__.invoke('echo', {n: 5}));",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        char* text = value ? jsc_value_to_string(value) : nullptr;
        answer = text ? text : "";
        g_free(text);
        if (value) g_object_unref(value);
      },
      nullptr);
  pump_until([] { return answer.has_value(); }, 5s);
  return answer.value_or("");
}

// A window whose page waits for a command can be closed (the user closes the settings window while
// one of its commands runs). When the page waited at its module's top level, an answer to the
// closed page, or its call dropped unanswered, could send the web process it shares with the other
// windows into a loop at full CPU, in about half the closings: the other windows stopped answering,
// getting their events and refusing navigation. After a few closings they still answer.
TEST_F(BridgeTest, AWindowClosedWhileItsPageWaitsLeavesTheOtherWindowsWorking) {
  for (int round = 0; round < 4; ++round) {
    WindowSpec spec;
    spec.label = fmt::format("closing-{}", round);
    spec.page = "waits.html";
    ASSERT_TRUE(WebViewHandles::create_window(*host_, spec).has_value());
    ASSERT_TRUE(pump_until([&] { return !sink_->named("hold", spec.label).empty(); })) << spec.label;
    gtk_widget_destroy(GTK_WIDGET(WebViewHandles::window(*host_, spec.label)));
    // Odd rounds answer the closed page; even ones drop its call unanswered.
    if (round % 2) sink_->held.front()->resolve(Json{{"late", true}});
    sink_->held.clear();
    pump_until([] { return false; }, 100ms);
  }
  for (const char* label : {"main", "settings", "main"})
    EXPECT_EQ(page_round_trip(WebViewHandles::web_view(*host_, label)), R"({"n":5})") << label;
}

TEST_F(BridgeTest, PolicyHeaderRefusesInlineScriptAndEval) {
  const Json& report = sink_->named("report", "main").front()->args;
  EXPECT_FALSE(report["inlineRan"].get<bool>());
  EXPECT_FALSE(report["evalRan"].get<bool>());
}

TEST_F(BridgeTest, EventsReachTheWindowsTheyAddress) {
  // One window's page is given the event the way the host delivers to the windows it addresses.
  const std::string addressed = event_dispatch_script("test:event", R"({"n":1})");
  webkit_web_view_evaluate_javascript(WebViewHandles::web_view(*host_, "settings"), addressed.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pump_until([] { return !sink_->named("report_event", "settings").empty(); }));
  EXPECT_EQ(sink_->named("report_event", "settings").front()->args["payload"], (Json{{"n", 1}}));
  EXPECT_TRUE(sink_->named("report_event", "main").empty());

  ASSERT_TRUE(host_->events().emit("test:event", "null").has_value());
  ASSERT_TRUE(pump_until([] { return !sink_->named("report_event", "main").empty() && sink_->named("report_event", "settings").size() == 2; }));
  EXPECT_TRUE(sink_->named("report_event", "main").front()->args["payload"].is_null());
}

// A burst of session lists (every hook event sends the whole list) reaches each page as a few
// deliveries ending with the newest, not as one script per event queued on the main loop.
TEST_F(BridgeTest, ABurstOfSessionListsReachesThePagesAsTheNewest) {
  constexpr int kBurst = 500;
  std::thread sender([] {
    for (int i = 0; i < kBurst; ++i)
      (void)host_->events().emit_state("mewlark:sessions", [payload = fmt::format(R"({{"n":{}}})", i)] { return payload; });
  });
  sender.join();
  auto newest = [](const char* label) {
    auto got = sink_->named("report_sessions", label);
    return !got.empty() && got.back()->args["payload"]["n"] == kBurst - 1;
  };
  ASSERT_TRUE(pump_until([&] { return newest("main") && newest("settings"); }));
  pump_until([] { return false; }, 300ms);  // anything still queued arrives meanwhile
  for (const char* label : {"main", "settings"}) {
    auto got = sink_->named("report_sessions", label);
    EXPECT_LE(got.size(), 5u) << label;
    EXPECT_EQ(got.back()->args["payload"]["n"], kBurst - 1) << label;
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_LT(got[i - 1]->args["payload"]["n"].get<int>(), got[i]->args["payload"]["n"].get<int>()) << label;
  }
}

// The session list a page holds after the payloads it was sent from the first whole list on: a
// whole list (an array) replaces it, changes are merged by id.
std::map<std::string, Json> page_list(const std::vector<const Call*>& reports, size_t from) {
  std::map<std::string, Json> held;
  for (size_t i = from; i < reports.size(); ++i) {
    const Json& payload = reports[i]->args["payload"];
    if (payload.is_array()) {
      held.clear();
      for (const Json& r : payload) held[r["id"]] = r;
      continue;
    }
    for (const Json& r : payload["changed"]) held[r["id"]] = r;
    for (const Json& id : payload["removed"]) held.erase(id.get<std::string>());
  }
  return held;
}

std::map<std::string, Json> by_id(const Json& list) {
  std::map<std::string, Json> out;
  for (const Json& r : list) out[r["id"]] = r;
  return out;
}

// Forwards to the real host and counts the times it reads the store's session list.
class CountingEmitter final : public EventEmitter {
 public:
  explicit CountingEmitter(WebViewHost& host) : host_(host) {}
  class CountingFeed final : public StateFeed {
   public:
    CountingFeed(std::shared_ptr<StateFeed> inner, std::atomic<int>& reads) : inner(std::move(inner)), reads(reads) {}
    uint64_t refresh() override {
      ++reads;
      return inner->refresh();
    }
    std::string payload_since(std::optional<uint64_t> since) override { return inner->payload_since(since); }
    std::shared_ptr<StateFeed> inner;
    std::atomic<int>& reads;
  };
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    return host_.events().emit(event, payload);
  }
  std::expected<void, std::string> emit_feed(std::string_view event, std::shared_ptr<StateFeed> feed) override {
    std::lock_guard lock(mutex_);
    if (!wrapped_ || wrapped_->inner != feed) wrapped_ = std::make_shared<CountingFeed>(feed, reads);
    return host_.events().emit_feed(event, wrapped_);
  }
  std::atomic<int> reads{0};

 private:
  WebViewHost& host_;
  std::mutex mutex_;
  std::shared_ptr<CountingFeed> wrapped_;
};

Session bench_session(int i) {
  Session s;
  s.id = fmt::format("s{}", i % 40);
  s.agent = "Claude";
  s.status = i % 3 ? SessionStatus::Active : SessionStatus::Idle;
  s.last_event_at = 1000 + i;
  s.last_event_seq = static_cast<uint64_t>(i + 1);
  return s;
}

// Every hook event asks for the session list. During a burst the store is read a few times, not
// once per event; each page gets the whole list first, then only changes, and ends with exactly
// what list_sessions returns, a session removed mid-burst included.
TEST_F(BridgeTest, ABurstOfSessionUpdatesReadsTheStoreAFewTimesAndEndsWithTheStore) {
  constexpr int kBurst = 500;
  const size_t seen_main = sink_->named("report_sessions", "main").size();
  const size_t seen_settings = sink_->named("report_sessions", "settings").size();
  auto state = make_app_state({}, nullptr);
  CountingEmitter emitter(*host_);
  std::thread sender([&] {
    for (int i = 0; i < kBurst; ++i) {
      Session s = bench_session(i);
      state->sessions->lock()->insert_or_assign(s.id, std::move(s));
      if (i == kBurst - 2) state->sessions->lock()->erase("s7");
      emit_sessions_update(emitter, *state);
    }
  });
  sender.join();
  const Json expected = *parse_json(list_sessions(*state));
  ASSERT_EQ(expected.size(), 39u);
  auto reached = [&](const char* label, size_t seen) {
    return page_list(sink_->named("report_sessions", label), seen) == by_id(expected);
  };
  ASSERT_TRUE(pump_until([&] { return reached("main", seen_main) && reached("settings", seen_settings); }));
  pump_until([] { return false; }, 300ms);  // anything still queued arrives meanwhile
  EXPECT_LE(emitter.reads.load(), 5);
  for (auto [label, seen] : {std::pair{"main", seen_main}, std::pair{"settings", seen_settings}}) {
    auto got = sink_->named("report_sessions", label);
    ASSERT_GT(got.size(), seen) << label;
    EXPECT_TRUE(got[seen]->args["payload"].is_array()) << label << ": the first list after a new feed is whole";
    EXPECT_EQ(page_list(got, seen), by_id(expected)) << label;
  }

  // One more change: only that record goes out.
  state->sessions->lock()->at("s3").agent_says = "done";
  emit_sessions_update(emitter, *state);
  // Both pages get it; waiting for both leaves nothing of this test in flight for the next one.
  ASSERT_TRUE(pump_until([&] {
    return sink_->named("report_sessions", "main").back()->args["payload"].is_object() &&
           sink_->named("report_sessions", "settings").back()->args["payload"].is_object();
  }));
  const Json& delta = sink_->named("report_sessions", "main").back()->args["payload"];
  ASSERT_EQ(delta["changed"].size(), 1u);
  EXPECT_EQ(delta["changed"][0]["reply"], "done");
  EXPECT_TRUE(delta["removed"].empty());
}

// A hidden window is sent nothing; shown again, it gets the whole current list. A page that
// reloads gets the whole list as soon as it listens again.
TEST_F(BridgeTest, AHiddenWindowOrAReloadedPageGetsTheWholeListFirst) {
  auto state = make_app_state({}, nullptr);
  CountingEmitter emitter(*host_);
  for (int i = 0; i < 3; ++i) {
    Session s = bench_session(i);
    state->sessions->lock()->insert_or_assign(s.id, std::move(s));
  }
  const size_t seen_settings = sink_->named("report_sessions", "settings").size();
  emit_sessions_update(emitter, *state);
  // Wait for this feed's whole list itself: a report still on its way from before (an earlier
  // change) would otherwise pass for it, and this one would then arrive after the window hid.
  const Json first_list = *parse_json(list_sessions(*state));
  ASSERT_TRUE(pump_until([&] {
    auto got = sink_->named("report_sessions", "settings");
    for (size_t i = seen_settings; i < got.size(); ++i)
      if (got[i]->args["payload"] == first_list) return true;
    return false;
  }));

  GtkWidget* settings = GTK_WIDGET(WebViewHandles::window(*host_, "settings"));
  gtk_widget_hide(settings);
  const size_t hidden_at = sink_->named("report_sessions", "settings").size();
  const size_t main_at = sink_->named("report_sessions", "main").size();
  state->sessions->lock()->erase("s0");
  state->sessions->lock()->at("s1").title = "while hidden";
  emit_sessions_update(emitter, *state);
  ASSERT_TRUE(pump_until([&] { return sink_->named("report_sessions", "main").size() > main_at; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(sink_->named("report_sessions", "settings").size(), hidden_at) << "sent to a hidden window";

  gtk_widget_show_all(settings);
  ASSERT_TRUE(pump_until([&] { return sink_->named("report_sessions", "settings").size() > hidden_at; }));
  EXPECT_EQ(sink_->named("report_sessions", "settings")[hidden_at]->args["payload"], *parse_json(list_sessions(*state)));

  const size_t reports = sink_->named("report", "main").size();
  const size_t before_reload = sink_->named("report_sessions", "main").size();
  webkit_web_view_reload(WebViewHandles::web_view(*host_, "main"));
  ASSERT_TRUE(pump_until([&] { return sink_->named("report", "main").size() > reports; }));
  ASSERT_TRUE(pump_until([&] { return sink_->named("report_sessions", "main").size() > before_reload; }));
  EXPECT_EQ(sink_->named("report_sessions", "main")[before_reload]->args["payload"], *parse_json(list_sessions(*state)));
}

// A request reaches a page after the session change made before it, not ahead of it (the list
// waits for its coalescing turn, the request did not). A page that starts listening again (a
// reload) is sent the session list and then every request still standing, in order, and none
// that was withdrawn.
TEST_F(BridgeTest, RequestsFollowTheSessionStateAndStandForAReloadedPage) {
  auto state = make_app_state({}, nullptr);
  CountingEmitter emitter(*host_);
  const size_t from = sink_calls().size();
  Session waiting = bench_session(1);
  waiting.id = "waiting-session";
  waiting.status = SessionStatus::Awaiting;
  state->sessions->lock()->insert_or_assign(waiting.id, waiting);
  emit_sessions_update(emitter, *state);
  ASSERT_TRUE(host_->events().emit_standing("test:request", "r1", R"({"id":"r1"})").has_value());
  ASSERT_TRUE(host_->events().emit_standing("test:request", "r2", R"({"id":"r2"})").has_value());
  ASSERT_TRUE(host_->events().emit_standing("test:request", "r3", R"({"id":"r3"})").has_value());
  ASSERT_TRUE(pump_until([&] { return report_index("report_request", "main", from, "r3") >= 0; }));
  const long list_at = report_index("report_sessions", "main", from, "waiting-session");
  ASSERT_GE(list_at, 0);
  EXPECT_LT(list_at, report_index("report_request", "main", from, "r1")) << "the request overtook its session";

  host_->events().withdraw_standing("r2");
  const size_t reports = sink_->named("report", "main").size();
  const size_t before_reload = sink_calls().size();
  webkit_web_view_reload(WebViewHandles::web_view(*host_, "main"));
  ASSERT_TRUE(pump_until([&] { return sink_->named("report", "main").size() > reports; }));
  ASSERT_TRUE(pump_until([&] { return report_index("report_request", "main", before_reload, "r3") >= 0; }))
      << "a standing request was not sent to the reloaded page";
  pump_until([] { return false; }, 300ms);
  const long r1 = report_index("report_request", "main", before_reload, "r1");
  EXPECT_GE(r1, 0);
  EXPECT_LT(r1, report_index("report_request", "main", before_reload, "r3")) << "out of order";
  EXPECT_EQ(report_index("report_request", "main", before_reload, "r2"), -1) << "a withdrawn request came back";
  const long list = report_index("report_sessions", "main", before_reload, "waiting-session");
  EXPECT_GE(list, 0);
  EXPECT_LT(list, r1);
  host_->events().withdraw_standing("r1");
  host_->events().withdraw_standing("r3");
}

TEST_F(BridgeTest, NavigationAwayFromOurOriginIsRefused) {
  WebKitWebView* view = WebViewHandles::web_view(*host_, "main");
  ASSERT_NE(view, nullptr);
  webkit_web_view_evaluate_javascript(view, "location.href = 'https://example.com/';", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  webkit_web_view_load_uri(view, "file:///etc/hostname");
  auto until = std::chrono::steady_clock::now() + 1s;
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, 2s);
  EXPECT_TRUE(is_own_origin(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Clicks, as the user would, a link put into the main page (real pointer events on the view).
void click_link(WebKitWebView* view, std::string_view href, bool new_window) {
  std::string script = fmt::format(
      "(() => {{ document.querySelectorAll('a.probe-link').forEach(a => a.remove());"
      " const a = document.createElement('a'); a.className = 'probe-link'; a.textContent = 'link';"
      " a.href = {}; {} a.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:40px;display:block';"
      " document.body.appendChild(a); }})()",
      nlohmann::json(std::string(href)).dump(), new_window ? "a.target = '_blank'; a.rel = 'noreferrer';" : "");
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto settle = std::chrono::steady_clock::now() + 300ms;
  pump_until([&] { return std::chrono::steady_clock::now() > settle; }, 1s);
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = 20;
    event->button.y = 20;
    event->button.button = 1;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(BridgeTest, WebLinksOpenInTheBrowserAndTheViewStaysOnOurPage) {
  WebKitWebView* view = WebViewHandles::web_view(*host_, "main");
  ASSERT_NE(view, nullptr);
  GtkWidget* window = GTK_WIDGET(WebViewHandles::window(*host_, "main"));
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
  const std::string page = webkit_web_view_get_uri(view);
  // The top-level windows of this process: a link must open no web view of its own.
  auto windows_open = [] {
    GList* all = gtk_window_list_toplevels();
    size_t count = 0;
    for (GList* item = all; item; item = item->next)
      if (gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) ++count;
    g_list_free(all);
    return count;
  };
  const size_t windows_before = windows_open();

  // Refused schemes never reach xdg-open, whether the link opens a new window or not.
  for (const char* href : {"javascript:window.leaked=1", "file:///etc/hostname", "data:text/html,x"}) {
    click_link(view, href, true);
    click_link(view, href, false);
  }
  // The release notes link (a new window) and a plain link to a web page both leave for the browser.
  click_link(view, "https://mewlark.zelkora.com/releases/5.2.0?a=1&b=$(id)", true);
  ASSERT_TRUE(pump_until([&] { return read_file(opened_log_).find("releases") != std::string::npos; }, 10s))
      << "xdg-open was not run for the release notes";
  click_link(view, "http://example.com/notes", false);
  ASSERT_TRUE(pump_until([&] { return read_file(opened_log_).find("notes") != std::string::npos; }, 10s))
      << "xdg-open was not run for a plain link";
  auto settle = std::chrono::steady_clock::now() + 500ms;
  pump_until([&] { return std::chrono::steady_clock::now() > settle; }, 1s);

  // One argument each, passed as is (no shell), and nothing for the refused links.
  EXPECT_EQ(read_file(opened_log_),
            "1\nhttps://mewlark.zelkora.com/releases/5.2.0?a=1&b=$(id)\n1\nhttp://example.com/notes\n");
  EXPECT_EQ(webkit_web_view_get_uri(view), page);
  EXPECT_EQ(windows_open(), windows_before) << "a link opened a web view of its own";
}

// The web processes of this test's own views: its children of that name.
std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> out;
  const std::string parent = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Last: a page whose web process was killed is loaded again and answers as before.
TEST_F(BridgeTest, APageWhoseWebProcessWasKilledComesBack) {
  const auto before = own_web_processes();
  ASSERT_FALSE(before.empty()) << "no web process of this test's views found";
  const size_t main_reports = sink_->named("report", "main").size();
  const size_t settings_reports = sink_->named("report", "settings").size();
  for (pid_t pid : before) ::kill(pid, SIGKILL);
  EXPECT_TRUE(pump_until([&] {
    return sink_->named("report", "main").size() > main_reports &&
           sink_->named("report", "settings").size() > settings_reports;
  })) << "the pages did not come back after their web processes were killed";
  for (const char* label : {"main", "settings"}) {
    EXPECT_TRUE(is_own_origin(webkit_web_view_get_uri(WebViewHandles::web_view(*host_, label)))) << label;
  }
}

}  // namespace
}  // namespace mewlark::host
