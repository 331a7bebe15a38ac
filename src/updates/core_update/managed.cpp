/*
 * Reads, checks and writes the pointer to the managed Core. Reading goes through a strict record
 * parser first and then through the value checks, so "no pointer" and "bad pointer" reach the
 * caller as different results. The path rule ties both directions together: managed_relative_path
 * builds the path from the version, and a pointer read back passes only if its path equals that
 * text again. The serializer writes the same keys that the parser asks for, and does not check the
 * values it is given.
 */
#include "updates/core_update/managed.h"

#include <span>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "updates/update_files.h"

namespace tavren {
namespace {

constexpr std::string_view versions_prefix = "versions/";
constexpr std::size_t max_version_component_bytes = 80;
constexpr std::size_t sha256_hex_length = 64;
constexpr std::size_t commit_hex_length = 40;
// A pointer is a few hundred bytes; anything this large is not one.
constexpr std::size_t max_pointer_file_bytes = 64 * 1024;

constexpr std::string_view schema_key = "schema";
constexpr std::string_view version_key = "version";
constexpr std::string_view source_commit_key = "sourceCommit";
constexpr std::string_view target_key = "target";
constexpr std::string_view relative_path_key = "relativePath";
constexpr std::string_view sha256_key = "sha256";
constexpr std::string_view installed_at_key = "installedAt";


// The version is checked first, because the path is built from it: version "../x" with a path
// built to match would pass the comparison alone.
bool names_managed_executable(const ManagedCorePointer& pointer) {
  return is_safe_version_component(pointer.version) && pointer.relative_path == managed_relative_path(pointer.version);
}

CoreUpdateError invalid_pointer() {
  return CoreUpdateError::with_detail(CoreUpdateErrorKind::invalid_manifest, std::string(invalid_pointer_detail));
}

}  // namespace

namespace strict_json {

// Must be declared before read_managed_core_pointer first uses the record reader for this type,
// and in the namespace of the primary template. The order of the fields is also the order of the
// array form.
template <>
struct RecordTraits<ManagedCorePointer> {
  static constexpr std::string_view name = "ManagedCorePointer";
  static constexpr bool accepts_array_form = true;
  static std::span<const Field<ManagedCorePointer>> fields() {
    // Static, because the returned span points into it after the call.
    static constexpr Field<ManagedCorePointer> fields[] = {
        field<&ManagedCorePointer::schema>(schema_key, Absent::required),
        field<&ManagedCorePointer::version>(version_key, Absent::required),
        field<&ManagedCorePointer::source_commit>(source_commit_key, Absent::required),
        field<&ManagedCorePointer::target>(target_key, Absent::required),
        field<&ManagedCorePointer::relative_path>(relative_path_key, Absent::required),
        field<&ManagedCorePointer::sha256>(sha256_key, Absent::required),
        field<&ManagedCorePointer::installed_at>(installed_at_key, Absent::required),
    };
    return fields;
  }
};

}  // namespace strict_json

bool is_safe_version_component(std::string_view version) {
  if (version.empty() || version.size() > max_version_component_bytes) return false;
  // Both would pass the character test below, since dots are allowed, but they name the folder
  // itself or its parent.
  if (version == "." || version == "..") return false;
  for (const char character : version) {
    const bool allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                         (character >= '0' && character <= '9') || character == '-' || character == '.' ||
                         character == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string managed_relative_path(std::string_view version) {
  return std::string(versions_prefix) + std::string(version) + "/" + std::string(managed_core_executable_name);
}

CoreUpdateResult<std::optional<ManagedCorePointer>> read_managed_core_pointer(const std::filesystem::path& pointer_path) {
  auto pointer = read_update_record<ManagedCorePointer>(pointer_path, max_pointer_file_bytes);
  if (!pointer) return std::nullopt;

  if (pointer->schema != core_install_schema) return std::unexpected(invalid_pointer());
  if (pointer->target != managed_core_target) return std::unexpected(invalid_pointer());
  if (!is_ascii_hex(pointer->sha256, sha256_hex_length)) return std::unexpected(invalid_pointer());
  if (!is_ascii_hex(pointer->source_commit, commit_hex_length)) return std::unexpected(invalid_pointer());
  if (!names_managed_executable(*pointer)) return std::unexpected(invalid_pointer());
  return pointer;
}

std::filesystem::path managed_core_executable_path(const CoreUpdatePaths& paths, const ManagedCorePointer& pointer) {
  // Joining with an absolute path would discard the root, so the pointer should come from the
  // reader, which refuses such paths, or carry a path built by managed_relative_path.
  return paths.root / std::filesystem::path(pointer.relative_path).make_preferred();
}

std::string serialize_managed_core_pointer(const ManagedCorePointer& pointer) {
  // ordered_json keeps the order of insertion, where the plain type would sort the keys.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document[std::string(schema_key)] = pointer.schema;
  document[std::string(version_key)] = pointer.version;
  document[std::string(source_commit_key)] = pointer.source_commit;
  document[std::string(target_key)] = pointer.target;
  document[std::string(relative_path_key)] = pointer.relative_path;
  document[std::string(sha256_key)] = pointer.sha256;
  document[std::string(installed_at_key)] = pointer.installed_at;
  // One member per line matters: the launcher shim finds `relativePath` with a line-based pattern
  // that expects it at the start of a line. Invalid UTF-8 is replaced instead of making dump
  // throw.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

CoreUpdateResult<void> write_managed_core_pointer(const std::filesystem::path& pointer_path,
                                                  const ManagedCorePointer& pointer) {
  auto written = write_update_file(pointer_path, serialize_managed_core_pointer(pointer));
  if (!written) {
    return std::unexpected(CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, std::move(written.error())));
  }
  return {};
}

}  // namespace tavren
