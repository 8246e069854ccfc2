// GLib's structured log writer routed into our log pipeline, so that what GTK, WebKit and GIO
// report lands in the daily log file with everything else instead of only on a console that a
// desktop start does not have.

#include <glib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "mewlark/app/composition.h"
#include "mewlark/base/log.h"

namespace mewlark {

namespace {

constexpr std::string_view kGlibTarget = "gtk";

std::atomic<void (*)(std::string_view, std::string_view)> g_observer{nullptr};

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::optional<std::string_view> field_text(const GLogField* fields, gsize count, std::string_view key) {
  for (gsize i = 0; i < count; ++i) {
    if (key != fields[i].key || !fields[i].value) continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    return fields[i].length < 0 ? std::string_view(value) : std::string_view(value, static_cast<size_t>(fields[i].length));
  }
  return std::nullopt;
}

GLogWriterOutput write_to_pipeline(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const auto domain = field_text(fields, count, "GLIB_DOMAIN");
  // Debug and info records of GLib's libraries stay off unless G_MESSAGES_DEBUG asks for them,
  // as with GLib's own writer.
  if ((flags & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) &&
      g_log_writer_default_would_drop(flags, domain ? std::string(*domain).c_str() : nullptr))
    return G_LOG_WRITER_HANDLED;
  const std::string_view message = field_text(fields, count, "MESSAGE").value_or("");
  if (auto* observer = g_observer.load()) observer(domain.value_or(""), message);
  const log::Level level = level_of(flags);
  if (log::enabled(level, kGlibTarget)) {
    log::emit(level, kGlibTarget, message,
              {domain ? log::text("domain", *domain) : log::display("domain", "none")});
  }
  // GLib ends the process after a fatal record: write it out first.
  if (flags & G_LOG_FLAG_FATAL) log::flush();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void observe_glib_records(void (*observer)(std::string_view, std::string_view)) { g_observer = observer; }

void route_glib_logging_into_pipeline() {
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(write_to_pipeline, nullptr, nullptr); });
}

}  // namespace mewlark
