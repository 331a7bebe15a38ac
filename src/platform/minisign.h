#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavren::platform {

// A minisign public key: its 8-byte key id and its Ed25519 key.
struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};

  bool operator==(const MinisignPublicKey&) const = default;
};

// What a signature that verified tells: its trusted comment (without the "trusted comment: " prefix).
struct MinisignVerified {
  std::string trusted_comment;
};

// Reads a minisign public key given as the key file's text (an "untrusted comment:" line followed
// by the key line), as the key line alone, or as the base64 text of the whole key file. White space
// around the text is ignored. Fails with a sentence naming what is wrong.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Verifies a minisign signature file's text against a message, as `minisign -V -H` does: the
// signature must be of the prehashed kind ("ED", Ed25519 over the BLAKE2b-512 digest of the
// message), made by the key with this key id, and its global signature over the signature and the
// trusted comment must verify too. Legacy signatures over the raw message are refused.
std::expected<MinisignVerified, std::string> verify_minisign_message(std::string_view message,
                                                                     std::string_view signature_text,
                                                                     const MinisignPublicKey& key);
// The same for the content of a file, read in pieces.
std::expected<MinisignVerified, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                                  std::string_view signature_text,
                                                                  const MinisignPublicKey& key);

}  // namespace tavren::platform
