/*
 * Builds the scripts that link the host with its page. bridge_script installs a frozen bridge
 * object, through which the page sends commands and registers listeners; event_dispatch_script and
 * beat_script call that object's hidden members from the host side. The bridge must be installed
 * before either of them has any effect, and a second installation in the same window returns
 * early.
 */
#include "mewlark/host/page_bridge.h"

#include <fmt/format.h>

#include "mewlark/base/json.h"
#include "mewlark/host/command_sink.h"

namespace mewlark::host {

namespace {

// Called with the window's facts: they become the bridge's first members, data the page reads.
constexpr std::string_view kBridgeFunction = R"JS((windowFacts) => {
  if (window.__MEWLARK_BRIDGE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mewlark;
  const listeners = new Map();
  const bridge = {
    ...windowFacts,
    invoke(command, args) {
      if (!channel) return Promise.reject("host bridge unavailable");
      return channel.postMessage({ command: String(command), args: args == null ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      set.add(handler);
      // A state event (the session list) comes whole to a page that starts listening, then as changes.
      if (channel) channel.postMessage({ command: "__mewlark_listen", args: { event: name } }).catch(() => {});
      return () => { set.delete(handler); };
    },
  };
  Object.defineProperty(bridge, "__dispatch", {
    value(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    },
  });
  // The host's heartbeat: answered on the page's script thread, so a stuck or stopped page is silent.
  Object.defineProperty(bridge, "__beat", { value(number) { return number; } });
  Object.freeze(bridge);
  Object.defineProperty(window, "__MEWLARK_BRIDGE__", { value: bridge, writable: false, configurable: false });
})JS";

}  // namespace

std::string command_not_found_error(std::string_view command) {
  return fmt::format("command {} not found", command);
}

// spriteProbe is left out when off, so the page finds it undefined and not false.
Json page_facts(const WindowSpec& spec) {
  Json facts{{"hostDrawsSprites", spec.host_draws_sprites}};
  if (spec.sprite_probe) facts["spriteProbe"] = true;
  return facts;
}

// The function text is an argument of the format, not the format itself, so its many braces need
// no doubling.
std::string bridge_script(const WindowSpec& spec) {
  // The facts go in as JSON text: data, never script.
  return fmt::format("({})({});", kBridgeFunction, to_json_compact(page_facts(spec)));
}

// The payload must already be valid JSON, since it is pasted in unquoted; an empty one becomes
// null. In a page without the bridge the script does nothing.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  // The event name goes in as a JSON string, the payload as the JSON text itself.
  return fmt::format(
      "window.__MEWLARK_BRIDGE__ && window.__MEWLARK_BRIDGE__.__dispatch({}, {});",
      to_json_compact(Json(std::string(event))), payload_json.empty() ? "null" : payload_json);
}

// The script evaluates to the same number, which lets an answer be matched to its beat.
std::string beat_script(uint64_t number) {
  return fmt::format("window.__MEWLARK_BRIDGE__.__beat({});", number);
}

}  // namespace mewlark::host
