#pragma once
// What the application and the helpers agree on besides the pipe name (mewlark/base/pipe_name.h)
// and the nonce file path (mewlark/base/paths.h): the nonce file write, the line framing in both
// directions and the pipe layer's error.
//
// Framing: one compact JSON text plus '\n' per message, UTF-8. A received line is cleaned by
// trimming white space, dropping every leading U+FEFF and trimming the start again; an empty
// result is skipped.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/base/pipe_name.h"

namespace mewlark::ipc {

// A request line longer than this ends its connection.
inline constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;

// The server's note of the sender on each line (mewlark/base/pipe_name.h).
using mewlark::kPipePeerKey;

// The error of the pipe layer, rendered as one line.
struct IpcError {
  enum class Kind { Io, Json };
  Kind kind = Kind::Io;
  std::string message;

  static IpcError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static IpcError json(std::string message) { return {Kind::Json, std::move(message)}; }
  // "io error: {0}" or "json error: {0}".
  std::string text() const;
};

// Writes the per-launch nonce (the whole file content, nothing else) to session_nonce_path()
// through a temporary file and a rename; the runtime folder is created private to the user.
// Result: the path written.
std::expected<std::filesystem::path, std::string> write_session_nonce(std::string_view nonce);

// The text of a received line after cleaning (see above); empty means "skip".
std::string_view clean_line(std::string_view line);

// One received line, cleaned and parsed. Invalid UTF-8 is an Io error (the connection ends);
// text that is not JSON is a Json error (the line is skipped). An empty line gives nullopt.
struct ParsedLine {
  std::string text;  // the cleaned text, for logs
  Json value;
};
std::expected<std::optional<ParsedLine>, IpcError> parse_line(std::string_view line);

// One outgoing line: the compact JSON text (keys in byte order) and '\n'.
std::string encode_line(const Json& value);

}  // namespace mewlark::ipc
