// The real mewlark-app on headless sway started with the config Debian ships (/etc/sway/config, its
// own swaybar at the top; no line added), where the bar is a layer-shell overlay. Checked the way
// a user sees it, from sway's own picture of the output (grim): the bar at the top centre after
// start and in every picture of bursts while it opens, closes, grows and shrinks; on every
// workspace; closed when a real pointer leaves it onto foot (a native Wayland window) and onto the
// bare desktop; clicks beside it reaching the window below; the focus never taken from foot.
//
// sway refuses to run as root: run_as_compositor_user.sh runs this as an ordinary user. The seat
// of the headless backend has no pointer: mewlark-virtual-pointer adds one, which sway's own
// `seat - cursor` commands move and press.

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spawn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor_support.h"

#include "bar_frames.h"
#include "compositor_app_support.h"
#include "sway_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using mewlark::host::testing::bar_frame_fault;
using mewlark::host::testing::BarFrameRule;
using mewlark::terminal::testing::HeadlessDesktop;
using mewlark::terminal::testing::installed;
using mewlark::terminal::testing::wait_until;

constexpr uint32_t kDesk = 0xFF00FF;

// A picture of part of the output: RGB words, row by row.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  double at_ms = 0;  // when it was asked for, from the burst's start
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

std::optional<Picture> read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, depth = 0;
  if (!(in >> magic >> width >> height >> depth) || magic != "P6" || depth != 255 || width <= 0 || height <= 0)
    return std::nullopt;
  in.get();
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return std::nullopt;
  Picture picture{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height), 0};
  for (size_t i = 0; i < picture.px.size(); ++i)
    picture.px[i] = (uint32_t{rgb[i * 3]} << 16) | (uint32_t{rgb[i * 3 + 1]} << 8) | rgb[i * 3 + 2];
  return picture;
}

class LayerBarOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* app = std::getenv("MEWLARK_APP_BIN");
    const char* pointer = std::getenv("MEWLARK_VIRTUAL_POINTER");
    if (!app || !pointer) GTEST_SKIP() << "MEWLARK_APP_BIN and MEWLARK_VIRTUAL_POINTER name the programs";
    for (const char* program : {"sway", "swaymsg", "grim", "foot"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    if (!std::filesystem::exists("/etc/sway/config")) GTEST_SKIP() << "sway's shipped config is not there";
    if (::getuid() == 0) GTEST_SKIP() << "sway refuses to run as root: run through run_as_compositor_user.sh";

    auto& env = desktop_.env();
    sway_ = mewlark::host::testing::start_headless_sway(desktop_, "/etc/sway/config");
    if (!sway_)
      GTEST_SKIP() << "headless sway did not start here:\n" << desktop_.log_tail("sway");
    for (const auto& entry : env) env_text_.push_back(entry.first + "=" + entry.second);

    desktop_.start("pointer", {pointer});
    ASSERT_TRUE(wait_until([&] { return desktop_.log_tail("pointer").find("ready") != std::string::npos; }, 10s))
        << desktop_.log_tail("pointer");
    const auto outputs = nlohmann::json::parse(swaymsg({"-t", "get_outputs", "-r"}), nullptr, false);
    ASSERT_TRUE(outputs.is_array() && !outputs.empty()) << desktop_.log_tail("sway");
    output_width_ = outputs[0]["rect"].value("width", 0);
    output_height_ = outputs[0]["rect"].value("height", 0);
    ASSERT_GT(output_width_, 700);
    // The desktop one colour where no window is, as a user's wallpaper would be behind the bar.
    swaymsg({"output", "*", "bg", "#ff00ff", "solid_color"});
    // swaybar has drawn once its clock shows; its colour beside the bar's place is the bar's top
    // row's surroundings.
    // (the same twice in a row: swaybar has settled).
    ASSERT_TRUE(wait_until([&] {
      auto shot = grab(0, 0, output_width_, 8);
      if (!shot) return false;
      const uint32_t colour = shot->at(output_width_ / 2, 2);
      const bool settled = colour == swaybar_ && colour != kDesk && colour != 0;
      swaybar_ = colour;
      return settled;
    }, 15s)) << "swaybar never showed";

    mewlark::host::testing::fresh_user_folders(env, desktop_.dir() + "/user");
    env["SPDLOG_LEVEL"] = "debug";
    prepare();
    if (HasFatalFailure() || IsSkipped()) return;
    app_ = desktop_.start("app", {app});
  }

  // What a test sets up before the app starts.
  virtual void prepare() {}

  std::string swaymsg(std::vector<std::string> args) { return mewlark::host::testing::swaymsg(desktop_, std::move(args)); }

  // sway's picture of the output's rectangle at x, y (grim); none when grim failed. Safe from
  // several threads at once (each names its own file).
  std::optional<Picture> grab(int x, int y, int width, int height) {
    const std::string file = fmt::format("{}/shot-{}.ppm", desktop_.dir(), shot_number_++);
    std::vector<std::string> args = {"grim", "-g", fmt::format("{},{} {}x{}", x, y, width, height), "-t", "ppm", file};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env_text_;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (!desktop_.env().contains(name) && name != "WAYLAND_DISPLAY" && name != "DISPLAY") env_text.push_back(entry);
    }
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grim", nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto picture = read_ppm(file);
    std::filesystem::remove(file);
    return picture;
  }

  // How the top of the output shows the bar now: the run of pixels around the centre of row 2
  // that are not swaybar's.
  struct Span {
    int left = 0, right = -1;
    int width() const { return right - left + 1; }
  };
  std::optional<Span> bar_span(int output_x = 0) {
    auto shot = grab(output_x, 0, output_width_, 8);
    if (!shot) return std::nullopt;
    const int c = output_width_ / 2;
    if (shot->at(c, 2) == swaybar_) return Span{};
    Span span{c, c};
    while (span.left > 0 && shot->at(span.left - 1, 2) != swaybar_) --span.left;
    while (span.right < output_width_ - 1 && shot->at(span.right + 1, 2) != swaybar_) ++span.right;
    return span;
  }
  bool bar_width_is(int low, int high, std::chrono::milliseconds limit, int output_x = 0) {
    return wait_until([&] {
      auto span = bar_span(output_x);
      return span && span->width() >= low && span->width() <= high;
    }, limit);
  }
  std::string span_text() {
    auto span = bar_span();
    return span ? fmt::format("the bar's top row runs from {} to {} ({} px)", span->left, span->right, span->width())
                : std::string("no picture");
  }

  // Whether the app still runs, and how it ended if not; with the ends of its and sway's logs.
  std::string app_state() {
    int status = 0;
    const pid_t ended = ::waitpid(app_, &status, WNOHANG);
    const std::string state = ended == 0 ? "the app runs"
                              : ended == app_ ? (WIFSIGNALED(status) ? fmt::format("the app died of signal {}", WTERMSIG(status))
                                                                     : fmt::format("the app exited with {}", WEXITSTATUS(status)))
                                              : "the app's state is unknown";
    return state + "\napp: " + desktop_.log_tail("app") + "\nsway: " + desktop_.log_tail("sway");
  }

  void point_at(int x, int y) { mewlark::host::testing::sway_point_at(desktop_, x, y); }
  void click_at(int x, int y) { mewlark::host::testing::sway_click_at(desktop_, x, y); }

  // Rests the pointer on the pill until the bar is open, a pixel of movement now and then as a
  // resting hand gives.
  bool open_by_hover() {
    int nudges = 0;
    const auto started = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
          const auto due = (std::chrono::steady_clock::now() - started) / 1s;
          if (nudges <= due) point_at(output_width_ / 2 + (nudges++ % 2), 15);
          auto span = bar_span();
          return span && span->width() > 400;
        },
        30s);
  }

  std::optional<int> focused_pid() { return mewlark::host::testing::sway_focused_pid(desktop_); }

  // A window of `pid`'s rectangle on the output: x, y, width, height.
  std::optional<std::array<int, 4>> window_of(pid_t pid) {
    auto node = mewlark::host::testing::sway_node(
        desktop_, [&](const nlohmann::json& n) { return n.value("pid", 0) == pid && n.contains("rect"); });
    if (!node) return std::nullopt;
    const auto& r = (*node)["rect"];
    return std::array<int, 4>{r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)};
  }

  bool hook(const std::string& payload) {
    const char* relay = std::getenv("MEWLARK_HOOK_BIN");
    const pid_t pid = desktop_.start("relay", {"sh", "-c", "printf '%s' \"$1\" | \"$2\"", "sh", payload, relay});
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool session(const std::string& id, bool start) {
    return hook(start ? fmt::format(R"({{"hook_event_name":"UserPromptSubmit","session_id":"{}","cwd":"/tmp","prompt":"Refactor the parser"}})", id)
                      : fmt::format(R"({{"hook_event_name":"SessionEnd","session_id":"{}","cwd":"/tmp"}})", id));
  }

  // Pictures of the bar's part of the output taken one after another by a few grims at once
  // while `act` runs, each judged for the whole bar at the top centre over the magenta desk
  // (swaybar's strip counts as desk). Returns the faults, the first few kept as PPM files.
  struct Burst {
    size_t pictures = 0;
    double median_gap_ms = 0;
    std::vector<std::string> faults;
    // The width of the bar's top row in each picture, in the order they were taken.
    std::vector<int> widths;
  };
  // Whether `seen` looked at each stage of the bar opening and closing: pictures of the pill, then
  // of the open panel, then of the pill again. (How many pictures grim gets meanwhile is the
  // machine's: about one in 90 ms with the machine busy, one in 10 otherwise.)
  static bool saw_open_and_close(const Burst& seen) {
    const auto pill = [](int w) { return w >= 150 && w <= 260; };
    const auto open = std::find_if(seen.widths.begin(), seen.widths.end(), [](int w) { return w > 400; });
    return open != seen.widths.end() && std::any_of(seen.widths.begin(), open, pill) &&
           std::any_of(open, seen.widths.end(), pill);
  }
  static int top_row_width(const Picture& picture, uint32_t swaybar) {
    int run = 0;
    for (int px = 0; px < picture.width; ++px) run += picture.at(px, 2) != swaybar && picture.at(px, 2) != kDesk;
    return run;
  }
  Burst burst(const std::function<void()>& act, BarFrameRule rule, const std::string& keep) {
    const int width = 700, height = 500, x = output_width_ / 2 - width / 2;
    std::mutex lock;
    std::vector<Picture> taken;
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> shooters;
    for (int i = 0; i < 3; ++i) {
      shooters.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6 * i));
        while (!done) {
          const double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (auto shot = grab(x, 0, width, height)) {
            shot->at_ms = at;
            std::lock_guard<std::mutex> hold(lock);
            taken.push_back(std::move(*shot));
          }
        }
      });
    }
    act();
    done = true;
    for (auto& t : shooters) t.join();
    std::sort(taken.begin(), taken.end(), [](const Picture& a, const Picture& b) { return a.at_ms < b.at_ms; });
    Burst out;
    out.pictures = taken.size();
    std::vector<double> gaps;
    for (size_t i = 1; i < taken.size(); ++i) gaps.push_back(taken[i].at_ms - taken[i - 1].at_ms);
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) out.median_gap_ms = gaps[gaps.size() / 2];
    rule.centre = width / 2;
    rule.desk = kDesk;
    const char* folder = std::getenv("MEWLARK_E2E_SHOT_DIR");
    for (const Picture& picture : taken) out.widths.push_back(top_row_width(picture, swaybar_));
    for (size_t i = 0; i < taken.size(); ++i) {
      Picture seen = taken[i];
      for (auto& p : seen.px)
        if (p == swaybar_) p = kDesk;
      const std::string fault = bar_frame_fault(seen.px, seen.width, seen.height, rule);
      if (fault.empty()) continue;
      std::string kept = "not kept";
      if (folder && *folder && out.faults.size() < 4) {
        const std::string path = fmt::format("{}/{}-{}.ppm", folder, keep, i);
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
          std::fprintf(f, "P6\n%d %d\n255\n", seen.width, seen.height);
          for (uint32_t c : taken[i].px) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                                          static_cast<unsigned char>(c)};
            std::fwrite(rgb, 1, 3, f);
          }
          std::fclose(f);
          kept = "kept as " + path;
        }
      }
      // What the pictures around it showed: the bar's top row's width in each.
      std::string around;
      for (size_t k = i >= 4 ? i - 4 : 0; k < std::min(taken.size(), i + 5); ++k)
        around += fmt::format("{}{}@{:.0f}", k == i ? "*" : " ", top_row_width(taken[k], swaybar_), taken[k].at_ms);
      out.faults.push_back(fmt::format("picture {} of {} at {:.0f} ms: {} ({}); widths around:{}", i, taken.size(),
                                       seen.at_ms, fault, kept, around));
    }
    std::printf("[sway layer] %s: %zu pictures, every %.1f ms, %zu wrong\n", keep.c_str(), out.pictures,
                out.median_gap_ms, out.faults.size());
    return out;
  }

  static std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size() && i < 8; ++i) text += lines[i] + "\n";
    return text;
  }

  HeadlessDesktop desktop_;
  std::vector<std::string> env_text_;
  std::atomic<int> shot_number_{0};
  int output_width_ = 0, output_height_ = 0;
  uint32_t swaybar_ = 0;
  pid_t sway_ = 0;
  pid_t app_ = 0;
};

