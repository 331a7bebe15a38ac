/*
 * Computes the SHA-256 of a file through Windows CNG and returns it as 64 lowercase hex digits.
 * sha256_file_hex feeds the file to a Sha256 chunk by chunk, then finishes the hash and converts
 * the digest. A read error is reported ahead of a hashing failure.
 */
#include "platform/file_digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <array>

#include "platform/file_reading.h"

namespace tavren::platform {
namespace {

constexpr std::size_t digest_chunk_bytes = 65536;
constexpr std::size_t sha256_bytes = 32;

// The system's SHA-256 (CNG), closed when it goes out of scope.
class Sha256 {
 public:
  Sha256() {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      algorithm_ = nullptr;
      return;
    }
    // With hash_ null ready() is false, while the destructor still closes the provider opened
    // above.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
  }
  ~Sha256() {
    // The hash goes first because it was created from the provider closed next.
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ready() const { return hash_ != nullptr; }
  bool add(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      // CNG takes the length as a 32-bit ULONG, so a longer span is fed in pieces of at most 1
      // GiB.
      const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!BCRYPT_SUCCESS(::BCryptHashData(hash_, const_cast<PUCHAR>(bytes.data()), piece, 0))) return false;
      bytes = bytes.subspan(piece);
    }
    return true;
  }
  // Call once, after the last add: a finished hash accepts no more data.
  bool finish(std::array<unsigned char, sha256_bytes>& digest) {
    return BCRYPT_SUCCESS(::BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0));
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  Sha256 hash;
  if (!hash.ready()) return std::unexpected(std::make_error_code(std::errc::not_supported));
  // The callback returns nothing, so a failed add is remembered here and later chunks are no
  // longer hashed.
  bool hashed = true;
  auto error = read_file_in_chunks(path, digest_chunk_bytes,
                                   [&](std::span<const unsigned char> chunk) { hashed = hashed && hash.add(chunk); });
  if (error) return std::unexpected(error);
  std::array<unsigned char, sha256_bytes> digest{};
  if (!hashed || !hash.finish(digest)) return std::unexpected(std::make_error_code(std::errc::io_error));
  constexpr char hex_digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sha256_bytes * 2);
  for (const unsigned char byte : digest) {
    // High four bits first: 0x3a becomes "3", then "a".
    hex.push_back(hex_digits[byte >> 4]);
    hex.push_back(hex_digits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace tavren::platform
