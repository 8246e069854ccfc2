// Claude usage sources: the status-line file, the endpoint answer and its HTTPS request against
// a loopback server with a self-signed certificate, the cache file and the transcript sums.

#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/app/usage/usage_task.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::usage {
namespace {

namespace fs = std::filesystem;
using mewlark::testing::LogCapture;
using mewlark::testing::TempDir;

constexpr int64_t kMinute = 60'000;
constexpr int64_t kNoon2025 = 1'735'732'800;  // 2025-01-01T12:00:00Z in seconds

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string iso_utc(int64_t unix_ms) {
  auto text = unix_seconds_to_rfc3339(unix_ms / 1000);
  return text ? *text : std::string();
}

// LOCALAPPDATA and USERPROFILE point into a temporary folder; both slots start empty.
class UsageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
    env_.set("USERPROFILE", (tmp_.path() / "home").string());
  }

  fs::path runtime() const { return tmp_.path() / "local" / "Mewlark" / "runtime"; }
  fs::path home() const { return tmp_.path() / "home"; }

  TempDir tmp_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  UsageSlots slots_;
};

// --- status-line file ---

struct StatuslineCase {
  const char* name;
  std::string document;
  std::optional<double> fresh_five;  // nullopt: fresh mode gives nothing
  bool stale_gives;
};

TEST_F(UsageFiles, StatuslineFreshAndStaleModes) {
  const int64_t now = 1'750'000'000'000;
  auto captured = [&](int64_t ago_ms) { return std::to_string(now - ago_ms); };
  const StatuslineCase cases[] = {
      {"bom, 10 minutes", "\xEF\xBB\xBF{\"capturedAt\":" + captured(10 * kMinute) + ",\"fiveHour\":{\"usedPercentage\":42}}",
       42.0, false},
      {"31 minutes", "{\"capturedAt\":" + captured(31 * kMinute) + ",\"fiveHour\":{\"usedPercentage\":42}}",
       std::nullopt, true},
      {"exactly 30 minutes", "{\"capturedAt\":" + captured(30 * kMinute) + ",\"fiveHour\":{\"usedPercentage\":5}}",
       5.0, false},
      // Figures of unknown age are never shown as current.
      {"no capturedAt", R"({"fiveHour":{"usedPercentage":7.5}})", std::nullopt, true},
      {"zero capturedAt", R"({"capturedAt":0,"fiveHour":{"usedPercentage":7}})", std::nullopt, true},
      {"negative capturedAt", R"({"capturedAt":-5,"fiveHour":{"usedPercentage":7}})", std::nullopt, true},
      {"float capturedAt counts as 0", R"({"capturedAt":1.5,"fiveHour":{"usedPercentage":7}})", std::nullopt, true},
      {"text capturedAt", R"({"capturedAt":"x","fiveHour":{"usedPercentage":7}})", std::nullopt, true},
      {"a minute ahead", "{\"capturedAt\":" + captured(-kMinute) + ",\"fiveHour\":{\"usedPercentage\":3}}", 3.0,
       false},
      {"zero without reset", R"({"fiveHour":{"usedPercentage":0}})", std::nullopt, false},
      {"negative", R"({"fiveHour":{"usedPercentage":-1}})", std::nullopt, false},
      {"not json", "{", std::nullopt, false},
  };
  for (const auto& c : cases) {
    write_text(runtime() / "usage.json", c.document);
    auto fresh = read_statusline_usage(now, false);
    auto stale = read_statusline_usage(now, true);
    EXPECT_EQ(fresh ? fresh->five_hour.used_percentage : std::nullopt, c.fresh_five) << c.name;
    EXPECT_EQ(stale.has_value(), c.stale_gives) << c.name;
    if (fresh) {
      EXPECT_EQ(fresh->source, "statusline") << c.name;
      EXPECT_EQ(fresh->computed_at, now) << c.name;
    }
    if (stale) {
      EXPECT_EQ(stale->source, "statusline-cached") << c.name;
    }
  }
}

