#pragma once
// Where a test reaches past the usage meter's interface: the process-wide slots a case must start
// without, and the Claude endpoint sent to a loopback server. Defined in the app library.

#include <cstdint>
#include <optional>
#include <string>

#include "mewlark/app/usage/sources.h"

namespace mewlark::usage {

// Empties both process-wide slots (the last endpoint answer and the last Codex reading).
void clear_usage_slots_for_tests();

// Builds that carry the tests only: sends the endpoint request to `base_url`
// ("https://127.0.0.1:port"), trusting the certificates in `ca_file`, with its own time-out;
// no base_url restores the Claude host. Elsewhere the call does nothing.
void set_oauth_endpoint_for_tests(std::optional<std::string> base_url, std::string ca_file, int64_t timeout_ms);

struct OauthEndpointOverride {
  std::string base_url;
  std::string ca_file;
  int64_t timeout_ms = kUsageHttpTimeoutMs;
};
inline void set_oauth_endpoint_override_for_tests(std::optional<OauthEndpointOverride> endpoint) {
  if (endpoint) set_oauth_endpoint_for_tests(endpoint->base_url, endpoint->ca_file, endpoint->timeout_ms);
  else set_oauth_endpoint_for_tests(std::nullopt, {}, kUsageHttpTimeoutMs);
}

}  // namespace mewlark::usage
