#pragma once
// What each window holds of the whole-state events (the session list, the usage), so that a
// window gets the whole state first, after that only what changed since, and nothing while it is
// hidden; and the requests that stand until they are withdrawn (waiting permission requests and
// questions), which a window gets again whenever its page starts listening to them. The change feed (change_feed.h) keeps one, calls `take` when it sends, and delivers what it returns; it
// does no GTK work itself. Feeds may be set from any thread; `forget` and `take` run on the one
// thread that delivers (the host's main thread), so a window forgotten is never marked as served
// by a send already under way.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/event_emitter.h"

namespace mewlark {

class StateChannels {
 public:
  // The event's state comes from `feed` from now on; a window that held another feed's version
  // gets the whole state next.
  void set_feed(std::string_view event, std::shared_ptr<StateFeed> feed);
  // The event's whole state is what `produce` returns, read when it is sent; every call is a new
  // version, sent again to every window.
  void set_state(std::string_view event, std::function<std::string()> produce);
  // The window holds nothing of the event (its page has just started listening to it): it gets
  // the whole state next.
  void forget(std::string_view window, std::string_view event);

  struct Window {
    std::string label;
    bool visible = true;
  };
  struct Delivery {
    std::string event;
    std::string payload;
    std::vector<std::string> windows;
  };
  // What to send now: per event, the payload that brings each visible window up to date (windows
  // that hold the same version share one payload). A hidden window gets nothing and forgets what
  // it held, so it gets the whole state once it is visible again; so does a window not listed.
  std::vector<Delivery> take(const std::vector<Window>& windows);

  // A request named `key` (its request id) stands under `event` until withdrawn. Standing it
  // again under the same key keeps its place and takes the new payload.
  void stand(std::string_view event, std::string_view key, std::string payload);
  void withdraw(std::string_view key);
  // The payloads standing under `event`, in the order they were first stood.
  std::vector<std::string> standing(std::string_view event);

 private:
  struct Standing {
    std::string event;
    std::string key;
    std::string payload;
  };
  struct Channel {
    std::shared_ptr<StateFeed> feed;
    uint64_t generation = 0;  // which feed the versions belong to
  };
  struct Held {
    uint64_t generation = 0;
    uint64_t version = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Channel, std::less<>> channels_;
  std::map<std::string, std::map<std::string, Held, std::less<>>, std::less<>> held_;  // window -> event -> held
  uint64_t next_generation_ = 0;
  std::vector<Standing> standing_;  // in the order they were stood; a few at most
};

}  // namespace mewlark