TEST_F(UsageFiles, StatuslineWindowsAndResetTimes) {
  const std::string doc = R"({"fiveHour":{"usedPercentage":0,"resetsAt":"soon"},)"
                          R"("sevenDay":{"usedPercentage":12,"resetsAt":)" +
                          std::to_string(kNoon2025 * 1000) + "}}";
  write_text(runtime() / "usage.json", doc);
  auto reading = read_statusline_usage(1, true);  // no capturedAt: the stale reading
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->five_hour, (UsageWindow{0, 0, 0.0, "soon"}));
  EXPECT_EQ(reading->seven_day, (UsageWindow{0, 0, 12.0, "2025-01-01T12:00:00+00:00"}));

  const Json root = *parse_json(R"({"a":{"usedPercentage":0,"resetsAt":""},"b":{"usedPercentage":0,"resetsAt":5},)"
                                R"("c":{"usedPercentage":0,"resetsAt":1.5},"d":{"resetsAt":10000000000},"e":[]})");
  EXPECT_EQ(statusline_window_percentage(root, "a"), std::nullopt);
  EXPECT_EQ(statusline_window_percentage(root, "b"), 0.0);
  EXPECT_EQ(statusline_window_percentage(root, "c"), std::nullopt);
  EXPECT_EQ(statusline_window_reset(root, "a"), std::nullopt);
  EXPECT_EQ(statusline_window_reset(root, "c"), std::nullopt);
  EXPECT_EQ(statusline_window_reset(root, "d"), "2286-11-20T17:46:40+00:00");
  EXPECT_EQ(statusline_window_reset(root, "e"), std::nullopt);
}

TEST_F(UsageFiles, StatuslineMissingFileGivesNothing) {
  EXPECT_FALSE(read_statusline_usage(1, false));
  EXPECT_FALSE(read_statusline_usage(1, true));
}

// --- endpoint answer ---

