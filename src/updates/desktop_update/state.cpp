/*
 * Keeps the Desktop's update-check record on disk as JSON between runs. A read resolves the path,
 * parses the file strictly under a size bound and turns a failure into the empty state, so callers
 * have no read error to handle. A write turns the state into text and hands that text to the
 * shared file writer. Both directions take their keys from the same constants, so a changed key
 * stays readable by the code that wrote it.
 */
#include "updates/desktop_update/state.h"

#include <span>

#include <nlohmann/json.hpp>

#include "core/app_data_dir.h"
#include "updates/update_files.h"

namespace tavren {
namespace {

constexpr std::string_view schema_key = "schema";
constexpr std::string_view last_checked_at_key = "lastCheckedAt";
constexpr std::string_view last_result_key = "lastResult";
constexpr std::string_view last_known_latest_key = "lastKnownLatest";
constexpr std::string_view last_notified_version_key = "lastNotifiedVersion";
// 1,048,576 bytes, handed to the reader as its bound; a larger file reads as the empty state.
constexpr std::size_t max_state_file_bytes = 1024 * 1024;

}  // namespace

namespace strict_json {

// A record needs its schema but may lack the other four keys, which then stay unset instead of
// failing the read.
template <>
struct RecordTraits<PersistentDesktopUpdateState> {
  static constexpr std::string_view name = "PersistentDesktopUpdateState";
  static constexpr bool accepts_array_form = false;
  static std::span<const Field<PersistentDesktopUpdateState>> fields() {
    static constexpr Field<PersistentDesktopUpdateState> fields[] = {
        field<&PersistentDesktopUpdateState::schema>(schema_key, Absent::required),
        field<&PersistentDesktopUpdateState::last_checked_at>(last_checked_at_key, Absent::defaulted),
        field<&PersistentDesktopUpdateState::last_result>(last_result_key, Absent::defaulted),
        field<&PersistentDesktopUpdateState::last_known_latest>(last_known_latest_key, Absent::defaulted),
        field<&PersistentDesktopUpdateState::last_notified_version>(last_notified_version_key, Absent::defaulted),
    };
    return fields;
  }
};

}  // namespace strict_json

std::filesystem::path desktop_update_state_path(const ApplicationHandle& app) {
  const auto directory = resolve_app_data_dir(app);
  return (directory ? *directory : std::filesystem::path(".")) / desktop_update_state_file_name;
}

PersistentDesktopUpdateState read_desktop_update_state_file(const std::filesystem::path& path) {
  return read_update_record<PersistentDesktopUpdateState>(path, max_state_file_bytes).value_or(PersistentDesktopUpdateState{});
}

PersistentDesktopUpdateState read_desktop_update_state(const ApplicationHandle& app) {
  return read_desktop_update_state_file(desktop_update_state_path(app));
}

// Serializing ignores the schema field, so this matters to code that looks at or compares the
// state in memory.
void stamp_desktop_update_state_schema(PersistentDesktopUpdateState& state) {
  state.schema = std::string(desktop_update_state_schema);
}

std::string serialize_desktop_update_state(const PersistentDesktopUpdateState& state) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // Written from the constant, whatever state.schema holds, so a record read with another schema
  // text goes back under the current one.
  document[std::string(schema_key)] = desktop_update_state_schema;
  document[std::string(last_checked_at_key)] = text_or_null(state.last_checked_at);
  document[std::string(last_result_key)] = text_or_null(state.last_result);
  document[std::string(last_known_latest_key)] = text_or_null(state.last_known_latest);
  document[std::string(last_notified_version_key)] = text_or_null(state.last_notified_version);
  // With "replace", bytes that are not UTF-8 become the replacement character; the default handler
  // would throw here instead.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> write_desktop_update_state_file(const std::filesystem::path& path,
                                                                 const PersistentDesktopUpdateState& state) {
  return write_update_file(path, serialize_desktop_update_state(state));
}

void write_desktop_update_state(const ApplicationHandle& app, const PersistentDesktopUpdateState& state) {
  // Nobody is told of a failure: the old file stays, and the next check writes again.
  (void)write_desktop_update_state_file(desktop_update_state_path(app), state);
}

}  // namespace tavren
