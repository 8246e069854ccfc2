/*
 * Reads minisign public keys and signatures and verifies a message or a file against them with
 * libsodium. Both parsers first unwrap the text, which may itself be base64 of a whole minisign
 * file, then split it into lines and cut the decoded bytes into fields. Verification compares key
 * ids, checks the signature over the content, and last checks the global signature over the
 * trusted comment; success needs all three. Failures come back as error text.
 */
#include "mewlark/app/updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"

namespace mewlark::updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static keeps the first answer for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's lines without trailing blanks (carriage returns, spaces, tabs); blank lines at the
// end do not count.
std::vector<std::string_view> signature_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : lines_of(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Four characters hold three bytes, and the extra 3 cover a remainder: a 56-character key line
  // gets 45 bytes of room for its 42. The vector is cut to the real length afterwards.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  // Blanks and line ends inside the text are skipped. With no end pointer passed, libsodium fails
  // on any other leftover character instead of stopping there.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The text itself when it already is a minisign file, else its base64 decoding when that is one.
std::string unwrap_file_text(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  if (trimmed.starts_with(kUntrustedPrefix)) return std::string(trimmed);
  // A bare key line is valid base64 too, but its bytes do not start with the comment prefix, so it
  // falls through and is returned as it came.
  if (auto decoded = base64_decode(trimmed)) {
    std::string inner(decoded->begin(), decoded->end());
    if (std::string_view(inner).starts_with(kUntrustedPrefix)) return inner;
  }
  return std::string(trimmed);
}

std::expected<void, std::string> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // Comparing ids first lets a signature from another key be reported as that, and not as a
  // damaged package.
  if (key.key_id != signature.key_id)
    return std::unexpected(std::string("signature was made with a different key"));
  return {};
}

std::expected<void, std::string> check_global(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // The global signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this one signature: a comment taken from another signature file does not
  // verify.
  std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("signature verification failed: the trusted comment does not verify"));
  return {};
}

const std::string kBadSignature = "signature verification failed: the package does not match its signature";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string file = unwrap_file_text(text);
  auto lines = signature_file_lines(file);
  std::string_view key_line;
  // Either a full key file, with the key on its second line, or the key line alone is accepted.
  if (lines.size() >= 2 && lines[0].starts_with(kUntrustedPrefix)) key_line = lines[1];
  else if (lines.size() == 1) key_line = lines[0];
  else return std::unexpected(std::string("invalid minisign public key"));
  auto bytes = base64_decode(key_line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key; the copies
  // below rely on this size check.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("invalid minisign public key"));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const std::string invalid = "invalid minisign signature";
  std::string file = unwrap_file_text(text);
  auto lines = signature_file_lines(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(invalid);
  auto bytes = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Both sizes
  // must hold before the fixed-length copies below.
  if (!bytes || bytes->size() != 74 || !global || global->size() != 64) return std::unexpected(invalid);
  MinisignSignature signature;
  if ((*bytes)[0] != 'E') return std::unexpected(invalid);
  // "ED" signs the BLAKE2b hash of the content, "Ed" the content itself. The flag decides what
  // verification feeds to the signature check.
  if ((*bytes)[1] == 'D') signature.prehashed = true;
  else if ((*bytes)[1] == 'd') signature.prehashed = false;
  else return std::unexpected(invalid);
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const uint8_t> message) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  if (auto same = check_key_id(key, signature); !same) return same;
  int rc;
  if (signature.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(kBadSignature);
  // Reached only when the content matches, so a bad package is reported before a bad comment.
  return check_global(key, signature);
}

std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& file) {
  // Without prehashing the signature is over the raw bytes, so the whole file has to be in memory.
  // A prehashed one is read in pieces below.
  if (!signature.prehashed) {
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    return verify_minisign(key, signature,
                           std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  }
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  if (auto same = check_key_id(key, signature); !same) return same;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(errno));
  crypto_generichash_state state;
  // No key and the full 64-byte length, as in verify_minisign. BLAKE2b mixes the length into its
  // result, so another length would give an unrelated digest.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and ends the loop, yet its bytes still count: a 100,000-byte
    // file comes as 65,536 and then 34,464.
    if (in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(buffer.data()),
                                static_cast<unsigned long long>(in.gcount()));
  }
  // Reaching the end also stops the loop, so only bad() marks a read error; without this test a
  // file cut short by one would be reported as not matching its signature.
  if (in.bad()) return std::unexpected(os_error_text(errno));
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return std::unexpected(kBadSignature);
  return check_global(key, signature);
}

}  // namespace mewlark::updates
