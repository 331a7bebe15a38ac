/*
 * Computes a file's SHA-256 by feeding each chunk to libsodium's incremental state, so the content
 * is not held in memory whole.
 */
#include "platform/file_digest.h"

#include <sodium.h>

#include "platform/file_reading.h"

namespace tavren::platform {
namespace {

constexpr std::size_t digest_chunk_bytes = 65536;

}  // namespace

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  if (sodium_init() < 0) return std::unexpected(std::make_error_code(std::errc::not_supported));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // A read can fail after some chunks were hashed, so the error is checked before a digest is made
  // from the state.
  auto error = read_file_in_chunks(path, digest_chunk_bytes, [&](std::span<const unsigned char> chunk) {
    crypto_hash_sha256_update(&state, chunk.data(), chunk.size());
  });
  if (error) return std::unexpected(error);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

}  // namespace tavren::platform
