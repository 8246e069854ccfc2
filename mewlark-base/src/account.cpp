/*
 * Finds the account this process runs as by scanning the text of /etc/passwd for the effective
 * uid. own_account() reads and parses the file once and keeps the outcome, a failure included, for
 * the life of the process. The two name functions share that result and differ only in what they
 * return without an entry.
 */
#include "mewlark/base/account.h"

#include <unistd.h>

#include <charconv>

#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"

namespace mewlark {

namespace {

// A password file is a few kilobytes; one larger than this is not read.
constexpr size_t kMaxPasswdBytes = 16u << 20;

// The `index`-th ':'-separated field of the line.
std::optional<std::string_view> field(std::string_view line, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    const size_t colon = line.find(':');
    // Too few colons: in "a:b", index 2 finds no second colon and gives none, while "a:b:" gives
    // an empty field.
    if (colon == std::string_view::npos) return std::nullopt;
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

}  // namespace

std::optional<AccountEntry> passwd_entry(std::string_view passwd_text, uint32_t uid) {
  for (std::string_view line : lines_of(passwd_text)) {
    const auto name = field(line, 0);
    const auto uid_text = field(line, 2);
    const auto home = field(line, 5);
    if (!name || name->empty() || !uid_text || !home) continue;
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(uid_text->data(), uid_text->data() + uid_text->size(), value);
    // The number must fill the whole field: "1000x" stops at the 'x' and the line is skipped, as
    // with an empty or overflowing uid.
    if (ec != std::errc() || ptr != uid_text->data() + uid_text->size() || value != uid) continue;
    return AccountEntry{std::string(*name), std::filesystem::path(std::string(*home))};
  }
  return std::nullopt;
}

const std::optional<AccountEntry>& own_account() {
  static const std::optional<AccountEntry> account = []() -> std::optional<AccountEntry> {
    auto text = read_regular_file("/etc/passwd", kMaxPasswdBytes);
    if (!text) return std::nullopt;
    return passwd_entry(*text, static_cast<uint32_t>(::geteuid()));
  }();
  return account;
}

std::string account_name() {
  if (const auto& account = own_account()) return account->name;
  return std::to_string(::geteuid());
}

std::string account_display_name() {
  if (const auto& account = own_account()) return account->name;
  return "user";
}

}  // namespace mewlark
