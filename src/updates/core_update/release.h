#pragma once

// The Core that this Desktop build was reviewed with and carries as its bundled Core.

#include <optional>
#include <string>
#include <string_view>

#include "core/core_version.h"

namespace tavren {

struct ReviewedCoreVersion {
  std::string text;         // as the build gives it (trimmed) or as the manifest writes it
  SemanticVersion version;  // the text read as a Core version

  bool operator==(const ReviewedCoreVersion&) const = default;
};

// The build's inputs, as they stand: the version text (may be empty), the source commit text,
// and the embedded release manifest (JSON with schema "orvel-tavren-desktop-release.v1").
std::string_view reviewed_core_version_build_text();
std::string_view reviewed_core_commit_build_text();
std::string_view reviewed_release_manifest_text();

// The reviewed version from the two inputs: the build text trimmed of Unicode white space when
// something is left (then the manifest is not consulted: an unreadable text gives none), else the
// manifest's `coreVersion` member when the manifest is a JSON object and that member is a text
// that reads as a Core version.
std::optional<ReviewedCoreVersion> load_reviewed_core_version(std::string_view build_text,
                                                              std::string_view manifest_text);

// This build's reviewed version, computed once per process (concurrent first callers wait for
// the one computation; none is kept too) and copied out.
std::optional<ReviewedCoreVersion> get_reviewed_core_version();

}  // namespace tavren
