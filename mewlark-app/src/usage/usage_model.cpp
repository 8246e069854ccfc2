/*
 * Writes usage snapshots as compact JSON, reads them back, decides whether a cached one is still
 * fresh enough, and keeps the latest readings in slots. Writing appends to one string in a fixed
 * member order, with one snapshot writer shared by the single form and the per-provider form.
 * Reading goes over the same text twice: a streaming pass refuses repeated known keys, then a tree
 * pass checks the kind of each value. A failure in either pass gives no snapshot rather than a
 * half-filled one. The slots share one mutex and hand out copies.
 */
#include "mewlark/app/usage/usage_model.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/base/record_keys.h"
#include "usage_internal.h"

namespace mewlark::usage {

namespace {

namespace window_key = record_keys::usage_window;
namespace snapshot_key = record_keys::usage_snapshot;
namespace providers_key = record_keys::providers_usage;

// Goes through the JSON library so that quotes, backslashes and control characters in `text` come
// out escaped.
void append_json_string(std::string& out, std::string_view text) { out += to_json_compact(Json(std::string(text))); }

// `"key":`, after a comma unless it opens the object.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  append_json_string(out, key);
  out += ':';
}

// The two counts are always written; an unset optional is left out altogether, which `read_window`
// takes as absent.
void append_window(std::string& out, const UsageWindow& window) {
  out += '{';
  append_key(out, window_key::tokens, true);
  out += fmt::format("{}", window.tokens);
  append_key(out, window_key::messages);
  out += fmt::format("{}", window.messages);
  if (window.used_percentage) {
    append_key(out, window_key::usedPercentage);
    out += percentage_json(*window.used_percentage);
  }
  if (window.resets_at) {
    append_key(out, window_key::resetsAt);
    append_json_string(out, *window.resets_at);
  }
  out += '}';
}

void append_snapshot(std::string& out, const UsageSnapshot& snapshot) {
  out += '{';
  append_key(out, snapshot_key::fiveHour, true);
  append_window(out, snapshot.five_hour);
  append_key(out, snapshot_key::sevenDay);
  append_window(out, snapshot.seven_day);
  append_key(out, snapshot_key::computedAt);
  out += fmt::format("{}", snapshot.computed_at);
  if (snapshot.source) {
    append_key(out, snapshot_key::source);
    append_json_string(out, *snapshot.source);
  }
  out += '}';
}

// Finds keys given twice among the fields the reader knows, in the root object and in its two
// window objects (a plain DOM parse would silently keep the last one).
class DuplicateFieldCheck final : public nlohmann::json_sax<Json> {
 public:
  // Set by `key` and looked at once the parse is over. A repeat does not stop the parse, since
  // every handler still returns true.
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // An object counts as a window only when its direct parent is the root and the key just read
  // there names one. The same names deeper down belong to Other frames and are not checked.
  bool start_object(std::size_t) override {
    Kind kind = Kind::Other;
    if (frames_.empty()) {
      kind = Kind::Root;
    } else if (frames_.back().kind == Kind::Root &&
               (frames_.back().last_key == snapshot_key::fiveHour || frames_.back().last_key == snapshot_key::sevenDay)) {
      kind = Kind::Window;
    }
    frames_.push_back(Frame{kind, {}, {}});
    return true;
  }
  // `frames_` cannot be empty here, because a key is reported only after `start_object` has pushed
  // its frame. `last_key` is set even for unknown names, so that the next container is not taken
  // for the value of an earlier key.
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.last_key = name;
    if (frame.kind == Kind::Other) return true;
    const bool known = frame.kind == Kind::Root
                           ? (name == snapshot_key::fiveHour || name == snapshot_key::sevenDay ||
                              name == snapshot_key::computedAt || name == snapshot_key::source)
                           : (name == window_key::tokens || name == window_key::messages ||
                              name == window_key::usedPercentage || name == window_key::resetsAt);
    // Each object has its own set, so `tokens` once in each window is fine, while `tokens` twice
    // in one window is a duplicate. Unknown names may repeat.
    if (known && !frame.keys.insert(name).second) duplicate = true;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  // An array needs a frame too: without it, an object inside an array under a window key would
  // look like a direct child of the root and be checked as a window.
  bool start_array(std::size_t) override {
    frames_.push_back(Frame{Kind::Other, {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Root, Window, Other };
  struct Frame {
    Kind kind;
    std::set<std::string> keys;
    std::string last_key;
  };
  // One frame for each container still open, innermost last; empty only before the root opens and
  // after it closes.
  std::vector<Frame> frames_;
};

bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// An optional member: absent or null gives `none`; false means a value of the wrong kind.
template <class T, class Read>
bool read_optional(const Json& object, std::string_view key, std::optional<T>& out, Read read) {
  const Json* member = json_member(object, key);
  if (!member || member->is_null()) return true;
  return read(*member, out);
}

// None when the window is missing or not an object, when either count is missing or not a
// non-negative integer, or when an optional member has the wrong kind.
std::optional<UsageWindow> read_window(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_object()) return std::nullopt;
  const Json* tokens = json_member(*value, window_key::tokens);
  const Json* messages = json_member(*value, window_key::messages);
  if (!tokens || !messages || !is_non_negative_integer(*tokens) || !is_non_negative_integer(*messages)) {
    return std::nullopt;
  }
  UsageWindow window;
  // The parser stores a number without a minus sign as unsigned, so the only signed value that
  // gets past the check above is `-0`, which reads as 0.
  window.tokens = tokens->is_number_unsigned() ? tokens->get<uint64_t>() : 0;
  window.messages = messages->is_number_unsigned() ? messages->get<uint64_t>() : 0;
  const bool percentage_ok = read_optional(*value, window_key::usedPercentage, window.used_percentage,
                                           [](const Json& v, std::optional<double>& out) {
                                             // Integers are accepted as well: 42 is read as 42.0.
                                             if (!v.is_number()) return false;
                                             out = v.get<double>();
                                             return true;
                                           });
  const bool reset_ok = read_optional(*value, window_key::resetsAt, window.resets_at,
                                      [](const Json& v, std::optional<std::string>& out) {
                                        if (!v.is_string()) return false;
                                        out = v.get<std::string>();
                                        return true;
                                      });
  if (!percentage_ok || !reset_ok) return std::nullopt;
  return window;
}

}  // namespace

// Keeps the number recognisable as floating point: 42 becomes `42.0`, and 1e+20 becomes `1.0e+20`,
// with the `.0` put before the exponent. JSON has no infinity or NaN, so those become `null`,
// which `read_window` reads as absent.
std::string percentage_json(double value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  const size_t exponent = text.find('e');
  if (text.find('.') == std::string::npos) text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  return text;
}

std::string usage_snapshot_to_json(const UsageSnapshot& snapshot) {
  std::string out;
  append_snapshot(out, snapshot);
  return out;
}

std::string providers_usage_to_json(const ProvidersUsage& usage) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, snapshot] : {std::pair{providers_key::claude, &usage.claude},
                                      std::pair{providers_key::codex, &usage.codex},
                                      std::pair{providers_key::gemini, &usage.gemini}}) {
    // `snapshot` points to an optional: one star tests whether it holds a reading, two reach the
    // reading itself.
    if (!*snapshot) continue;
    append_key(out, key, first);
    first = false;
    append_snapshot(out, **snapshot);
  }
  // `first` is still true when no provider had a reading; the time then opens the object without a
  // comma.
  append_key(out, providers_key::computedAt, first);
  out += fmt::format("{}}}", usage.computed_at);
  return out;
}