TEST(UsageOauthAnswer, WindowLookupsAndPercentKeys) {
  struct Case {
    const char* body;
    std::optional<double> five;
    std::optional<double> seven;
    std::optional<std::string> five_reset;
    std::optional<std::string> seven_reset;
  };
  const Case cases[] = {
      {R"({"five_hour":{"utilization":37},"seven_day":{"resets_at":"2025-01-08T00:00:00Z"}})", 37.0, std::nullopt,
       std::nullopt, "2025-01-08T00:00:00Z"},
      {R"({"fiveHour":{"used_percentage":"high","utilization":12}})", 12.0, std::nullopt, std::nullopt, std::nullopt},
      {R"({"rate_limits":{"five_hour":{"usedpercent":3.5,"resetAt":1735732800}}})", 3.5, std::nullopt,
       "2025-01-01T12:00:00+00:00", std::nullopt},
      {R"({"fiveHour":"n/a","five_hour":{"utilization":50},"sevenDay":{"usedPercentage":9,"resets_at":""}})",
       std::nullopt, 9.0, std::nullopt, ""},
      {R"({"sevenDay":{"usedPercentage":-4,"resets_at":1.5,"resetsAt":1735732800000}})", std::nullopt, -4.0,
       std::nullopt, "2025-01-01T12:00:00+00:00"},
      {R"({"seven_day":{"usedPercentage":1e999,"utilization":3}})", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto snapshot = parse_claude_oauth_answer(c.body, 99);
    if (!c.five && !c.seven) {
      EXPECT_FALSE(snapshot) << c.body;
      continue;
    }
    ASSERT_TRUE(snapshot) << c.body;
    EXPECT_EQ(snapshot->five_hour.used_percentage, c.five) << c.body;
    EXPECT_EQ(snapshot->seven_day.used_percentage, c.seven) << c.body;
    EXPECT_EQ(snapshot->five_hour.resets_at, c.five_reset) << c.body;
    EXPECT_EQ(snapshot->seven_day.resets_at, c.seven_reset) << c.body;
    EXPECT_EQ(snapshot->source, "anthropic-oauth");
    EXPECT_EQ(snapshot->computed_at, 99);
  }
}

TEST(UsageOauthAnswer, UnusableAnswersAreLogged) {
  LogCapture logs;
  EXPECT_FALSE(parse_claude_oauth_answer("{}", 1));
  EXPECT_FALSE(parse_claude_oauth_answer(R"({"zeta":1,"alpha":{}})", 1));
  EXPECT_FALSE(parse_claude_oauth_answer("<html>", 1));
  // Refused by its depth; the reason is not found by parsing a million levels again.
  EXPECT_FALSE(parse_claude_oauth_answer(std::string(1'000'000, '['), 1));
  auto schema = logs.matching("no usable usage percentage");
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_NE(schema[0].find("top_keys=[]"), std::string::npos) << schema[0];
  EXPECT_NE(schema[1].find(R"(top_keys=["alpha","zeta"])"), std::string::npos) << schema[1];
  auto parse = logs.matching("claude oauth: response JSON parse failed");
  ASSERT_EQ(parse.size(), 2u);
  EXPECT_NE(parse[0].find(R"(body_prefix="<html>")"), std::string::npos) << parse[0];
  EXPECT_NE(parse[1].find("error=nesting deeper than 128 levels"), std::string::npos) << parse[1].substr(0, 500);
}

// --- credentials and the HTTPS request ---

fs::path fixture_dir() { return fs::path(MEWLARK_APP_TEST_FIXTURES) / "usage"; }

// A self-signed certificate for 127.0.0.1, made once per test program.
struct Certificate {
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  bool made = false;
  Certificate() {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
  }
};
const Certificate& certificate() {
  static Certificate made;
  return made;
}

// The one-request loopback HTTPS server of the fixtures folder.
class HttpsServer {
 public:
  HttpsServer(const fs::path& dir, const std::string& mode) : capture_(dir / ("request-" + mode)) {
    const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command = std::string("exec ") + python + " '" + (fixture_dir() / "https_server.py").string() + "' '" +
                                certificate().cert.string() + "' '" + certificate().key.string() + "' " + mode +
                                " '" + capture_.string() + "'";
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d", &port_) != 1) port_ = 0;
  }
  ~HttpsServer() {
    if (pipe_) pclose(pipe_);
  }
  bool ready() const { return port_ > 0; }
  // The endpoint of this server, its certificate trusted.
  ClaudeUsageEndpoint endpoint(int64_t timeout_ms = kUsageHttpTimeoutMs) const {
    return {"https://127.0.0.1:" + std::to_string(port_), certificate().cert.string(), timeout_ms};
  }
  std::string request_head() const {
    std::ifstream in(capture_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path capture_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

class UsageOauth : public UsageFiles {
 protected:
  void write_credentials(std::string_view text) { write_text(home() / ".claude" / ".credentials.json", text); }
  std::unique_ptr<HttpsServer> start(const std::string& mode) {
    if (!certificate().made) return nullptr;
    auto server = std::make_unique<HttpsServer>(tmp_.path(), mode);
    if (!server->ready()) return nullptr;
    return server;
  }
  static constexpr const char* kToken = "sk-ant-oat-secret-token";
  // Where nothing answers: the requests these cases must never send would fail there.
  const ClaudeUsageEndpoint nowhere_{"https://127.0.0.1:9", {}, 1000};
};

TEST_F(UsageOauth, CredentialProblemsEndBeforeAnyRequest) {
  struct Case {
    std::optional<std::string> credentials;
    const char* warning;
  };
  const Case cases[] = {
      {std::nullopt, "claude oauth: credentials read failed"},
      {"{not json", "claude oauth: credentials json parse failed"},
      {R"({"other":{}})", "claude oauth: missing claudeAiOauth in credentials"},
      {R"({"claudeAiOauth":"x"})", "claude oauth: missing accessToken in claudeAiOauth"},
      {R"({"claudeAiOauth":{"accessToken":5}})", "claude oauth: missing accessToken in claudeAiOauth"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    fs::remove(home() / ".claude" / ".credentials.json");
    if (c.credentials) write_credentials(*c.credentials);
    EXPECT_FALSE(fetch_claude_oauth_usage(1'700'000'000'000, nowhere_, slots_));
    EXPECT_EQ(logs.matching(c.warning).size(), 1u) << c.warning;
  }
}

TEST_F(UsageOauth, ExpiredTokenIsNotSent) {
  LogCapture logs;
  write_credentials(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1700000000}})");
  EXPECT_FALSE(fetch_claude_oauth_usage(1'700'000'000'001, nowhere_, slots_));
  auto lines = logs.matching("claude oauth: access token expired (would need refresh)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("expires_at_ms=1700000000000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("now_ms=1700000000001"), std::string::npos) << lines[0];
  EXPECT_TRUE(logs.matching("request failed").empty());
}

TEST_F(UsageOauth, SuccessFillsSlotAndCacheFileAndKeepsTheTokenOutOfLogs) {
  auto server = start("ok");
  if (!server) GTEST_SKIP() << "openssl or python3 unavailable";
  LogCapture logs;
  // An expiry that is not a date is no reason to hold the request back; milliseconds far ahead
  // pass as well.
  write_credentials(std::string(R"({"claudeAiOauth":{"accessToken":")") + kToken +
                    R"(","expiresAt":"someday"}})");
  const int64_t now = 1'750'000'000'000;
  auto snapshot = fetch_claude_oauth_usage(now, server->endpoint(), slots_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->five_hour, (UsageWindow{0, 0, 37.0, "2025-01-01T12:00:00+00:00"}));
  EXPECT_EQ(snapshot->seven_day, (UsageWindow{0, 0, std::nullopt, "2025-01-08T00:00:00Z"}));
  EXPECT_EQ(snapshot->source, "anthropic-oauth");
  EXPECT_EQ(slots_.oauth(), snapshot);
  EXPECT_EQ(read_oauth_usage_cache(), snapshot);

  const std::string head = server->request_head();
  EXPECT_TRUE(head.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find(std::string("Authorization: Bearer ") + kToken + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Mewlark/0.1\r\n"), std::string::npos) << head;
  EXPECT_EQ(logs.matching("claude oauth: success").size(), 1u);
  EXPECT_TRUE(logs.matching(kToken).empty());
}

TEST_F(UsageOauth, RejectedRequestLogsStatusAndBodyPrefix) {
  auto server = start("unauthorized");
  if (!server) GTEST_SKIP() << "openssl or python3 unavailable";
  LogCapture logs;
  write_credentials(std::string(R"({"claudeAiOauth":{"accessToken":")") + kToken + R"("}})");
  EXPECT_FALSE(fetch_claude_oauth_usage(1'750'000'000'000, server->endpoint(), slots_));
  auto lines = logs.matching("non-success — endpoint may be wrong / token rejected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("status=401"), std::string::npos) << lines[0];
  // 200 characters of the body: the 10 of {"error":" and 190 of the filler.
  EXPECT_NE(lines[0].find(R"(body_prefix="{\"error\":\")" + std::string(190, 'y') + "\""), std::string::npos)
      << lines[0];
  EXPECT_FALSE(slots_.oauth());
  EXPECT_FALSE(fs::exists(runtime() / "oauth-usage-cache.json"));
}

TEST_F(UsageOauth, SilentServerEndsAtTheTimeLimit) {
  EXPECT_EQ(kUsageHttpTimeoutMs, 8'000);
  auto server = start("silent");
  if (!server) GTEST_SKIP() << "openssl or python3 unavailable";
  LogCapture logs;
  write_credentials(R"({"claudeAiOauth":{"accessToken":"t"}})");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_claude_oauth_usage(1'750'000'000'000, server->endpoint(/*timeout_ms=*/300), slots_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(logs.matching("claude oauth: request failed before response (network / DNS / TLS)").size(), 1u);
}

// --- cache file ---

TEST_F(UsageFiles, CacheFileRoundTripAndBadFiles) {
  UsageSnapshot snapshot;
  snapshot.five_hour.used_percentage = 37.0;
  snapshot.computed_at = 123;
  snapshot.source = "anthropic-oauth";
  write_oauth_usage_cache(snapshot);
  EXPECT_EQ(read_oauth_usage_cache(), snapshot);
  write_text(runtime() / "oauth-usage-cache.json", R"({"fiveHour":{"tokens":0,"messages":0}})");
  EXPECT_FALSE(read_oauth_usage_cache());
  fs::remove(runtime() / "oauth-usage-cache.json");
  EXPECT_FALSE(read_oauth_usage_cache());
}

// --- transcripts ---

std::string assistant_line(int64_t at_ms, int input, int output = 0, std::string_view type = "assistant") {
  return fmt::format(R"({{"type":"{}","timestamp":"{}","message":{{"usage":{{"input_tokens":{},"output_tokens":{},)"
                     R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0}}}}}})",
                     type, iso_utc(at_ms), input, output) +
         "\n";
}

void set_age(const fs::path& path, int64_t age_secs) {
  const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_secs);
  fs::last_write_time(path, when);
}