// After start, the pill hangs from the top edge at the centre of the output, over swaybar's middle,
// and stays there on every workspace.
TEST_F(LayerBarOnSway, ThePillHangsAtTheTopCentreOnEveryWorkspace) {
  ASSERT_TRUE(bar_width_is(190, 210, 30s)) << span_text() << "\n" << app_state();
  const auto span = *bar_span();
  EXPECT_LE(std::abs(span.left + span.right - output_width_ + 1), 2) << span_text();
  for (const char* workspace : {"2", "3", "1"}) {
    swaymsg({"workspace", "number", workspace});
    EXPECT_TRUE(bar_width_is(190, 210, 30s)) << "on workspace " << workspace << ": " << span_text();
  }
}

// Every picture while the bar opens under the pointer, rests open, and closes when the pointer
// leaves onto the bare desktop shows the whole bar at the top centre: never aside, cut or gone.
TEST_F(LayerBarOnSway, EveryPictureShowsTheWholeBarAsItOpensAndCloses) {
  ASSERT_TRUE(bar_width_is(190, 210, 30s)) << span_text() << "\n" << app_state();
  std::this_thread::sleep_for(1500ms);  // the page's first frames
  bool opened = false, closed = false;
  const auto seen = burst(
      [&] {
        opened = open_by_hover();
        std::this_thread::sleep_for(800ms);
        point_at(output_width_ / 2, output_height_ - 40);  // the bare desktop below the bar
        closed = bar_width_is(190, 210, 30s);
        std::this_thread::sleep_for(600ms);
      },
      BarFrameRule{.min_width = 200, .max_width = 560}, "sway-layer-open-close");
  EXPECT_TRUE(opened) << "the bar did not open under the pointer: " << span_text();
  EXPECT_TRUE(closed) << "the bar stayed open after the pointer left it for the desktop: " << span_text();
  EXPECT_TRUE(saw_open_and_close(seen)) << seen.pictures << " pictures did not show the pill, the open bar and the pill again";
  EXPECT_TRUE(seen.faults.empty()) << listed(seen.faults);
}

