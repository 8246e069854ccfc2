// A later start of the application asks the running one for its bar through the hook pipe: the
// request shows the bar, is answered, and never passes for a hook event.

#include <gtest/gtest.h>

#include "dispatch_test_support.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/base/env.h"
#include "mewlark/ipc/instance.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark {
namespace {

using testing::Runtime;
using namespace std::chrono_literals;

// Counts page events and both ways of showing the bar.
class BarHost final : public EventEmitter, public AttentionSurface {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override {
    ++events;
    return {};
  }
  void show_main_without_activation(AttentionOutcome done) override {
    ++unfocused_shows;
    done({});
  }
  std::expected<void, AttentionFailure> show_main() override {
    ++shows;
    if (missing) return std::unexpected(AttentionFailure{.main_missing = true, .error = {}});
    return {};
  }
  std::atomic<int> events{0}, unfocused_shows{0}, shows{0};
  bool missing = false;
};

class ShowBarDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", dir_.path().string());
    env_.set("USERNAME", "tester");
  }
  std::optional<Json> send(Json message) {
    ipc::DisconnectSignal signal(runtime_.io().get_executor());
    auto reply = runtime_.spawn(handle_hook_message(app_, state_, std::move(message), signal));
    EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
    return reply.get();
  }

  testing::TempDir dir_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  testing::LogCapture logs_;
  BarHost host_;
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(AppHandle{host_, host_});
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
  Runtime runtime_;
};

TEST_F(ShowBarDispatch, ShowsTheBarWithFocusAndAnswersWithoutACard) {
  EXPECT_EQ(send(ipc::show_bar_request()), ipc::bar_shown_reply());
  EXPECT_EQ(host_.shows.load(), 1);
  EXPECT_EQ(host_.unfocused_shows.load(), 0);
  EXPECT_EQ(host_.events.load(), 0);
  EXPECT_TRUE(state_->sessions->lock()->empty());
  EXPECT_EQ(logs_.matching("another start of the application asked for the bar; showing it").size(), 1u);
}

TEST_F(ShowBarDispatch, WithoutABarTheRequestIsStillAnsweredAndTheFailureLogged) {
  host_.missing = true;
  EXPECT_EQ(send(ipc::show_bar_request()), ipc::bar_shown_reply());
  EXPECT_EQ(logs_.matching("asked for the bar, which cannot be shown error=main window missing").size(), 1u);
}

TEST_F(ShowBarDispatch, AHookPayloadOfTheSameTypeIsAnEvent) {
  // What a relay forwards is the agent's: it never raises the bar.
  EXPECT_EQ(send(Json{{"source", "claude"}, {"type", "show_bar"}, {"hook_event_name", "UserPromptSubmit"},
                      {"session_id", "s1"}, {"prompt", "hi"}}),
            std::nullopt);
  EXPECT_EQ(host_.shows.load(), 0);
  EXPECT_TRUE(state_->sessions->lock()->contains("s1"));
}

}  // namespace
}  // namespace mewlark
