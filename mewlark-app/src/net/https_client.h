#pragma once
// The one HTTPS client of the application (the updater's manifest and package, the Claude usage
// endpoint): a GET over libcurl, HTTPS only (redirects included), the body handed on in pieces.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mewlark::net {

struct HttpsGet {
  std::string url;
  std::string user_agent;
  // Header lines ("Name: value"). They never reach a log or a debug callback (verbose output
  // stays off), so a token may travel in one.
  std::vector<std::string> headers;
  std::optional<std::string> ca_file;  // the certificates to trust instead of the system's
  bool follow_redirects = false;       // at most 5, to https addresses only
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // The transfer ends when less than a byte a second came for this long (whole seconds, at least 1).
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Each piece of the body as it comes, with the response's status and the length the server
  // announced; an error text abandons the transfer. Empty: the body is dropped.
  std::function<std::optional<std::string>(long status, std::string_view piece, std::optional<uint64_t> total)>
      on_piece;
};

struct HttpsAnswer {
  long status = 0;  // 0: no response came
  // The transfer did not complete: the text `on_piece` abandoned it with, else libcurl's error
  // buffer, else the text of libcurl's code.
  std::optional<std::string> failure;
  // The text of libcurl's code when the transfer failed in libcurl (not abandoned by `on_piece`).
  std::optional<std::string> code_text;
};

struct HttpsStartError {
  enum class Kind : uint8_t { Library, Handle, Option };
  Kind kind;
  std::string text;  // the library's loading error, or the text of the option's code
};

// Runs the GET to its end. Fails only when the client cannot start.
std::expected<HttpsAnswer, HttpsStartError> https_get(const HttpsGet& request);

}  // namespace mewlark::net
