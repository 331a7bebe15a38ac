#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/core_process.h"

namespace tavren {

// A semantic version (SemVer 2.0): major.minor.patch, an optional pre-release and optional build
// metadata, each a dot-separated list of identifiers (kept as text, empty when there is none).
//
// Order: major, minor and patch numerically; then the pre-release by SemVer precedence (a version
// with a pre-release is lower; identifiers compared one by one, numeric ones by value, others by
// ASCII order, numeric below non-numeric, a shorter list below a longer one it begins). Versions
// that SemVer ranks equal are then ordered by their build metadata: none below any, and the
// identifiers compared like pre-release ones (numeric identifiers by value, a leading zero
// ranking above the same value without it). So a Core's post releases ascend:
// 3.1.0 < 3.1.0+post.1 < 3.1.0+post.2 < 3.1.0+post.10 < 3.1.1-alpha.1 < 3.1.1.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  bool operator==(const SemanticVersion&) const = default;
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
};

// The version as SemVer text: "3.1.0-alpha.2+post.1".
std::string to_string(const SemanticVersion& version);

// Reads a strict SemVer 2.0 text: no white space, no "v", no leading zeros in the numbers or in
// numeric pre-release identifiers, no empty identifiers, each number at most 2^64-1. This is how
// the Desktop's own version (a plain semantic version such as "3.0.96") is read.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Reads a Core version: a semantic version, or a Python-style release such as 3.1.0a2, 3.1.0rc1,
// 3.1.0.dev4 or 3.0.1.post1 with an optional local part, normalised to 3.1.0-alpha.2, 3.1.0-rc.1,
// 3.1.0-dev.4 and 3.0.1+post.1. Nothing when the text is no such version.
std::optional<SemanticVersion> parse_core_version(std::string_view text);

// Succeeds for every Core version of major 3; otherwise the unsupported-version error naming the
// version's major.minor.patch, or "unknown" when the text is no Core version.
std::expected<void, CoreError> check_supported_core_version(std::string_view version_text);

enum class CoreChannel { alpha, stable };

// Alpha when the text is a Core version whose pre-release is "alpha" or begins with "alpha.";
// stable in every other case, including no text and an unreadable one.
CoreChannel core_channel_of_version(std::optional<std::string_view> version_text);

// The text the Desktop uses for a channel: "alpha" or "stable".
std::string_view core_channel_name(CoreChannel channel);

// The detail of the command-failed error when the Core's version cannot be read.
inline constexpr std::string_view unreadable_core_version_detail = "Unable to read Core version";

// The version word of a `--version` output: the output decoded as UTF-8 (invalid sequences
// replaced), split at Unicode white space, and its last word when that word is a Core version,
// returned as printed (not normalised). Nothing when the output has no words or its last word is
// no Core version.
std::optional<std::string> core_version_word_from_output(std::string_view standard_output);

// Runs the executable with `--version` and gives the version word it printed (as printed, not
// normalised). Fails with the runner's kind (timeout, output too large, command failed) as it came,
// or with the command-failed error "Unable to read Core version" when the Core exits non-zero or its
// output ends in no Core version. The deadline is `core_deadline::version`; a caller that works
// within a budget of its own passes what is left of it when that is shorter.
CoreResult<std::string> probe_core_version(const std::filesystem::path& executable,
                                           std::chrono::nanoseconds deadline = core_deadline::version);

}  // namespace tavren
