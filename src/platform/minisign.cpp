/*
 * Parses minisign public keys and signature files and checks a message or a file against them with
 * libsodium. Both verify functions take the same path: the signature text is parsed and matched to
 * the key first, then the content is hashed to a 64-byte BLAKE2b digest, and verify_prehash checks
 * that digest and the trusted comment. Only the hashing differs, in one call for a message in
 * memory and chunk by chunk for a file. Failures come back as fixed texts, and no state is kept
 * between calls.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/file_reading.h"

namespace tavren::platform {
namespace {

constexpr std::string_view untrusted_comment_prefix = "untrusted comment: ";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
constexpr std::string_view key_algorithm = "Ed";
// Differs from the legacy tag only in the case of its second letter, so tags must be compared
// case-sensitively.
constexpr std::string_view prehashed_signature_algorithm = "ED";
constexpr std::string_view legacy_signature_algorithm = "Ed";
constexpr std::size_t untrusted_comment_max_bytes = 1024;
constexpr std::size_t trusted_comment_max_bytes = 8192;
constexpr std::size_t prehash_bytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
constexpr std::size_t file_chunk_bytes = 65536;

constexpr const char* key_malformed_text = "The minisign public key is malformed.";
constexpr const char* key_algorithm_text = "The minisign public key uses an unsupported algorithm.";
constexpr const char* signature_malformed_text = "The minisign signature file is malformed.";
constexpr const char* signature_comment_text =
    "The minisign signature file does not start with an untrusted comment line.";
constexpr const char* trusted_comment_missing_text = "The minisign signature file has no trusted comment.";
constexpr const char* comment_too_long_text = "A comment of the minisign signature file is too long.";
constexpr const char* legacy_signature_text = "Legacy minisign signatures are not accepted.";
constexpr const char* signature_algorithm_text = "The minisign signature uses an unsupported algorithm.";
constexpr const char* key_id_mismatch_text = "The signature was made with another key.";
constexpr const char* signature_failed_text = "Signature verification failed.";
constexpr const char* comment_signature_failed_text = "Comment signature verification failed.";
constexpr const char* sodium_unavailable_text = "The signature library could not be initialised.";
constexpr const char* file_unreadable_text = "The signed file could not be read.";

// The decoded content of a signature file. `signature` covers the prehash of the content;
// `global_signature` covers the bytes of `signature` followed by `trusted_comment`, which is kept
// without its prefix.
struct Signature {
  std::array<unsigned char, 2> algorithm{};
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Returns a view into the caller's text, so it is valid only as long as that text; text of nothing
// but blanks gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decodes standard, padded base64 with nothing else in the text; none unless it gives exactly
// `expected_bytes` bytes (any number without).
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text,
                                                        std::optional<std::size_t> expected_bytes) {
  // Room for the largest possible result: four characters give three bytes, and the extra three
  // cover a remainder. A key line of 56 characters gets 45 bytes, of which 42 are used.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, the decoder reports success even when it stops early at a foreign
  // character; comparing `end` with the end of the text is what refuses such input.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || (expected_bytes && length != *expected_bytes)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The key line of a key file's text: the first non-empty line after the untrusted comment.
std::optional<std::string_view> key_line_of_file(std::string_view text) {
  if (!text.starts_with("untrusted comment:")) return std::nullopt;
  auto line_end = text.find('\n');
  // Each round drops the line just looked at, the comment line first. A last line without a line
  // feed is still examined, as substr then takes the rest; after it the loop ends.
  while (line_end != std::string_view::npos) {
    text.remove_prefix(line_end + 1);
    line_end = text.find('\n');
    auto line = trim(text.substr(0, line_end));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// The 42 decoded bytes are the algorithm tag (0 to 1), the key id (2 to 9) and the Ed25519 key (10
// to 41). The exact length is enforced by decode_base64, so the copies below stay inside the
// buffer.
std::expected<MinisignPublicKey, std::string> key_from_line(std::string_view line) {
  auto bytes = decode_base64(trim(line), 2 + 8 + 32);
  if (!bytes) return std::unexpected(key_malformed_text);
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != key_algorithm) {
    return std::unexpected(key_algorithm_text);
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

// Splits the next line off `text` (without its line feed and a carriage return before it).
std::optional<std::string_view> next_line(std::string_view& text) {
  // Exhausted text gives none, while a blank line gives an empty view, so callers can tell a
  // missing line from an empty one.
  if (text.empty()) return std::nullopt;
  auto line_end = text.find('\n');
  std::string_view line = text.substr(0, line_end);
  text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Reads four lines in fixed order: untrusted comment, signature, trusted comment, global
// signature. It checks form and lengths only; nothing in the result is authenticated until
// verify_prehash has passed.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto untrusted = next_line(text);
  if (!untrusted || !untrusted->starts_with(untrusted_comment_prefix)) return std::unexpected(signature_comment_text);
  // This limit counts the prefix too, unlike the one for the trusted comment, which is measured
  // after its prefix is removed.
  if (untrusted->size() > untrusted_comment_max_bytes) return std::unexpected(comment_too_long_text);

  auto signature_line = next_line(text);
  if (!signature_line) return std::unexpected(signature_malformed_text);
  auto signature_bytes = decode_base64(*signature_line, 2 + 8 + crypto_sign_BYTES);
  if (!signature_bytes) return std::unexpected(signature_malformed_text);

  auto trusted = next_line(text);
  if (!trusted || !trusted->starts_with(trusted_comment_prefix)) return std::unexpected(trusted_comment_missing_text);
  trusted->remove_prefix(trusted_comment_prefix.size());
  if (trusted->size() > trusted_comment_max_bytes) return std::unexpected(comment_too_long_text);

  auto global_line = next_line(text);
  if (!global_line) return std::unexpected(signature_malformed_text);
  auto global_bytes = decode_base64(*global_line, crypto_sign_BYTES);
  if (!global_bytes) return std::unexpected(signature_malformed_text);
  // Blank space after the fourth line is tolerated, any other text is not.
  if (!trim(text).empty()) return std::unexpected(signature_malformed_text);

  Signature signature;
  std::memcpy(signature.algorithm.data(), signature_bytes->data(), 2);
  std::memcpy(signature.key_id.data(), signature_bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), signature_bytes->data() + 10, crypto_sign_BYTES);
  signature.trusted_comment = std::string(*trusted);
  std::memcpy(signature.global_signature.data(), global_bytes->data(), crypto_sign_BYTES);
  return signature;
}

// Settles everything that needs no content, so a wrong format or key is reported before any
// hashing. The legacy tag is tested ahead of the general one to get its own message. A matching
// key id proves nothing yet; it only tells a wrong key from a failed verification.
std::expected<Signature, std::string> parse_prehashed_signature(std::string_view text, const MinisignPublicKey& key) {
  if (sodium_init() < 0) return std::unexpected(sodium_unavailable_text);
  auto signature = parse_signature(text);
  if (!signature) return signature;
  std::string_view algorithm(reinterpret_cast<const char*>(signature->algorithm.data()), 2);
  if (algorithm == legacy_signature_algorithm) return std::unexpected(legacy_signature_text);
  if (algorithm != prehashed_signature_algorithm) return std::unexpected(signature_algorithm_text);
  if (signature->key_id != key.key_id) return std::unexpected(key_id_mismatch_text);
  return signature;
}

std::expected<MinisignVerified, std::string> verify_prehash(const Signature& signature,
                                                            const std::array<unsigned char, prehash_bytes>& prehash,
                                                            const MinisignPublicKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), prehash.data(), prehash.size(), key.key.data()) != 0) {
    return std::unexpected(signature_failed_text);
  }
  // Rebuilds what the global signature was made over: the 64 signature bytes, then the comment
  // without prefix or line end. A comment of 20 bytes gives 84 bytes. This ties the comment to
  // this one signature.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(comment_signature_failed_text);
  }
  // The comment is handed out only here, after both checks have passed.
  return MinisignVerified{signature.trusted_comment};
}

}  // namespace

// Accepts three forms, tried in this order: the text of a key file, the bare key line, and the
// base64 text of a whole key file.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected(sodium_unavailable_text);
  text = trim(text);
  if (auto line = key_line_of_file(text)) return key_from_line(*line);
  // 42 bytes make exactly 56 base64 characters, which tells a bare key line from a longer encoded
  // file.
  if (text.find_first_of(" \t\r\n") == std::string_view::npos && text.size() == 56) return key_from_line(text);
  // The base64 text of a whole key file.
  auto decoded = decode_base64(text, std::nullopt);
  if (!decoded) return std::unexpected(key_malformed_text);
  // The views taken from here point into `decoded`, which outlives them; key_from_line copies the
  // bytes into the key it returns.
  std::string_view file_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (auto line = key_line_of_file(trim(file_text))) return key_from_line(*line);
  return std::unexpected(key_malformed_text);
}

std::expected<MinisignVerified, std::string> verify_minisign_message(std::string_view message,
                                                                     std::string_view signature_text,
                                                                     const MinisignPublicKey& key) {
  auto signature = parse_prehashed_signature(signature_text, key);
  if (!signature) return std::unexpected(signature.error());
  std::array<unsigned char, prehash_bytes> prehash{};
  crypto_generichash(prehash.data(), prehash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return verify_prehash(*signature, prehash, key);
}

std::expected<MinisignVerified, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                                  std::string_view signature_text,
                                                                  const MinisignPublicKey& key) {
  auto signature = parse_prehashed_signature(signature_text, key);
  if (!signature) return std::unexpected(signature.error());
  crypto_generichash_state state;
  // The digest length is a parameter of BLAKE2b itself, so it must be the same here, in the final
  // call and in verify_minisign_message.
  crypto_generichash_init(&state, nullptr, 0, prehash_bytes);
  auto error = read_file_in_chunks(file, file_chunk_bytes, [&](std::span<const unsigned char> chunk) {
    crypto_generichash_update(&state, chunk.data(), chunk.size());
  });
  // Checked before the hash is finished, since the state may hold only part of the file.
  if (error) return std::unexpected(file_unreadable_text);
  std::array<unsigned char, prehash_bytes> prehash{};
  crypto_generichash_final(&state, prehash.data(), prehash.size());
  return verify_prehash(*signature, prehash, key);
}

}  // namespace tavren::platform
