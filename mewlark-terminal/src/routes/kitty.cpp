// kitty's route: the session's kitty window shown, typed into and closed through kitty's remote
// control; while kitty cannot be asked at all, the window route serves instead.

#include "routes/kitty.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "mewlark/base/clock.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/platform/kitty_remote.h"
#include "place/front.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr std::string_view kTarget = "mewlark_terminal";

bool is_decimal(std::string_view text) {
  return !text.empty() && text.size() < 20 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Pid as_pid(const Json& object, std::string_view key) {
  auto value = json_i64(object, key);
  return value && *value > 0 && *value <= INT32_MAX ? static_cast<Pid>(*value) : 0;
}

std::vector<KittyWindow> parse_ls(const Json& data) {
  std::vector<KittyWindow> out;
  if (!data.is_array()) return out;
  for (const auto& os_window : data) {
    const auto os_id = json_i64(os_window, "id").value_or(0);
    const auto platform_id = json_i64(os_window, "platform_window_id");
    const Json* tabs = json_array_member(os_window, "tabs");
    if (!tabs) continue;
    for (const auto& tab : *tabs) {
      const bool tab_active = json_bool(tab, "is_active_tab").value_or(json_bool(tab, "is_active").value_or(false));
      const Json* windows = json_array_member(tab, "windows");
      if (!windows) continue;
      for (const auto& w : *windows) {
        KittyWindow k;
        k.id = static_cast<uint64_t>(std::max<int64_t>(0, json_i64(w, "id").value_or(0)));
        k.pid = as_pid(w, "pid");
        if (const Json* fg = json_array_member(w, "foreground_processes"))
          for (const auto& p : *fg)
            if (Pid pid = as_pid(p, "pid")) k.foreground_pids.push_back(pid);
        if (const std::string* title = json_text(w, "title")) k.title = *title;
        k.active_in_tab = json_bool(w, "is_active_window").value_or(json_bool(w, "is_active").value_or(false));
        k.tab_active = tab_active;
        k.focused = json_bool(w, "is_focused").value_or(false);
        k.os_window_id = static_cast<uint64_t>(std::max<int64_t>(0, os_id));
        if (platform_id && *platform_id > 0) k.platform_window_id = *platform_id;
        out.push_back(std::move(k));
      }
    }
  }
  return out;
}

// The program kitty started in the window is the session's tab leader.
bool runs_session(const KittyWindow& w, Pid tab_leader) { return tab_leader != 0 && w.pid == tab_leader; }

std::string match_of(const KittyTarget& target) { return "id:" + target.window_id; }

}  // namespace

std::optional<KittyTarget> kitty_target_of(const SessionPlace& place) {
  const TerminalIdentity& identity = place.identity;
  if (!identity.kitty_listen_on || !identity.kitty_window_id) return std::nullopt;
  // KITTY_WINDOW_ID and KITTY_LISTEN_ON are inherited by everything started in a kitty window:
  // they name the session's window only when kitty is the session's nearest host.
  if (!host_is(place, HostProgram::Kitty) || !place.tab_leader) return std::nullopt;
  return KittyTarget{*identity.kitty_listen_on, *identity.kitty_window_id, *place.tab_leader};
}

KittyResult<KittyWindow> find_kitty_window(const KittyTarget& target) {
  if (!is_decimal(target.window_id)) return std::unexpected(KittyError{"not a kitty window id: " + target.window_id});
  if (target.tab_leader == 0)
    return std::unexpected(KittyError{"the session has no tab in kitty to check its window by"});
  auto data = platform::kitty_remote().run(target.listen_on, {"ls", Json::object(), true});
  if (!data) return std::unexpected(KittyError{data.error(), true});
  // kitty sends the window list as JSON text inside its answer.
  Json list = *data;
  if (data->is_string())
    if (auto parsed = parse_json(data->get<std::string>())) list = std::move(*parsed);
  const uint64_t id = std::stoull(target.window_id);
  for (auto& w : parse_ls(list)) {
    if (w.id != id) continue;
    if (!runs_session(w, target.tab_leader))
      return std::unexpected(KittyError{"kitty window " + target.window_id + " no longer runs this session"});
    return std::move(w);
  }
  return std::unexpected(KittyError{"kitty has no window " + target.window_id + " any more"});
}

namespace {

// Runs a command on the session's window, checked just before (and then asked `refusal`).
KittyResult<void> run_on_window(const KittyTarget& target, platform::KittyCommand command,
                                const std::function<std::optional<std::string>()>& refusal = {}) {
  if (auto window = find_kitty_window(target); !window) return std::unexpected(window.error());
  if (refusal)
    if (auto why = refusal()) return std::unexpected(KittyError{std::move(*why)});
  if (auto done = platform::kitty_remote().run(target.listen_on, command); !done)
    return std::unexpected(KittyError{done.error()});
  return {};
}

}  // namespace

KittyResult<KittyWindow> focus_kitty_window(const KittyTarget& target) {
  if (auto done = run_on_window(target, {"focus-window", {{"match", match_of(target)}}, true}); !done)
    return std::unexpected(done.error());
  auto after = find_kitty_window(target);
  if (!after) return after;
  if (!after->active_in_tab || !after->tab_active)
    return std::unexpected(KittyError{"kitty did not show window " + target.window_id});
  MK_INFO(kTarget, "kitty window shown", log::text("kitty_window", target.window_id),
          log::number("os_window", after->os_window_id));
  return after;
}

