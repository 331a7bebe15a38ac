/*
 * Derives an identifier for this computer and the HMAC that signs a request. compute_device_id
 * picks the first usable identity source and hashes it behind a fixed label. Signing takes three
 * calls by the caller: read_attestation_key for the key, signing_payload for the text,
 * sign_attestation for the MAC. Both digests leave through hex_lower.
 */
#include "app/device_identity.h"

#include <sodium.h>

#include "base/utf8.h"
#include "platform/attestation_secret.h"
#include "platform/machine_identity.h"

namespace tavren {
namespace {

std::optional<std::string> nonempty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A source that is set replaces the platform call entirely: if it yields nothing, the search moves
// on to the host name.
std::string machine_identity_of(const MachineIdentitySources& sources) {
  auto machine = nonempty(sources.machine_identity ? sources.machine_identity() : platform::machine_identity());
  if (machine) return std::move(*machine);
  auto host = nonempty(sources.host_name ? sources.host_name() : platform::host_name());
  if (host) return std::move(*host);
  return std::string(unknown_host_identity);
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string hex_lower(const std::array<unsigned char, 32>& bytes) {
  // sodium_bin2hex also writes a terminating zero, hence 65 characters, of which the string takes
  // 64.
  std::array<char, 32 * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 32 * 2);
}

std::string compute_device_id(const MachineIdentitySources& sources) {
  const std::string identity = machine_identity_of(sources);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // No separator is needed: the label has a fixed length, so the identity starts at byte 27.
  crypto_hash_sha256_update(&state, bytes_of(device_id_label), device_id_label.size());
  crypto_hash_sha256_update(&state, bytes_of(identity), identity.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return hex_lower(digest);
}

std::expected<std::string, std::string_view> read_attestation_key() {
  auto key = platform::held_attestation_secret();
  if (!key || !is_valid_utf8(*key)) return std::unexpected(missing_attestation_key_text);
  return std::move(*key);
}

std::string sign_attestation(std::string_view payload, std::string_view key) {
  // libsodium's HMAC takes a key of any length: a longer one than the block is hashed first.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_of(key), key.size());
  crypto_auth_hmacsha256_update(&state, bytes_of(payload), payload.size());
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state derives from the key, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof(state));
  return hex_lower(mac);
}

std::string signing_payload(std::initializer_list<std::string_view> lines) {
  std::string payload;
  // A flag rather than payload.empty(), so an empty first line keeps its separator: "" and "b"
  // give "\nb".
  bool first = true;
  for (const auto line : lines) {
    if (!first) payload.push_back('\n');
    payload.append(line);
    first = false;
  }
  return payload;
}

}  // namespace tavren
