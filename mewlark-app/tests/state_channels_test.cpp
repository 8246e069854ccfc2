/*
 * Checks which windows are sent which state, and when a window gets a whole session list instead
 * of a delta. The fixture puts one session into a shared AppState and feeds the channels from it;
 * tests change the sessions, call take() with the current windows, and inspect the deliveries
 * through sent(). Each take also moves on what the channels believe a window holds, so the order
 * of takes matters, and several tests begin with one whose result is ignored to bring both windows
 * up to date.
 */
#include "mewlark/app/state_channels.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/app_state.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/json.h"

namespace mewlark {
namespace {

using Window = StateChannels::Window;
using Labels = std::vector<std::string>;

// What each window was sent, per event, in one take.
struct Sent {
  std::map<std::string, std::string> payload;  // window -> payload (one event at a time here)
  size_t deliveries = 0;
};
// Keeps the deliveries of one event and spreads each over its windows. The deliveries count stays
// separate because one delivery can serve several windows: two windows with the same payload give
// two map entries but a count of 1.
Sent sent(const std::vector<StateChannels::Delivery>& deliveries, std::string_view event) {
  Sent out;
  for (const auto& d : deliveries) {
    if (d.event != event) continue;
    ++out.deliveries;
    for (const auto& w : d.windows) out.payload[w] = d.payload;
  }
  return out;
}

Session record(std::string id, int64_t at) {
  Session s;
  s.id = std::move(id);
  s.agent = "Claude";
  s.last_event_at = at;
  return s;
}

class StateChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->sessions->lock()->emplace("a", record("a", 1));
    channels_.set_feed(events::kSessions, make_session_list_feed(state_->sessions));
  }
  // Both windows are listed each time, and settings may be listed as hidden. That differs from
  // leaving a window out, which stands for a destroyed one.
  std::vector<StateChannels::Delivery> take(bool settings_visible = true) {
    return channels_.take({Window{"main", true}, Window{"settings", settings_visible}});
  }
  // A whole list is recognised by being the same text as list_sessions gives for the current
  // state, so call this before changing the sessions again.
  bool is_whole_list(const std::string& payload) const { return payload == list_sessions(*state_); }

  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
  StateChannels channels_;
};

TEST_F(StateChannelsTest, EachWindowGetsTheWholeListOnceThenOnlyChanges) {
  Sent first = sent(take(), events::kSessions);
  EXPECT_EQ(first.deliveries, 1u) << "windows that hold the same version share one payload";
  EXPECT_TRUE(is_whole_list(first.payload["main"]));
  EXPECT_TRUE(is_whole_list(first.payload["settings"]));
  EXPECT_TRUE(take().empty()) << "nothing changed, nothing sent";

  state_->sessions->lock()->at("a").agent_says = "r";
  Sent change = sent(take(), events::kSessions);
  ASSERT_EQ(change.payload.size(), 2u);
  Json delta = *parse_json(change.payload["main"]);
  ASSERT_TRUE(delta.is_object());
  // The session's agent_says field appears as "reply" in the JSON sent to the page.
  EXPECT_EQ(delta["changed"][0]["reply"], "r");
}

TEST_F(StateChannelsTest, AHiddenWindowGetsNothingAndTheWholeListWhenShownAgain) {
  take();
  state_->sessions->lock()->emplace("b", record("b", 2));
  Sent hidden = sent(take(/*settings_visible=*/false), events::kSessions);
  EXPECT_EQ(hidden.payload.size(), 1u);
  EXPECT_TRUE(hidden.payload.contains("main"));
  // Removed while settings is hidden, so that window misses both the arrival of "b" and the loss
  // of "a". When shown again it must hold exactly one session, "b".
  state_->sessions->lock()->erase("a");
  take(false);

  Sent shown = sent(take(true), events::kSessions);
  EXPECT_EQ(shown.payload.size(), 1u) << "main is up to date";
  EXPECT_TRUE(is_whole_list(shown.payload["settings"]));
  EXPECT_EQ(parse_json(shown.payload["settings"])->size(), 1u);
}