KittyResult<void> send_kitty_text(const KittyTarget& target, std::string_view text,
                                  const std::function<std::optional<std::string>()>& refusal) {
  // kitty answers a delivered send-text with nothing; its own client asks for no answer either.
  if (auto done = run_on_window(
          target, {"send-text", {{"match", match_of(target)}, {"data", "text:" + std::string(text)}}, false},
          refusal);
      !done)
    return done;
  MK_INFO(kTarget, "typed into kitty window", log::text("kitty_window", target.window_id),
          log::number("bytes", text.size()));
  return {};
}

KittyResult<void> close_kitty_window(const KittyTarget& target, std::chrono::milliseconds wait) {
  if (auto done = run_on_window(target, {"close-window", {{"match", match_of(target)}}, true}); !done) return done;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto window = find_kitty_window(target);
    if (!window && !window.error().unreachable) break;  // gone (or no longer the session's)
    // kitty quits with its last window, and its socket with it: gone once the tab leader is.
    if (!window && !platform::process_table().entry(target.tab_leader)) break;
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(KittyError{"kitty did not close window " + target.window_id});
    pause_ms(50);
  }
  MK_INFO(kTarget, "closed kitty window", log::text("kitty_window", target.window_id));
  return {};
}

namespace {

// kitty shows the session's window, then kitty's OS window is brought forward as any session's
// window is (see window/evidence.h), found by the title kitty shows for the session. nullopt when
// the session has no kitty window or kitty could not be asked; the window route then serves.
std::optional<FocusResult> focus_kitty_session(const SessionPlace& place, const RouteTimings& timings) {
  auto target = kitty_target_of(place);
  if (!target) return std::nullopt;
  auto shown = focus_kitty_window(*target);
  if (!shown && shown.error().unreachable) {
    MK_INFO(kTarget, "kitty's remote control did not answer; focusing the window instead",
            log::text("kitty_window", target->window_id), log::display("error", shown.error().text));
    return std::nullopt;
  }
  if (!shown) return std::unexpected(shown.error().text);
  // kitty's OS window: on X11 kitty names it; else the compositor finds it by the title kitty
  // shows for the session now.
  SessionPlace outer = place;
  outer.identity.console_hwnd.reset();
  if (shown->platform_window_id) outer.identity.console_hwnd = *shown->platform_window_id;
  auto raised = focus_session_window(outer, timings, shown->title);
  if (!raised) return std::unexpected("kitty shows the session's window, but " + raised.error());
  return raised;
}

// kitty's remote control; while kitty cannot be asked at all, the window route.
class KittyRoute final : public TerminalRoute {
 public:
  KittyRoute(SessionPlace place, const RouteTimings& timings, KittyTarget target, std::unique_ptr<TerminalRoute> window)
      : place_(std::move(place)), timings_(timings), target_(std::move(target)), window_(std::move(window)) {}
  std::string_view name() const override { return "kitty"; }
  RouteOutcome focus() override {
    auto shown = focus_kitty_session(place_, timings_);
    if (shown) return route_outcome(*shown);
    return unreachable("focusing the window instead", KittyError{"", true}, [&] { return window_->focus(); });
  }
  RouteOutcome type(std::string_view text) override {
    // kitty hands the text to whatever runs in front of the window's terminal: proven the
    // session's agent once kitty has shown the window still runs the session.
    auto sent = send_kitty_text(target_, text, [&] { return front_refusal(place_, KeyReader::Agent); });
    if (sent) return RouteDone{target_.tab_leader, std::nullopt, std::nullopt};
    return unreachable("answering through the window", sent.error(), [&] { return window_->type(text); });
  }
  RouteOutcome close() override {
    auto closed = close_kitty_window(target_, timings_.tab_end.window_close_wait);
    if (closed) return RouteDone{target_.tab_leader, std::nullopt, std::nullopt};
    return unreachable("ending the session's tab instead", closed.error(), [&] { return window_->close(); });
  }
  // Typing needs no window while kitty answers; through the window route it does.
  bool types_into_active_window() const override { return false; }

 private:
  template <class Fallback>
  RouteOutcome unreachable(std::string_view instead, const KittyError& error, Fallback fallback) {
    if (!error.unreachable) return std::unexpected(error.text);
    MK_WARN(kTarget, "kitty's remote control did not answer", log::text("session_id", place_.session_id),
            log::text("instead", instead), log::display("error", error.text));
    return fallback();
  }
  SessionPlace place_;
  RouteTimings timings_;
  KittyTarget target_;
  std::unique_ptr<TerminalRoute> window_;
};

}  // namespace

std::unique_ptr<TerminalRoute> make_kitty_route(const SessionPlace& place, const RouteTimings& timings,
                                                std::unique_ptr<TerminalRoute> window_route) {
  if (auto target = kitty_target_of(place))
    return std::make_unique<KittyRoute>(place, timings, std::move(*target), std::move(window_route));
  return window_route;
}

}  // namespace mewlark::terminal