TEST_F(UsageFiles, TranscriptsWithoutProjectsFolder) {
  auto snapshot = approximate_claude_usage();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->five_hour, UsageWindow{});
  EXPECT_EQ(snapshot->seven_day, UsageWindow{});
  EXPECT_FALSE(snapshot->source);
  fs::create_directories(home() / ".claude" / "projects");
  snapshot = approximate_claude_usage();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->seven_day, UsageWindow{});
  EXPECT_EQ(snapshot->source, "jsonl-approx");
}

TEST_F(UsageFiles, TranscriptSumsByWindow) {
  const int64_t now = now_unix_ms();
  const int64_t hour = 3'600'000;
  const fs::path project = home() / ".claude" / "projects" / "-work-demo";
  std::string lines;
  lines += assistant_line(now - hour, 10, 20);                 // both windows
  lines += assistant_line(now - 6 * hour, 50);                 // seven-day only
  lines += assistant_line(now - 8 * 24 * hour, 1000);          // too old
  lines += assistant_line(now + hour, 7);                      // future: both
  lines += assistant_line(now - hour, 0);                      // zero tokens: not a message
  lines += assistant_line(now - hour, 400, 0, "user");         // not an assistant record
  lines += assistant_line(now - hour, 3, 0, "\\u0061ssistant"); // escaped type still counts
  lines += "not json\n\n";
  lines += R"({"type":"assistant","timestamp":"yesterday","message":{"usage":{"input_tokens":9}}})" "\n";
  lines += R"({"type":"assistant","timestamp":")" + iso_utc(now) + R"(","message":{"usage":{"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":11}}})" "\r\n";
  // A member given twice counts with its last value, as in a parsed document.
  lines += R"({"type":"user","timestamp":")" + iso_utc(now) +
           R"(","type":"assistant","message":{"usage":{"input_tokens":1000,"input_tokens":2}}})" "\n";
  lines += R"({"type":"assistant","timestamp":")" + iso_utc(now) +
           R"(","message":{"usage":{"input_tokens":1000}},"message":"gone"})" "\n";
  lines += R"({"type":"assistant","timestamp":")" + iso_utc(now) +
           R"(","message":{"usage":{"input_tokens":1000},"usage":[1]}})" "\n";
  lines += R"({"type":"assistant","timestamp":")" + iso_utc(now) +
           R"(","message":{"usage":{"input_tokens":{"n":1000},"other":{"input_tokens":5}}}})" "\n";
  // Deeper than the JSON reader allows: not a record at all.
  lines += R"({"type":"assistant","timestamp":")" + iso_utc(now) + R"(","message":{"usage":{"input_tokens":1000}},"x":)" +
           std::string(130, '[') + std::string(130, ']') + "}\n";
  write_text(project / "a.jsonl", lines);
  // A line that is not UTF-8 is passed over; what follows still counts.
  write_text(project / "b.jsonl", assistant_line(now, 100) + "\xff\xfe\n" + assistant_line(now, 5000));
  // What is not a regular file is never opened: a link to an endless device, a named pipe
  // nobody writes to, a link to a transcript kept elsewhere.
  std::filesystem::create_symlink("/dev/zero", project / "zero.jsonl");
  ASSERT_EQ(::mkfifo((project / "pipe.jsonl").c_str(), 0600), 0);
  write_text(home() / "elsewhere.jsonl", assistant_line(now, 9000));
  std::filesystem::create_symlink(home() / "elsewhere.jsonl", project / "linked.jsonl");
  // Last written eight days ago: not opened although its records are recent.
  write_text(project / "old.jsonl", assistant_line(now, 9000));
  set_age(project / "old.jsonl", 8 * 24 * 3600);
  // Other extensions and deeper folders are not read.
  write_text(project / "c.JSONL", assistant_line(now, 9000));
  write_text(project / "deeper" / "d.jsonl", assistant_line(now, 9000));
  write_text(home() / ".claude" / "projects" / "loose.jsonl", assistant_line(now, 9000));

  auto snapshot = approximate_claude_usage();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->source, "jsonl-approx");
  EXPECT_EQ(snapshot->five_hour.tokens, 30u + 7 + 3 + 11 + 2 + 100 + 5000);
  EXPECT_EQ(snapshot->five_hour.messages, 7u);
  EXPECT_EQ(snapshot->seven_day.tokens, 30u + 50 + 7 + 3 + 11 + 2 + 100 + 5000);
  EXPECT_EQ(snapshot->seven_day.messages, 8u);
  EXPECT_FALSE(snapshot->five_hour.used_percentage);
}