// The pill grows and shrinks as agents start and end, and the open panel shrinks as a card goes
// (an agent's session ends while the pointer rests on the bar): every picture shows the bar whole.
TEST_F(LayerBarOnSway, EveryPictureShowsTheWholeBarAsItGrowsAndShrinks) {
  if (!std::getenv("MEWLARK_HOOK_BIN")) GTEST_SKIP() << "MEWLARK_HOOK_BIN names the relay";
  ASSERT_TRUE(bar_width_is(190, 210, 30s)) << span_text() << "\n" << app_state();
  std::this_thread::sleep_for(1500ms);
  const auto pill = burst(
      [&] {
        for (const char* id : {"layer-1", "layer-2", "layer-3"}) {
          EXPECT_TRUE(session(id, true)) << desktop_.log_tail("relay");
          std::this_thread::sleep_for(700ms);
        }
        for (const char* id : {"layer-2", "layer-3"}) {
          EXPECT_TRUE(session(id, false)) << desktop_.log_tail("relay");
          std::this_thread::sleep_for(700ms);
        }
      },
      BarFrameRule{.min_width = 200, .max_width = 560}, "sway-layer-pill");
  EXPECT_TRUE(pill.faults.empty()) << listed(pill.faults);

  ASSERT_TRUE(session("layer-2", true));
  ASSERT_TRUE(session("layer-3", true));
  ASSERT_TRUE(open_by_hover()) << span_text();
  std::this_thread::sleep_for(1000ms);
  const auto cards = burst(
      [&] {
        for (const char* id : {"layer-3", "layer-2"}) {
          EXPECT_TRUE(session(id, false));
          for (int i = 0; i < 4; ++i) {
            point_at(output_width_ / 2 + i % 2, 15);
            std::this_thread::sleep_for(250ms);
          }
        }
      },
      BarFrameRule{.min_width = 200, .max_width = 560}, "sway-layer-cards");
  EXPECT_TRUE(cards.faults.empty()) << listed(cards.faults);
}

