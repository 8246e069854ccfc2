/*
 * Stores the session nonce on disk and converts between lines of text and JSON values. Incoming
 * lines are checked for UTF-8, trimmed and then parsed; outgoing values become one compact line.
 */
#include "mewlark/ipc/protocol.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "mewlark/base/fs.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"

namespace mewlark::ipc {

namespace fs = std::filesystem;

std::string IpcError::text() const {
  return fmt::format("{} error: {}", kind == Kind::Io ? "io" : "json", message);
}

std::expected<fs::path, std::string> write_session_nonce(std::string_view nonce) {
  const fs::path path = session_nonce_path();
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // The pipe's socket lives beside the nonce; only this user may enter.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  }
  // Comes after the chmod, so the nonce is not written while the directory still has wider
  // permissions.
  if (auto written = write_file_atomic(path, nonce); !written) return std::unexpected(written.error());
  return path;
}

std::string_view clean_line(std::string_view line) { return trim_line_text(line); }

// A blank line is no error and gives nullopt. The error kind matters to the server: it closes the
// connection on Io (bad UTF-8) but logs a Json error and reads on.
std::expected<std::optional<ParsedLine>, IpcError> parse_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::unexpected(IpcError::io("stream did not contain valid UTF-8"));
  const std::string_view text = clean_line(line);
  if (text.empty()) return std::optional<ParsedLine>();
  auto value = parse_json(text);
  if (!value) return std::unexpected(IpcError::json(json_error_text(text)));
  // The text is copied because `line` may point into a reader's buffer that the next read changes.
  return std::optional<ParsedLine>(ParsedLine{std::string(text), std::move(*value)});
}

std::string encode_line(const Json& value) {
  std::string out;
  out.reserve(128);
  out += to_json_compact(value);
  out.push_back('\n');
  return out;
}

}  // namespace mewlark::ipc
