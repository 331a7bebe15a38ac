/*
 * The reviewed Core version comes from the build text or, when that text is blank, from the JSON
 * manifest, and both ways end in reviewed_version_of, which keeps the accepted text beside its
 * parsed form. Malformed input gives no version instead of an error.
 */
#include "updates/core_update/release.h"

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"

namespace tavren {
namespace {

constexpr std::string_view core_version_member = "coreVersion";

std::optional<ReviewedCoreVersion> reviewed_version_of(std::string_view text) {
  auto version = parse_core_version(text);
  if (!version) return std::nullopt;
  return ReviewedCoreVersion{std::string(text), std::move(*version)};
}

}  // namespace

std::optional<ReviewedCoreVersion> load_reviewed_core_version(std::string_view build_text,
                                                              std::string_view manifest_text) {
  const std::string_view trimmed = trim_unicode_white_space(build_text);
  if (!trimmed.empty()) return reviewed_version_of(trimmed);

  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so the
  // check below covers it too.
  const auto manifest = nlohmann::json::parse(manifest_text, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) return std::nullopt;
  const auto member = manifest.find(core_version_member);
  // The type is checked first because get_ref throws on a member that is not a string.
  if (member == manifest.end() || !member->is_string()) return std::nullopt;
  return reviewed_version_of(member->get_ref<const std::string&>());
}

std::optional<ReviewedCoreVersion> get_reviewed_core_version() {
  // A function-local static is initialised exactly once, with concurrent first callers waiting.
  static const std::optional<ReviewedCoreVersion> reviewed =
      load_reviewed_core_version(reviewed_core_version_build_text(), reviewed_release_manifest_text());
  return reviewed;
}

}  // namespace tavren
