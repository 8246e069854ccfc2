#pragma once
// minisign public keys and signatures (Ed25519; the prehashed form signs the BLAKE2b-512 digest
// of the file, the legacy form the file itself), verified with libsodium.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mewlark::updates {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED" (BLAKE2b-512 of the file) or "Ed" (the file itself)
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Accepts the public key file as base64 text (the form the application's update settings carry),
// the key file's own text, or its bare key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// Accepts the signature file as base64 text (the form a release manifest carries) or its own text.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the key id, the file's signature and the trusted comment's global signature.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const uint8_t> message);
// The same over a file's bytes (the prehashed form is read in pieces).
std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& file);

}  // namespace mewlark::updates
