#include "script_reply.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/base/json.h"
#include "mewlark/base/log.h"

#include "main_loop.h"

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib::host";

// The replies of pages whose windows were closed, never answered (script_reply.h says why). Held
// where a leak check sees them; a few at most, from commands that were running as a window closed.
// Main thread only.
void keep_back(WebKitScriptMessageReply* reply) {
  static auto& kept = *new std::vector<WebKitScriptMessageReply*>();
  kept.push_back(reply);
  MK_INFO(kTarget, "answer kept back: the window of the page that asked was closed",
          log::number("kept", static_cast<uint64_t>(kept.size())));
}

// Answers one page call through WebKit's reply object, on the main thread, exactly once.
class ScriptReplyResponder final : public Responder {
 public:
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* js, std::weak_ptr<const void> page_alive)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))),
        page_alive_(std::move(page_alive)) {}
  ~ScriptReplyResponder() override {
    // A command that never answered still settles the page's promise.
    if (!answered_.exchange(true)) finish(nullptr, std::string("command produced no reply"));
  }
  void resolve(const Json& value) override {
    if (answered_.exchange(true)) return;
    finish(std::make_unique<std::string>(to_json_compact(value)), {});
  }
  void reject(std::string error) override {
    if (answered_.exchange(true)) return;
    finish(nullptr, std::move(error));
  }

 private:
  void finish(std::unique_ptr<std::string> json, std::string error) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* js = std::exchange(js_, nullptr);
    std::shared_ptr<std::string> shared_json(json.release());
    main_loop::post([reply, js, shared_json, error = std::move(error), alive = page_alive_] {
      if (alive.expired()) {
        keep_back(reply);
        g_object_unref(js);
        return;
      }
      if (shared_json) {
        JSCValue* value = jsc_value_new_from_json(js, shared_json->c_str());
        if (value) {
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, "invalid command result");
        }
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::weak_ptr<const void> page_alive_;
  std::atomic<bool> answered_{false};
};

}  // namespace

ResponderPtr script_reply_responder(WebKitScriptMessageReply* reply, JSCContext* js,
                                    std::weak_ptr<const void> page_alive) {
  return std::make_shared<ScriptReplyResponder>(reply, js, std::move(page_alive));
}

}  // namespace mewlark::host
