/*
 * Converts the desktop preferences between their struct, a JSON value and the text of the
 * preferences file, and loads and saves that file. File text is read through a strict record
 * description, while JSON values that arrive in memory are checked key by key. Both output forms
 * share desktop_preferences_to_json, so the file holds the same keys in the same order, with the
 * schema put in front. Errors travel up as text until load_preferences_or_default replaces them
 * with defaults.
 */
#include "core/preferences.h"

#include "core/app_data_dir.h"
#include "core/application_handle.h"
#include "core/strict_json.h"

namespace tavren {
namespace {

// The file reader, the file writer and the JSON argument reader share these keys. Renaming a
// preference key makes files that are already saved fail as incomplete.
constexpr std::string_view schema_key = "schema";
constexpr std::string_view launch_at_login_key = "launchAtLogin";
constexpr std::string_view notifications_key = "notifications";
constexpr std::string_view hide_on_close_key = "hideOnClose";
constexpr std::string_view update_channel_key = "updateChannel";
constexpr std::string_view default_update_channel = "stable";

// The file's keys at one level, as they are read.
struct PreferencesFileRecord {
  std::optional<std::string> schema;
  // The false values are not the preference defaults, as notifications default to true. All four
  // preference fields are required, so a record that lacks one is rejected before these values
  // could be used.
  bool launch_at_login = false;
  bool notifications = false;
  bool hide_on_close = false;
  std::string update_channel;
};

}  // namespace

namespace strict_json {

// Ties each key to its record member. It must be declared before parse_stored_preferences
// instantiates the reader for this record. A new preference needs an entry here, a record member,
// and a line in the parse function and in both JSON functions.
template <>
struct RecordTraits<PreferencesFileRecord> {
  static constexpr std::string_view name = "StoredPreferences";
  static constexpr bool accepts_array_form = false;
  static std::span<const Field<PreferencesFileRecord>> fields() {
    // Static storage, because the returned span only points at the array and outlives the call.
    static constexpr Field<PreferencesFileRecord> fields[] = {
        field<&PreferencesFileRecord::schema>(schema_key, Absent::defaulted),
        field<&PreferencesFileRecord::launch_at_login>(launch_at_login_key, Absent::required),
        field<&PreferencesFileRecord::notifications>(notifications_key, Absent::required),
        field<&PreferencesFileRecord::hide_on_close>(hide_on_close_key, Absent::required),
        field<&PreferencesFileRecord::update_channel>(update_channel_key, Absent::required),
    };
    return fields;
  }
};

}  // namespace strict_json

// Repeats the member initialisers of DesktopPreferences, so a changed default has to change in
// both places.
DesktopPreferences make_default_preferences() {
  DesktopPreferences preferences;
  preferences.launch_at_login = false;
  preferences.notifications = true;
  preferences.hide_on_close = true;
  preferences.update_channel = std::string(default_update_channel);
  return preferences;
}

std::filesystem::path preferences_file_path(const ApplicationHandle& app) {
  const auto directory = resolve_app_data_dir(app);
  // The fallback is a relative path, so loading and saving meet the same file only while the
  // working directory stays the same.
  return (directory ? *directory : std::filesystem::path(".")) / preferences_file_name;
}

std::expected<StoredPreferences, std::string> parse_stored_preferences(std::string_view text) {
  auto record = strict_json::read_record_document<PreferencesFileRecord>(text);
  if (!record) return std::unexpected(record.error().message());
  StoredPreferences stored;
  // The schema is passed on as found and not compared with preferences_schema here.
  stored.schema = std::move(record->schema);
  stored.preferences.launch_at_login = record->launch_at_login;
  stored.preferences.notifications = record->notifications;
  stored.preferences.hide_on_close = record->hide_on_close;
  stored.preferences.update_channel = std::move(record->update_channel);
  return stored;
}

std::string serialize_stored_preferences(const DesktopPreferences& preferences) {
  // The ordered JSON type keeps insertion order, which puts the schema first and fixes the order
  // of the keys.
  nlohmann::ordered_json document;
  document[std::string(schema_key)] = preferences_schema;
  // Kept in a named variable because items() only refers to the object; called on a temporary in
  // the loop head, it could be left dangling.
  const nlohmann::ordered_json fields = desktop_preferences_to_json(preferences);
  for (const auto& [key, value] : fields.items()) document[key] = value;
  // Non-ASCII text is written as UTF-8 instead of escapes. Invalid UTF-8 in the channel name
  // becomes the replacement character, where the default handler would throw.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json desktop_preferences_to_json(const DesktopPreferences& preferences) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[std::string(launch_at_login_key)] = preferences.launch_at_login;
  object[std::string(notifications_key)] = preferences.notifications;
  object[std::string(hide_on_close_key)] = preferences.hide_on_close;
  object[std::string(update_channel_key)] = preferences.update_channel;
  return object;
}

std::expected<DesktopPreferences, std::string> desktop_preferences_from_json(const nlohmann::json& value) {
  // On a value that is not an object, find() returns end(), so without this test an array would be
  // reported as a missing field.
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct DesktopPreferences"));
  DesktopPreferences preferences;
  // Returns the error text, or nothing on success, and leaves `out` alone on error. The first
  // failing key decides: an object holding only launchAtLogin with the number 1 is reported as an
  // invalid type, not as three missing fields, since numbers are not converted to booleans.
  const auto read_boolean = [&](std::string_view key, bool& out) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end()) return "missing field `" + std::string(key) + "`";
    if (!found->is_boolean()) return "invalid type for `" + std::string(key) + "`: expected a boolean";
    out = found->get<bool>();
    return std::nullopt;
  };
  if (auto error = read_boolean(launch_at_login_key, preferences.launch_at_login)) return std::unexpected(*error);
  if (auto error = read_boolean(notifications_key, preferences.notifications)) return std::unexpected(*error);
  if (auto error = read_boolean(hide_on_close_key, preferences.hide_on_close)) return std::unexpected(*error);
  const auto channel = value.find(update_channel_key);
  if (channel == value.end()) return std::unexpected("missing field `" + std::string(update_channel_key) + "`");
  if (!channel->is_string()) {
    return std::unexpected("invalid type for `" + std::string(update_channel_key) + "`: expected a string");
  }
  preferences.update_channel = channel->get<std::string>();
  return preferences;
}

std::expected<StoredPreferences, std::string> load_preferences_file(const std::filesystem::path& path) {
  auto text = read_state_file(path, max_preferences_file_bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_stored_preferences(*text);
}

std::expected<void, std::string> save_preferences_file(const std::filesystem::path& path,
                                                       const DesktopPreferences& preferences) {
  std::error_code error;
  // A bare file name has an empty parent, and there is no directory to create for it. A directory
  // that already exists is not an error.
  if (const auto directory = path.parent_path(); !directory.empty()) {
    std::filesystem::create_directories(directory, error);
    if (error) return std::unexpected(error.message());
  }
  return write_state_file(path, serialize_stored_preferences(preferences));
}

std::expected<StoredPreferences, std::string> load_preferences(const ApplicationHandle& app) {
  return load_preferences_file(preferences_file_path(app));
}

DesktopPreferences load_preferences_or_default(const ApplicationHandle& app) {
  auto stored = load_preferences(app);
  // A missing file and a damaged one look the same to the caller; load_preferences keeps the
  // reason.
  if (!stored) return make_default_preferences();
  return std::move(stored->preferences);
}

std::expected<void, std::string> save_preferences(const ApplicationHandle& app, const DesktopPreferences& preferences) {
  return save_preferences_file(preferences_file_path(app), preferences);
}

}  // namespace tavren
