#pragma once

// The user's four Desktop preferences and the file that keeps them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state_file.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view preferences_schema = "orvel-tavren-desktop-preferences.v3";
inline constexpr std::string_view preferences_file_name = "desktop-preferences.json";
// A preferences file larger than this is treated as unreadable.
inline constexpr std::size_t max_preferences_file_bytes = 1024 * 1024;

struct DesktopPreferences {
  bool launch_at_login = false;
  bool notifications = true;
  bool hide_on_close = true;
  std::string update_channel = "stable";  // stored unchanged; "stable" and "beta" are in use

  bool operator==(const DesktopPreferences&) const = default;
};

// The content of the preferences file: the schema text (none when absent or null) and the
// preferences.
struct StoredPreferences {
  std::optional<std::string> schema;
  DesktopPreferences preferences;

  bool operator==(const StoredPreferences&) const = default;
};

// launchAtLogin false, notifications true, hideOnClose true, updateChannel "stable".
DesktopPreferences make_default_preferences();

// "desktop-preferences.json" in the application data directory, or in the current directory
// when that directory cannot be found.
std::filesystem::path preferences_file_path(const ApplicationHandle& app);

// The stored schema and preferences, or why the file cannot be read or holds no valid record.
std::expected<StoredPreferences, std::string> load_preferences(const ApplicationHandle& app);
// The stored preferences, or the defaults on any error. Never fails; writes nothing.
DesktopPreferences load_preferences_or_default(const ApplicationHandle& app);
// Writes the preferences with the current schema; the operating system's error text on failure.
std::expected<void, std::string> save_preferences(const ApplicationHandle& app, const DesktopPreferences& preferences);

// The same operations on an explicit file path.
std::expected<StoredPreferences, std::string> load_preferences_file(const std::filesystem::path& path);
std::expected<void, std::string> save_preferences_file(const std::filesystem::path& path,
                                                       const DesktopPreferences& preferences);

// Reads the text of a preferences file: one JSON object with "schema" (text or null, optional)
// and the four preference keys (required, typed); other keys are skipped, a key given twice, an
// array or any other value is an error.
std::expected<StoredPreferences, std::string> parse_stored_preferences(std::string_view text);
// The file text: pretty JSON with a two-space indent, keys schema, launchAtLogin,
// notifications, hideOnClose, updateChannel, and no line feed after the closing brace.
std::string serialize_stored_preferences(const DesktopPreferences& preferences);

// The preferences as a JSON object: launchAtLogin, notifications, hideOnClose, updateChannel.
nlohmann::ordered_json desktop_preferences_to_json(const DesktopPreferences& preferences);
// The preferences from a JSON value, as a command argument carries them: an object with all four
// keys of the right types; other keys are ignored. The error names what is wrong.
std::expected<DesktopPreferences, std::string> desktop_preferences_from_json(const nlohmann::json& value);

}  // namespace tavren
