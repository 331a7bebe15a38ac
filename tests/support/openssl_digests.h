#pragma once

// SHA-256 and HMAC-SHA256 worked out by OpenSSL, as lower-case hexadecimal: values the tests check
// the Desktop's own (libsodium) digests and signatures against. Link OpenSSL's libcrypto to use it.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace tavren::testing {

inline std::string hex_lower_of(const unsigned char* bytes, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int index = 0; index < length; ++index) {
    hex.push_back(digits[bytes[index] >> 4]);
    hex.push_back(digits[bytes[index] & 0x0f]);
  }
  return hex;
}

inline std::string openssl_hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  return hex_lower_of(mac, length);
}

inline std::string openssl_sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_lower_of(digest, length);
}

}  // namespace tavren::testing
