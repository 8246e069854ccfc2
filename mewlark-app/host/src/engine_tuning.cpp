#include "engine_tuning.h"

#include <stdlib.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace mewlark::host {

namespace {

// Looked up once: every window made asks, and the answer does not change while the app runs.
bool has_gpu_render_node() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return found;
}

void prefer_cpu_painting_without_gpu() {
  // Without a GPU, WebKit paints its layers through Mesa's software GL, and every tile then lives
  // as a texture in the web process's heap: about 100 MiB more with the settings page open than
  // painting the same tiles on the CPU, which also redraws a moving sprite for less CPU.
  // Compositing stays on either way (the transparent bar needs it). Set before the first web
  // process starts, which inherits it; a value the user set wins.
  if (!has_gpu_render_node()) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

void run_page_scripts_in_the_interpreter() {
  // The pages are small and event-driven: their hot code is a few short handlers run a few times
  // a second, which JavaScriptCore's interpreter serves as well as its compilers. Every compiling
  // tier brings its own code and memory into the web process: about 6 MiB with the bar and
  // settings open, against an animating bar's CPU that measures the same. The JIT itself stays
  // on, for the style engine's selector and the regular expression compilers: turning it off
  // altogether saves 3 MiB more but costs a working agent's animation 1-2% of a core. Set before
  // the first web process starts, which inherits it; a value the user set wins.
  ::setenv("JSC_useBaselineJIT", "false", 0);
  ::setenv("JSC_useDFGJIT", "false", 0);
}

void leave_out_the_memory_pressure_monitor() {
  // WebKit's monitor of the machine's memory wakes every few seconds for as long as the app runs,
  // and with the bar showing fifty sessions the app took a quarter less CPU at rest without it
  // (0.37-0.40% of a core against 0.49-0.56%, same build, same machine). Its pages are two small
  // ones that hold no cache worth giving back, and memory use measured the same either way. Set
  // before the first web process starts; a value the user set wins.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

// By default the engine hands each composited frame on with the region that changed since the
// frame before. On a loaded machine, where frames come faster than they are shown, the window
// then showed parts of two frames at once while the bar changed size: its left edge from one
// frame and its right edge from the one before (the bar off centre), or its background grown
// around contents laid out for the width before. Frames are handed on whole instead: the bar
// repaints a few hundred pixels square, little beside the engine's own work. Measured as the bar
// opened on a busy machine, screenshots every 4 ms: such a frame (12-48 ms) in 5 openings of 45
// with the default, in none of 42 without it.
void take_frames_whole(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "PropagateDamagingInformation" || id == "UnifyDamagedRegions")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

void tune_engine_environment() {
  prefer_cpu_painting_without_gpu();
  run_page_scripts_in_the_interpreter();
  leave_out_the_memory_pressure_monitor();
}

WebKitSettings* tuned_web_settings(const WindowSpec& spec) {
  // Each view has its own settings (a related view would otherwise share the first one's).
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // An opaque window needs no compositing. Without a GPU, compositing runs through software GL,
  // which redraws the whole window on every step of a moving sprite (a fifth of a core with the
  // settings page open); painting straight into the window redraws only what changed. The bar
  // stays composited: its transparency needs it; so does a window made hidden.
  if (!spec.transparent && spec.shown_when_made && !has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  take_frames_whole(settings);
  return settings;
}

}  // namespace mewlark::host