// Many files over several projects are read on several threads; the sums are those of the files
// read one after another, and each file still passes over its own lines that are not UTF-8.
TEST_F(UsageFiles, TranscriptSumsOverManyFiles) {
  const int64_t now = now_unix_ms();
  const int64_t hour = 3'600'000;
  const std::string padding(100, 'p');  // long ASCII runs before the bytes that matter
  uint64_t five_tokens = 0, week_tokens = 0, five_messages = 0, week_messages = 0;
  for (int project = 0; project < 3; ++project) {
    for (int file = 1; file <= 20; ++file) {
      const int n = project * 100 + file;
      std::string text = assistant_line(now - hour, n);
      text += R"({"type":"assistant","timestamp":")" + iso_utc(now - 30 * hour) + R"(","note":")" + padding +
              "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + R"(","message":{"usage":{"output_tokens":2}}})" "\n";
      five_tokens += n;
      week_tokens += n + 2;
      five_messages += 1;
      week_messages += 2;
      if (file % 4 == 0) {  // an overlong encoding after a long ASCII run: that line alone is passed over
        text += R"({"type":"user","x":")" + padding + "\xC0\xAF\"}\n" + assistant_line(now, 100000);
        five_tokens += 100000;
        week_tokens += 100000;
        five_messages += 1;
        week_messages += 1;
      }
      if (file % 5 == 0) text += assistant_line(now, 100000).substr(0, 40);  // cut last line
      write_text(home() / ".claude" / "projects" / fmt::format("p{}", project) / fmt::format("{}.jsonl", file), text);
    }
  }
  auto snapshot = approximate_claude_usage();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->five_hour.tokens, five_tokens);
  EXPECT_EQ(snapshot->five_hour.messages, five_messages);
  EXPECT_EQ(snapshot->seven_day.tokens, week_tokens);
  EXPECT_EQ(snapshot->seven_day.messages, week_messages);
}

}  // namespace
}  // namespace mewlark::usage