std::optional<UsageSnapshot> parse_usage_snapshot(std::string_view text) {
  DuplicateFieldCheck check;
  bool parsed = false;
  try {
    // The last argument makes the parse strict: anything but whitespace after the JSON value is an
    // error.
    parsed = Json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed || check.duplicate) return std::nullopt;
  std::optional<Json> root = parse_json(text);
  if (!root || !root->is_object()) return std::nullopt;
  UsageSnapshot snapshot;
  auto five = read_window(*root, snapshot_key::fiveHour);
  auto seven = read_window(*root, snapshot_key::sevenDay);
  const Json* computed = json_member(*root, snapshot_key::computedAt);
  // A time above the signed 64-bit limit, or one written as a float, counts as missing and refuses
  // the whole snapshot.
  std::optional<int64_t> computed_at = computed ? json_signed_integer(*computed) : std::nullopt;
  if (!five || !seven || !computed_at) return std::nullopt;
  snapshot.five_hour = std::move(*five);
  snapshot.seven_day = std::move(*seven);
  snapshot.computed_at = *computed_at;
  const bool source_ok = read_optional(*root, snapshot_key::source, snapshot.source,
                                       [](const Json& v, std::optional<std::string>& out) {
                                         if (!v.is_string()) return false;
                                         out = v.get<std::string>();
                                         return true;
                                       });
  if (!source_ok) return std::nullopt;
  return snapshot;
}

// Gives a relabelled copy when the reading is at most `max_age_ms` old. With a limit of 6000, a
// reading made at 4000 is reused at 10000 but not at 10001.
std::optional<UsageSnapshot> reuse_cached_usage(const UsageSnapshot& cached, int64_t now_ms,
                                                std::string_view label, int64_t max_age_ms) {
  // A reading without a time may be any age: it is never reused.
  if (cached.computed_at <= 0) return std::nullopt;
  int64_t age = 0;
  // The difference may not fit 64 bits when `now_ms` is far below zero; the age is then pinned to
  // the limit on the side of the true result.
  if (__builtin_sub_overflow(now_ms, cached.computed_at, &age)) {
    age = now_ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (age > max_age_ms) return std::nullopt;
  // The copy keeps the time it was made: stamping it with now would pass an old reading off as current.
  UsageSnapshot copy = cached;
  copy.source = std::string(label);
  return copy;
}

// Values above the threshold are taken as milliseconds and lose their fraction of a second:
// 1700000000999 becomes 1700000000. The rest, negative ones included, pass as seconds.
std::optional<std::string> integer_time_to_rfc3339(int64_t value) {
  return unix_seconds_to_rfc3339(value > kMillisecondTimestampAbove ? value / 1000 : value);
}

// The copy is made before the lock is released, so the caller's snapshot does not change when
// another thread stores a new one.
std::optional<UsageSnapshot> UsageSlots::oauth() const {
  std::lock_guard lock(mutex_);
  return oauth_;
}

void UsageSlots::store_oauth(const UsageSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  oauth_ = snapshot;
}

std::optional<UsageSnapshot> UsageSlots::codex() const {
  std::lock_guard lock(mutex_);
  return codex_;
}

void UsageSlots::store_codex(const UsageSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  codex_ = snapshot;
}

}  // namespace mewlark::usage
