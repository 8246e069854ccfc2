// The Claude usage endpoint: one HTTPS GET per tick with the user's access token. The token is
// sent only to the endpoint the application binds, the fixed Claude host, over HTTPS, and never
// logged.

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "net/https_client.h"
#include "usage_internal.h"

namespace mewlark::usage {

namespace {

constexpr std::string_view kUsagePath = "/api/oauth/usage";
constexpr std::string_view kUserAgent = "Mewlark/0.1";
constexpr size_t kMaxCredentialsBytes = 1024 * 1024;

// Listed in order of preference: endpoint_window takes the first key that holds a number, so
// {"used_percentage": "12", "utilization": 40} gives 40.
constexpr std::string_view kPercentKeys[] = {"used_percentage", "usedPercentage", "usedpercent", "utilization"};
constexpr std::string_view kResetKeys[] = {"resets_at", "resetsAt", "reset_at", "resetAt"};

// Keeps a logged body to kBodyPrefixChars characters. Callers pass text that has already been
// through to_valid_utf8.
std::string body_prefix(std::string_view text) { return std::string(first_chars(text, kBodyPrefixChars)); }

// The window value of the first lookup that exists: root keys first, then under rate_limits.
const Json* find_window(const Json& root, std::string_view camel, std::string_view snake) {
  if (!root.is_object()) return nullptr;
  // Existence alone decides. A value found here is returned even if it is not an object;
  // endpoint_window then makes an empty window of it, and rate_limits is not tried.
  for (std::string_view key : {camel, snake}) {
    if (const Json* found = json_member(root, key)) return found;
  }
  if (const Json* limits = json_member(root, "rate_limits")) {
    for (std::string_view key : {camel, snake}) {
      if (const Json* found = json_member(*limits, key)) return found;
    }
  }
  return nullptr;
}

// Turns one looked-up value into a window. Null or a non-object gives an empty window, so the
// result of find_window can be passed in unchecked. The percentage and the reset time are filled
// independently, and either may be missing.
UsageWindow endpoint_window(const Json* value) {
  UsageWindow window;
  if (!value || !value->is_object()) return window;
  for (std::string_view key : kPercentKeys) {
    const Json* member = json_member(*value, key);
    // A missing key or a value of another type, such as a string, moves on to the next spelling.
    if (!member || !member->is_number()) continue;
    const double percent = member->get<double>();
    if (std::isfinite(percent)) window.used_percentage = percent;
    break;  // a non-finite figure ends the search
  }
  window.resets_at = parse_reset_time(*value);
  return window;
}

// Lists only the names of the top-level members, never their values, to show in the log what shape
// the answer had. A root that is not an object gives an empty list.
std::string top_keys_text(const Json& root) {
  std::vector<std::string> keys;
  if (root.is_object()) {
    for (const auto& item : root.items()) keys.push_back(item.key());
  }
  std::sort(keys.begin(), keys.end());
  return to_json_compact(Json(keys));
}

// When the access token expires, in Unix ms; none when the credentials do not say.
std::optional<int64_t> token_expiry_ms(const Json& oauth) {
  const Json* expires = json_member(oauth, "expiresAt");
  if (!expires) return std::nullopt;
  if (expires->is_string()) {
    const auto at = parse_rfc3339_ms(expires->get_ref<const std::string&>());
    // A time at or before 1970 counts as unknown, as it does for the integer form below.
    return at && *at > 0 ? std::optional<int64_t>(*at) : std::nullopt;
  }
  if (expires->is_number_float()) return std::nullopt;
  auto value = json_signed_integer(*expires);
  if (!value || *value <= 0) return std::nullopt;
  // The unit is told by size: up to and including the bound the number is taken as seconds and
  // scaled, above it as milliseconds already.
  return *value <= kMillisecondTimestampAbove ? *value * 1000 : *value;
}

// What came back from one request. A status of 0 means that no response arrived. When
// body_complete is false, body may hold only the first part of the answer and error says why.
struct HttpAnswer {
  long status = 0;
  std::string body;
  bool body_complete = true;
  std::string error;
};

// The GET with the bearer header: total time-out, User-Agent, HTTPS only, no redirects. The token
// never reaches a log. Fails when the client cannot start.
std::expected<HttpAnswer, std::string> send_oauth_usage_request(std::string_view url, const std::string& ca_file,
                                                                int64_t timeout_ms, const std::string& token) {
  HttpAnswer answer;
  net::HttpsGet get;
  get.url = std::string(url);
  get.user_agent = std::string(kUserAgent);
  get.headers = {"Authorization: Bearer " + token};
  get.ca_file = ca_file;
  get.total_timeout = std::chrono::milliseconds(timeout_ms);
  get.on_piece = [&](long, std::string_view piece, std::optional<uint64_t>) -> std::optional<std::string> {
    answer.body.append(piece);
    return std::nullopt;
  };
  auto sent = net::https_get(get);
  if (!sent) return std::unexpected(sent.error().text);
  answer.status = sent->status;
  // A transfer that broke off is still returned as an answer, not as an error, so the caller can
  // look at a status that arrived before the break.
  if (sent->failure) {
    answer.error = sent->code_text.value_or(*sent->failure);
    answer.body_complete = false;
  }
  return answer;
}

}  // namespace

// Takes the first key with a usable type. A string is passed on exactly as received, without
// checking that it is a date; an integer is converted; anything else falls through to the next
// key.
std::optional<std::string> parse_reset_time(const Json& window) {
  if (!window.is_object()) return std::nullopt;
  for (std::string_view key : kResetKeys) {
    const Json* value = json_member(window, key);
    if (!value) continue;
    if (value->is_string()) return value->get<std::string>();
    if (auto integer = json_signed_integer(*value)) return integer_time_to_rfc3339(*integer);
  }
  return std::nullopt;
}

std::optional<UsageSnapshot> parse_claude_oauth_answer(std::string_view body, int64_t now_ms) {
  // Parsing and the logged prefix both use this cleaned text, so invalid bytes reach neither.
  const std::string text = to_valid_utf8(body);
  auto root = parse_json_reporting(text);
  if (!root) {
    MK_WARN(kLogTarget, "claude oauth: response JSON parse failed", log::display("error", root.error()),
            log::text("body_prefix", body_prefix(text)));
    return std::nullopt;
  }
  UsageSnapshot snapshot;
  snapshot.five_hour = endpoint_window(find_window(*root, "fiveHour", "five_hour"));
  snapshot.seven_day = endpoint_window(find_window(*root, "sevenDay", "seven_day"));
  // One window with a percentage is enough, and the other then stays without one. The test is for
  // presence, so a reported 0 is a valid figure.
  if (!snapshot.five_hour.used_percentage && !snapshot.seven_day.used_percentage) {
    MK_WARN(kLogTarget, "claude oauth: response 200 but no usable usage percentage — schema mismatch?",
            log::display("top_keys", top_keys_text(*root)), log::text("body_prefix", body_prefix(text)));
    return std::nullopt;
  }
  snapshot.computed_at = now_ms;
  snapshot.source = std::string(label::kOauth);
  return snapshot;
}

// Every failure returns before the two stores at the end, so a failed call leaves the slots and
// the cache file as they were. The credentials are read anew on each call, which picks up a token
// that was replaced in the meantime.
std::optional<UsageSnapshot> fetch_claude_oauth_usage(int64_t now_ms, const ClaudeUsageEndpoint& endpoint,
                                                      UsageSlots& slots) {
  auto profile = usage_profile_dir();
  if (!profile) return std::nullopt;
  const auto path = *profile / ".claude" / ".credentials.json";
  // A regular file only (a FIFO there would hold the usage task for ever), of a credentials
  // file's size.
  auto bytes = read_regular_file_nofollow(path, kMaxCredentialsBytes);
  if (!bytes) {
    MK_WARN(kLogTarget, "claude oauth: credentials read failed", log::display("error", bytes.error()),
            log::display("path", path));
    return std::nullopt;
  }
  auto credentials = parse_json_reporting(*bytes);
  if (!credentials) {
    MK_WARN(kLogTarget, "claude oauth: credentials json parse failed", log::display("error", credentials.error()));
    return std::nullopt;
  }
  const Json* oauth = json_member(*credentials, "claudeAiOauth");
  if (!oauth) {
    MK_WARN(kLogTarget, "claude oauth: missing claudeAiOauth in credentials");
    return std::nullopt;
  }
  // Points into the parsed credentials, which must stay alive until the request has been sent.
  const std::string* token = json_text(*oauth, "accessToken");
  if (!token) {
    MK_WARN(kLogTarget, "claude oauth: missing accessToken in claudeAiOauth");
    return std::nullopt;
  }
  // An unknown expiry does not stop the request; the endpoint then decides. Only a time strictly
  // before now_ms does.
  if (auto expiry = token_expiry_ms(*oauth); expiry && *expiry < now_ms) {
    MK_WARN(kLogTarget, "claude oauth: access token expired (would need refresh)",
            log::number("expires_at_ms", *expiry), log::number("now_ms", now_ms));
    return std::nullopt;
  }

  // The path is appended as it is and starts with a slash, so base_url must not end in one.
  auto sent = send_oauth_usage_request(endpoint.base_url + std::string(kUsagePath), endpoint.ca_file,
                                       endpoint.timeout_ms, *token);
  if (!sent) {
    MK_WARN(kLogTarget, "claude oauth: failed to build HTTP client", log::display("error", sent.error()));
    return std::nullopt;
  }
  const HttpAnswer& answer = *sent;
  // Tested before the range check below, which would otherwise report a network failure as a
  // refusal by the endpoint.
  if (answer.status == 0) {
    MK_WARN(kLogTarget, "claude oauth: request failed before response (network / DNS / TLS)",
            log::display("error", answer.error));
    return std::nullopt;
  }
  if (answer.status < 200 || answer.status > 299) {
    // The status is judged before completeness, so a 401 whose body broke off is still logged as a
    // 401, with an empty prefix.
    const std::string text = answer.body_complete ? to_valid_utf8(answer.body) : std::string();
    MK_WARN(kLogTarget, "claude oauth: /api/oauth/usage non-success — endpoint may be wrong / token rejected",
            log::number("status", answer.status), log::text("body_prefix", body_prefix(text)));
    return std::nullopt;
  }
  // A success status with a partial body is dropped here, before a cut-off document reaches the
  // parser.
  if (!answer.body_complete) {
    MK_WARN(kLogTarget, "claude oauth: failed reading response body", log::display("error", answer.error));
    return std::nullopt;
  }
  auto snapshot = parse_claude_oauth_answer(answer.body, now_ms);
  // The parser has already logged the reason.
  if (!snapshot) return std::nullopt;
  auto percent_field = [](std::string_view name, const std::optional<double>& value) {
    return value ? log::number(name, *value) : log::display(name, "None");
  };
  MK_INFO(kLogTarget, "claude oauth: success", percent_field("five_pct", snapshot->five_hour.used_percentage),
          percent_field("seven_pct", snapshot->seven_day.used_percentage));
  slots.store_oauth(*snapshot);
  // A failed cache write is only logged there, so the snapshot is still returned.
  write_oauth_usage_cache(*snapshot);
  return snapshot;
}

}  // namespace mewlark::usage
