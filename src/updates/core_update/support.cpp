/*
 * Maps the application data directory to the managed runtime's folders and files, and reads and
 * writes the Core update state as JSON. The strict reader works from the field table in
 * RecordTraits, while the serializer writes the same five keys by hand, so a new field has to be
 * added in both places. A failed read gives none, whereas a failed folder creation or write gives
 * a staging error that carries the cause.
 */
#include "updates/core_update/support.h"

#include <span>

#include <nlohmann/json.hpp>

#include "core/app_data_dir.h"
#include "updates/core_update/managed.h"
#include "updates/update_files.h"

namespace tavren {
namespace {

constexpr std::string_view root_folder_name = "core";
constexpr std::string_view versions_folder_name = "versions";
constexpr std::string_view cache_folder_name = "cache";
constexpr std::string_view pointer_file_name = "current.json";
constexpr std::string_view state_file_name = "update-state.json";
constexpr std::size_t max_state_file_bytes = 1024 * 1024;

constexpr std::string_view schema_key = "schema";
constexpr std::string_view last_checked_at_key = "lastCheckedAt";
constexpr std::string_view last_updated_at_key = "lastUpdatedAt";
constexpr std::string_view last_version_key = "lastVersion";
constexpr std::string_view last_error_key = "lastError";

std::unexpected<CoreUpdateError> staging_error(std::string detail) {
  return std::unexpected(CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, std::move(detail)));
}

}  // namespace

namespace strict_json {

// The order of the entries is part of the file format: in the array form the values are matched by
// position, so moving an entry would change how such a file is read.
template <>
struct RecordTraits<PersistentUpdateState> {
  static constexpr std::string_view name = "PersistentUpdateState";
  static constexpr bool accepts_array_form = true;
  static std::span<const Field<PersistentUpdateState>> fields() {
    // The returned span only points at this array, so it has to be static to outlive the call.
    static constexpr Field<PersistentUpdateState> fields[] = {
        field<&PersistentUpdateState::schema>(schema_key, Absent::required),
        field<&PersistentUpdateState::last_checked_at>(last_checked_at_key, Absent::nullable),
        field<&PersistentUpdateState::last_updated_at>(last_updated_at_key, Absent::nullable),
        field<&PersistentUpdateState::last_version>(last_version_key, Absent::nullable),
        field<&PersistentUpdateState::last_error>(last_error_key, Absent::nullable),
    };
    return fields;
  }
};

}  // namespace strict_json

// Only joins paths. For "/data" the pointer is "/data/core/current.json" and the versions folder
// is "/data/core/versions".
CoreUpdatePaths core_update_paths_in(const std::filesystem::path& app_data_dir) {
  CoreUpdatePaths paths;
  paths.root = app_data_dir / root_folder_name;
  paths.versions = paths.root / versions_folder_name;
  paths.cache = paths.root / cache_folder_name;
  paths.pointer = paths.root / pointer_file_name;
  paths.state = paths.root / state_file_name;
  return paths;
}

CoreUpdateResult<CoreUpdatePaths> resolve_core_update_paths(const ApplicationHandle& app) {
  auto directory = resolve_app_data_dir(app);
  if (!directory) return staging_error(std::move(directory.error()));
  return core_update_paths_in(*directory);
}

CoreUpdateResult<void> create_core_update_dirs(const CoreUpdatePaths& paths) {
  // Both folders lie under the root, so the root, which also holds the pointer and state files,
  // comes into being with them.
  for (const auto* folder : {&paths.versions, &paths.cache}) {
    if (auto created = create_folders(*folder); !created) return staging_error(std::move(created.error()));
  }
  return {};
}

std::optional<std::string> read_managed_core_version(const ApplicationHandle& app) {
  const auto paths = resolve_core_update_paths(app);
  if (!paths) return std::nullopt;
  auto pointer = read_managed_core_pointer(paths->pointer);
  // The result is nested, so both levels have to hold a value before the version can be reached.
  if (!pointer || !*pointer) return std::nullopt;
  return std::move((*pointer)->version);
}

std::optional<PersistentUpdateState> read_core_update_state(const std::filesystem::path& path) {
  return read_update_record<PersistentUpdateState>(path, max_state_file_bytes);
}

std::string serialize_core_update_state(const PersistentUpdateState& state) {
  // The ordered type keeps the order of insertion; the plain JSON type would sort the keys and put
  // "schema" last.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // A file of another schema keeps its schema when it is rewritten; only an empty one gets ours.
  document[std::string(schema_key)] = state.schema.empty() ? std::string(core_update_state_schema) : state.schema;
  document[std::string(last_checked_at_key)] = text_or_null(state.last_checked_at);
  document[std::string(last_updated_at_key)] = text_or_null(state.last_updated_at);
  document[std::string(last_version_key)] = text_or_null(state.last_version);
  document[std::string(last_error_key)] = text_or_null(state.last_error);
  // The `replace` handler puts a replacement character where a text is not valid UTF-8; the
  // default handler would throw instead.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

CoreUpdateResult<void> write_core_update_state(const std::filesystem::path& path, const PersistentUpdateState& state) {
  auto written = write_update_file(path, serialize_core_update_state(state));
  if (!written) return staging_error(std::move(written.error()));
  return {};
}

bool replace_text_if_changed(std::optional<std::string>& text, std::string_view new_text) {
  // Empty text counts as unknown and does not erase a known value. With "1.2.0" stored, both ""
  // and "1.2.0" give false, while "1.3.0" replaces it and gives true.
  if (new_text.empty()) return false;
  if (text && *text == new_text) return false;
  text = std::string(new_text);
  return true;
}

}  // namespace tavren
