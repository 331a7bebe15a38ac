#pragma once

// The device identity and request signing of the requests to the maker's web service (the
// install-claim completion and the first-launch report): an anonymous, stable identifier of this
// computer, and an HMAC-SHA256 signature with the key of ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET.
// Nothing here is stored or logged: the identifier is computed for every request, the key read
// when a request is signed. Any thread; compute_device_id reads system files, so not the main one.

#include <array>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

// The first bytes of the identifier's digest input. It never changes between releases: a new
// label would give every computer a new identifier.
inline constexpr std::string_view device_id_label = "orvel-tavren-desktop-device";
static_assert(device_id_label.size() == 27);

// The machine identity when the system gives neither its machine id nor a host name.
inline constexpr std::string_view unknown_host_identity = "unknown-host";

inline constexpr std::string_view missing_attestation_key_text = "missing ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";

// Where the machine identity comes from, in order: the system's machine id, then the host name.
struct MachineIdentitySources {
  std::function<std::optional<std::string>()> machine_identity;  // platform::machine_identity when empty
  std::function<std::optional<std::string>()> host_name;         // platform::host_name when empty
};

// 64 lower-case hexadecimal characters: SHA-256 of the label followed by the machine identity
// (the machine id, else the host name, else "unknown-host"; an empty one counts as none).
std::string compute_device_id(const MachineIdentitySources& sources = {});

// The key: the bytes of ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET as the process was started with it
// (held in memory, platform/attestation_secret.h; an empty value is a valid key), or
// missing_attestation_key_text when the variable was not set or is not UTF-8 text.
std::expected<std::string, std::string_view> read_attestation_key();

// HMAC-SHA256 of the payload with the key (RFC 2104), as 64 lower-case hexadecimal characters.
std::string sign_attestation(std::string_view payload, std::string_view key);

// Two lower-case hexadecimal characters per byte, high nibble first.
std::string hex_lower(const std::array<unsigned char, 32>& bytes);

// The lines of a signed request joined by single line feeds, with none at the end.
std::string signing_payload(std::initializer_list<std::string_view> lines);

}  // namespace tavren
