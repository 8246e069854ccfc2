#pragma once
// The IDE bridge protocol: the application drops a request document into a folder that the
// VS Code / Cursor extension "mewlark.vscode-bridge" watches, may open a focus URI that wakes the
// extension, and polls for the result document the extension writes. `focus_via_ide_bridge` is
// the IDE route's first step: it asks the extension to show the terminal whose shell is in the
// session's process chain.
//
// Every folder lies below the per-user data folder (<LocalAppData>/Mewlark), never below a
// shared temporary folder, so another user cannot plant or read bridge documents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/terminal/host.h"
#include "mewlark/terminal/route_timings.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

inline constexpr std::string_view kBridgeExtensionId = "mewlark.vscode-bridge";

// VS Code and Cursor: the editors the bridge extension runs in.
bool is_bridge_editor(TerminalHostKind host);

// <LocalAppData>/Mewlark
std::filesystem::path bridge_base_dir();
// <base>/ide-bridge/<the host's key>
std::filesystem::path ide_bridge_dir(TerminalHostKind host);
// <base>/vscode-bridge: focus results of both IDEs.
std::filesystem::path focus_result_dir();

// Bytes outside A-Z a-z 0-9 - . _ ~ become %XX (upper-case hex), byte by byte.
std::string percent_encode(std::string_view text);
// "<scheme>://mewlark.vscode-bridge/focus-terminal?nonce=..&pids=..&result=.." with each value
// percent-encoded and the pids comma-joined.
std::string bridge_focus_uri(std::string_view scheme, std::string_view nonce, std::span<const Pid> pids,
                             const std::filesystem::path& result_path);

// The request document: compact, keys createdAt, hostKind, nonce, pidChain, resultPath.
std::string bridge_request_json(TerminalHostKind host, std::string_view nonce, std::span<const Pid> pids,
                                const std::filesystem::path& result_path, int64_t created_at_ms);

// Writes "focus-<nonce>.tmp" in the host's requests folder and renames it to "focus-<nonce>.json".
// Result: the final path; error: the system's text.
std::expected<std::filesystem::path, std::string> write_bridge_request(TerminalHostKind host, std::string_view nonce,
                                                                       std::span<const Pid> pids,
                                                                       const std::filesystem::path& result_path);

struct VsCodeBridgeResult {
  std::string nonce;
  std::optional<std::string> status;
  std::optional<uint32_t> matched_pid;
  std::optional<std::string> terminal_name;
  std::optional<std::vector<uint32_t>> available_pids;

  bool focused() const { return status && *status == "focused"; }
};

// Parses a result document against the expected nonce: nullopt for "no result" (not an object,
// no string nonce, another nonce); an error text for unparsable JSON or a malformed field.
std::expected<std::optional<VsCodeBridgeResult>, std::string> parse_bridge_result(std::string_view text,
                                                                                  std::string_view expected_nonce);

// The largest result document read: one names a window and a few process ids.
inline constexpr size_t kMaxBridgeResultBytes = 64 * 1024;

// Waits for the result document (attempts and poll of `timings`) and parses it; nullopt is "no
// result". The document is left in place.
std::expected<std::optional<VsCodeBridgeResult>, std::string> read_bridge_result(const std::filesystem::path& path,
                                                                                 std::string_view expected_nonce,
                                                                                 const BridgeTimings& timings);

// Opens a URI with the desktop's handler (xdg-open). Error: "ShellExecuteW failed with code {}"
// with xdg-open's exit code, or 2 when it could not be started.
std::expected<void, std::string> open_uri(std::string_view uri);

// The IDE's extensions folder: <profile>/.vscode/extensions or <profile>/.cursor/extensions, the
// profile being USERPROFILE, else HOME (both non-empty); none for a host other than VS Code and
// Cursor. Not tested for existence.
std::optional<std::filesystem::path> ide_extensions_dir(TerminalHostKind host);

// An extensions-folder entry name of the bridge: "mewlark.vscode-bridge" or
// "mewlark.vscode-bridge-..." (byte-exact).
bool is_bridge_extension_dir(std::string_view name);

// The focus hand-off; never fails to its caller. Host kind absent counts as VS Code.
bool focus_via_ide_bridge(std::optional<TerminalHostKind> host_kind, Pid host_pid, std::span<const Pid> pid_chain,
                          std::string_view session_id, const BridgeTimings& timings);

}  // namespace mewlark::terminal