// foot, a native Wayland terminal, fills the workspace under the bar. The pointer leaving the open
// bar onto it closes the bar; clicks on the bar never take the keyboard from foot, and a click in
// the transparent margin below the pill reaches foot.
TEST_F(LayerBarOnSway, TheBarClosesOntoFootAndNeverTakesItsFocus) {
  ASSERT_TRUE(bar_width_is(190, 210, 30s)) << span_text() << "\n" << app_state();
  const pid_t left = desktop_.start("foot-left", {"foot", "sleep", "120"});
  ASSERT_TRUE(wait_until([&] { return window_of(left).has_value(); }, 15s)) << desktop_.log_tail("foot-left");
  const pid_t right = desktop_.start("foot-right", {"foot", "sleep", "120"});
  ASSERT_TRUE(wait_until([&] { return window_of(right).has_value() && focused_pid() == right; }, 15s))
      << desktop_.log_tail("foot-right");
  const auto left_box = *window_of(left);
  ASSERT_GT(left_box[0] + left_box[2], output_width_ / 2 - 90) << "the left terminal does not reach under the pill";

  // The column through the pill and the margin below it, and beside it one where the bar never
  // reaches (the open bar is at most 560 wide) over the same windows, in one picture: where the
  // two differ the closed bar is drawn; elsewhere its margin shows what lies under it. (What lies
  // under it is not fixed: sway repaints a title bar when the focus moves, in its own time.)
  const int bar_x = output_width_ / 2 - 60, beside_x = output_width_ / 2 - 300;
  struct Columns {
    std::vector<uint32_t> bar, beside;
  };
  const auto columns = [&]() -> std::optional<Columns> {
    auto shot = grab(beside_x, 0, bar_x - beside_x + 1, 60);
    if (!shot) return std::nullopt;
    Columns c;
    for (int y = 0; y < shot->height; ++y) {
      c.bar.push_back(shot->at(shot->width - 1, y));
      c.beside.push_back(shot->at(0, y));
    }
    return c;
  };
  const auto closed = columns();
  ASSERT_TRUE(closed);
  std::vector<bool> drawn;
  for (size_t y = 0; y < closed->bar.size(); ++y) drawn.push_back(closed->bar[y] != closed->beside[y]);
  ASSERT_TRUE(std::ranges::find(drawn, true) != drawn.end()) << "the pill is not drawn in its column";
  // The rows of the column that show the bar otherwise than closed now: "" when none.
  const auto unlike_closed = [&] {
    const auto now = columns();
    if (!now) return std::string("no picture");
    std::string rows;
    for (size_t y = 0; y < drawn.size() && y < now->bar.size(); ++y) {
      const uint32_t want = drawn[y] ? closed->bar[y] : now->beside[y];
      if (now->bar[y] != want) rows += fmt::format(" {}: {:06x} now {:06x}", y, want, now->bar[y]);
    }
    return rows;
  };

  // A click on the pill: the bar takes it, the keyboard stays with the terminal that had it.
  click_at(bar_x, 12);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(focused_pid(), right) << "a click on the bar took the focus";

  // Hovering opens the bar; the focus stays.
  ASSERT_TRUE(open_by_hover()) << span_text();
  EXPECT_EQ(focused_pid(), right);

  // Leaving the open bar onto foot's lower half closes it, for good: once it has begun to close it
  // never grows again. (The compositor says only that the pointer left, not where to: a page that
  // still thinks it rests where it was last seen, on the pill, opens the bar again by itself.)
  point_at(left_box[0] + left_box[2] / 2, left_box[1] + left_box[3] * 3 / 4);
  std::string widths;
  int widest = 0;
  std::optional<int> narrowest;
  std::optional<std::chrono::steady_clock::time_point> pill_since;
  const auto left_at = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - left_at < 30s &&
         !(pill_since && std::chrono::steady_clock::now() - *pill_since >= 3s)) {
    const auto span = bar_span();
    if (!span) continue;
    const int width = span->width();
    widths += " " + std::to_string(width);
    widest = std::max(widest, width);
    // Closing, well below the widest it got (it may still have been opening when the pointer left).
    if (narrowest) {
      ASSERT_LE(width, *narrowest + 20) << "the bar opened again after the pointer left it; its top row's widths:" << widths;
    }
    if (narrowest || width < widest - 20) narrowest = std::min(narrowest.value_or(width), width);
    const bool pill = width >= 190 && width <= 210;
    if (!pill) pill_since.reset();
    else if (!pill_since) pill_since = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(pill_since) << "the bar stayed open after the pointer left it for foot: " << span_text() << "\n"
                          << desktop_.log_tail("app");

  // Below the pill (its transparent margin, over the left terminal), a click reaches the terminal:
  // once the closed bar is drawn as before the hover, nothing of it shown hovered (the bar takes
  // clicks where it is drawn).
  ASSERT_TRUE(wait_until([&] { return unlike_closed().empty(); }, 30s))
      << "the bar never drew itself closed; the rows that differ:" << unlike_closed();
  click_at(bar_x, 36);
  EXPECT_TRUE(wait_until([&] { return focused_pid() == left; }, 30s))
      << "the click below the pill went to " << focused_pid().value_or(0);
}

