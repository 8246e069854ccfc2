/*
 * Wraps the no-follow file read so that a refusal is logged under the caller's target.
 */
#include "mewlark/base/own_file.h"

#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"

namespace mewlark {

std::expected<std::optional<std::string>, std::string> read_own_file(const std::filesystem::path& path,
                                                                     size_t max_bytes, std::string_view log_target) {
  auto bytes = read_regular_file_nofollow_if_present(path, max_bytes);
  // Tests only the outer expected: a success holding nullopt is returned without a warning.
  if (!bytes) MK_WARN(log_target, "own file refused", log::display("path", path), log::display("error", bytes.error()));
  return bytes;
}

}  // namespace mewlark