TEST_F(StateChannelsTest, APageThatStartsListeningOrAWindowThatComesBackGetsTheWholeList) {
  take();
  state_->sessions->lock()->at("a").title = "t";
  channels_.forget("main", events::kSessions);  // its page reloaded and listens again
  Sent reload = sent(take(), events::kSessions);
  EXPECT_TRUE(is_whole_list(reload.payload["main"]));
  // Settings kept its version and gets only the change, while main starts afresh. The two payloads
  // differ, so they need two deliveries.
  EXPECT_FALSE(is_whole_list(reload.payload["settings"]));
  EXPECT_EQ(reload.deliveries, 2u);

  channels_.take({Window{"main", true}});  // the settings window was destroyed
  Sent recreated = sent(take(), events::kSessions);
  // Main was present in every take and is up to date, so only the recreated window is sent
  // anything.
  EXPECT_EQ(recreated.payload.size(), 1u);
  EXPECT_TRUE(is_whole_list(recreated.payload["settings"]));

  // Another feed for the event: its versions mean nothing to what the windows hold.
  channels_.set_feed(events::kSessions, make_session_list_feed(state_->sessions));
  Sent replaced = sent(take(), events::kSessions);
  EXPECT_TRUE(is_whole_list(replaced.payload["main"]));
  EXPECT_TRUE(is_whole_list(replaced.payload["settings"]));
}

TEST_F(StateChannelsTest, AProducedStateIsBuiltOncePerSendAndResentToAWindowShownAgain) {
  take();
  int built = 0;
  auto usage = [&](int n) {
    // The count is captured by reference but n by value, because the producer runs during a later
    // take, when the parameter of usage() no longer exists.
    channels_.set_state("mewlark:usage", [&built, n] {
      ++built;
      return fmt::format(R"({{"n":{}}})", n);
    });
  };
  usage(1);
  usage(2);
  Sent both = sent(take(), "mewlark:usage");
  EXPECT_EQ(built, 1) << "only the newest producer runs, once for both windows";
  EXPECT_EQ(both.payload["main"], R"({"n":2})");
  EXPECT_EQ(both.payload["settings"], R"({"n":2})");
  EXPECT_TRUE(take().empty());

  usage(3);
  EXPECT_EQ(sent(take(false), "mewlark:usage").payload.size(), 1u);
  Sent shown = sent(take(true), "mewlark:usage");
  EXPECT_EQ(shown.payload.size(), 1u);
  EXPECT_EQ(shown.payload["settings"], R"({"n":3})");
  // The producer for 3 ran once, when only main was visible; settings later received that same
  // built payload. With the single run for 2, that makes two.
  EXPECT_EQ(built, 2);
}

// Waiting requests stand per event in the order they came; standing one again keeps its place
// and takes its new payload; a withdrawn one is gone.
TEST_F(StateChannelsTest, StandingRequestsKeepTheirOrderUntilWithdrawn) {
  channels_.stand("mewlark:permission-request", "p1", "1");
  channels_.stand("mewlark:question-request", "q1", "q");
  channels_.stand("mewlark:permission-request", "p2", "2");
  channels_.stand("mewlark:permission-request", "p1", "1b");
  EXPECT_EQ(channels_.standing("mewlark:permission-request"), (Labels{"1b", "2"}));
  EXPECT_EQ(channels_.standing("mewlark:question-request"), Labels{"q"});
  channels_.withdraw("p1");
  // Withdrawing needs only the request's id, not its event, and an id that is not standing changes
  // nothing.
  channels_.withdraw("unknown");
  EXPECT_EQ(channels_.standing("mewlark:permission-request"), Labels{"2"});
  EXPECT_TRUE(channels_.standing("mewlark:usage").empty());
}

}  // namespace
}  // namespace mewlark