// The compositor goes while an agent waits for a permission: the app shuts down as it does when the
// X server goes, answering "no decision" (the relay exits 99) and removing the launch's nonce file,
// rather than ending on the spot.
TEST_F(LayerBarOnSway, LosingTheCompositorShutsTheAppDown) {
  if (!std::getenv("MEWLARK_HOOK_BIN")) GTEST_SKIP() << "MEWLARK_HOOK_BIN names the relay";
  ASSERT_TRUE(bar_width_is(190, 210, 30s)) << span_text() << "\n" << app_state();
  const std::string nonce = desktop_.env()["LOCALAPPDATA"] + "/Mewlark/runtime/session.nonce";
  ASSERT_TRUE(std::filesystem::exists(nonce));
  const pid_t relay = desktop_.start(
      "relay", {"sh", "-c", "printf '%s' \"$1\" | \"$2\"", "sh",
                R"({"hook_event_name":"PreToolUse","session_id":"gone-1","cwd":"/tmp","tool_name":"Bash","tool_input":{"command":"ls"}})",
                std::getenv("MEWLARK_HOOK_BIN")});
  // The app holds the request (its record, at the debug level this app logs at).
  ASSERT_TRUE(wait_until([&] { return desktop_.read("app.log").find("permission request waiting for the user") != std::string::npos; },
                         15s))
      << desktop_.log_tail("app");
  ::kill(sway_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(relay, &status, WNOHANG) == relay; }, 20s)) << "the relay still waits";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 99) << "relay status " << status;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, 20s)) << "the app still runs";
  EXPECT_NE(desktop_.read("app.log").find("display connection lost; shutting down"), std::string::npos)
      << desktop_.log_tail("app");
  EXPECT_FALSE(std::filesystem::exists(nonce)) << "the nonce file stayed";
}

// Two outputs, the second chosen in the settings (`display.monitor_index` 1): the bar hangs from the
// top centre of that one, and not from the first.
class LayerBarOnTwoOutputs : public LayerBarOnSway {
 protected:
  void prepare() override {
    if (!installed("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    swaymsg({"create_output"});
    // The size of the first, so that one picture's measure fits both.
    const auto listed = nlohmann::json::parse(swaymsg({"-t", "get_outputs", "-r"}), nullptr, false);
    ASSERT_TRUE(listed.is_array() && listed.size() == 2) << listed.dump();
    swaymsg({"output", listed[1].value("name", ""), "mode", fmt::format("{}x{}", output_width_, output_height_)});
    const auto outputs = nlohmann::json::parse(swaymsg({"-t", "get_outputs", "-r"}), nullptr, false);
    ASSERT_TRUE(outputs.is_array() && outputs.size() == 2) << outputs.dump();
    second_x_ = outputs[1]["rect"].value("x", 0);
    ASSERT_GT(second_x_, 0) << outputs.dump();
    ASSERT_EQ(outputs[1]["rect"].value("width", 0), output_width_);
    swaymsg({"output", "*", "bg", "#ff00ff", "solid_color"});
    const std::string data = desktop_.env()["LOCALAPPDATA"] + "/Mewlark/data";
    std::filesystem::create_directories(data);
    const pid_t made = desktop_.start("sqlite", {"sqlite3", data + "/mewlark.db",
                                                 "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                                 "INSERT INTO settings VALUES ('display.monitor_index', '1');"});
    int status = 0;
    ::waitpid(made, &status, 0);
    ASSERT_EQ(status, 0) << desktop_.log_tail("sqlite");
  }
  int second_x_ = 0;
};

TEST_F(LayerBarOnTwoOutputs, ThePillHangsFromTheChosenOutput) {
  ASSERT_TRUE(bar_width_is(190, 210, 30s, second_x_)) << "on the second output: " << app_state();
  const auto span = *bar_span(second_x_);
  EXPECT_LE(std::abs(span.left + span.right - output_width_ + 1), 2);
  const auto first = bar_span(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width(), 0) << "the bar shows on the first output too";
}

}  // namespace
