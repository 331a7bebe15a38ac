#pragma once

#include <filesystem>
#include <string_view>

namespace tavren::platform {

// The detached signature of a published file lies beside it under the file's name with this suffix.
inline constexpr std::string_view publisher_signature_suffix = ".minisig";

// Whether the file carries a valid signature of the expected publisher. On Linux the expected
// publisher is the publisher's minisign public key (parse_minisign_public_key accepts its forms) and
// the signature is the detached minisign signature beside the file; on Windows it is the publisher
// name in the signer certificate of the file's Authenticode signature. An expected publisher that
// is empty after trimming is never satisfied.
bool check_publisher_signature(const std::filesystem::path& file, std::string_view expected_publisher);

}  // namespace tavren::platform
