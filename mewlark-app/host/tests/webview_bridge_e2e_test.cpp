// The web-view host with real WebKitGTK views on a private X server: pages served from the
// embedded table on mewlark:// under the policy header, the command bridge with the label of
// the receiving view, events pushed to the addressed windows, and navigation kept on our origin.
//
// Run through scripts/with-desktop.sh; skips without a display.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "mewlark/host/webview_host.h"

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
try { results.echo = await b.invoke("echo", { x: 1, s: "é" }); } catch (e) { results.echoError = String(e); }
try { await b.invoke("fail", {}); } catch (e) { results.failError = (e && e.message) || String(e); }
try { await b.invoke("nope", {}); } catch (e) { results.unknownError = (e && e.message) || String(e); }
try { results.evalRan = eval("true"); } catch (e) { results.evalRan = false; }
await b.invoke("report", results);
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
    if (command == "echo") {
      responder->resolve(args);
    } else if (command == "fail") {
      responder->reject("boom");
    } else if (command == "report" || command == "report_event") {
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
    static EmbeddedAsset table[] = {{"/index.html", {}, kPage.size()}, {"/probe.js", {}, kProbe.size()}};
    table[0].compressed = page_;
    table[1].compressed = probe_;
    context_ = new AppContext(build_app_context());
    context_->assets = table;
    data_dir_ = fs::temp_directory_path() / ("mewlark-bridge-" + std::to_string(getpid()));
    host_ = new WebViewHost(*context_, data_dir_);
    sink_ = std::make_shared<RecordingSink>();
    host_->set_command_sink(sink_);
    WindowSpec main;
    main.label = "main";
    WindowSpec settings;
    settings.label = "settings";
    settings.page = "index.html?window=settings";
    ready_ = host_->create_window(main).has_value() && host_->create_window(settings).has_value();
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

  static inline std::vector<uint8_t> page_, probe_;
  static inline AppContext* context_ = nullptr;
  static inline WebViewHost* host_ = nullptr;
  static inline std::shared_ptr<RecordingSink> sink_;
  static inline fs::path data_dir_;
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

TEST_F(BridgeTest, PolicyHeaderRefusesInlineScriptAndEval) {
  const Json& report = sink_->named("report", "main").front()->args;
  EXPECT_FALSE(report["inlineRan"].get<bool>());
  EXPECT_FALSE(report["evalRan"].get<bool>());
}

TEST_F(BridgeTest, EventsReachTheWindowsTheyAddress) {
  ASSERT_TRUE(host_->emit_to("settings", "test:event", R"({"n":1})").has_value());
  ASSERT_TRUE(pump_until([] { return !sink_->named("report_event", "settings").empty(); }));
  EXPECT_EQ(sink_->named("report_event", "settings").front()->args["payload"], (Json{{"n", 1}}));
  EXPECT_TRUE(sink_->named("report_event", "main").empty());

  ASSERT_TRUE(host_->emit("test:event", "null").has_value());
  ASSERT_TRUE(pump_until([] { return !sink_->named("report_event", "main").empty() && sink_->named("report_event", "settings").size() == 2; }));
  EXPECT_TRUE(sink_->named("report_event", "main").front()->args["payload"].is_null());
}

TEST_F(BridgeTest, NavigationAwayFromOurOriginIsRefused) {
  WebKitWebView* view = host_->web_view("main");
  ASSERT_NE(view, nullptr);
  webkit_web_view_evaluate_javascript(view, "location.href = 'https://example.com/';", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  webkit_web_view_load_uri(view, "file:///etc/hostname");
  auto until = std::chrono::steady_clock::now() + 1s;
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, 2s);
  EXPECT_TRUE(is_own_origin(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
}

}  // namespace
}  // namespace mewlark::host
