#pragma once

// "desktop-update-state.json": when the Desktop last checked for its own update, what it found,
// and which version it last announced. Steers the periodic checker across restarts.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view desktop_update_state_schema = "orvel-tavren-desktop-update-state.v1";
inline constexpr std::string_view desktop_update_state_file_name = "desktop-update-state.json";

// The texts of `lastResult`.
inline constexpr std::string_view desktop_update_result_current = "current";
inline constexpr std::string_view desktop_update_result_available = "update-available";
inline constexpr std::string_view desktop_update_result_failed = "failed";

struct PersistentDesktopUpdateState {
  std::string schema;  // empty in the empty state
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_result;
  std::optional<std::string> last_known_latest;
  std::optional<std::string> last_notified_version;

  bool operator==(const PersistentDesktopUpdateState&) const = default;
};

// "desktop-update-state.json" in the application data directory, or in the current directory
// when that directory cannot be found.
std::filesystem::path desktop_update_state_path(const ApplicationHandle& app);

// The state in the file, or the empty state (empty schema, nothing else) when the file is
// missing, unreadable, larger than the bound, or not one JSON object with a text `schema` and the
// other keys as text or null when present (other keys skipped, a key given twice, anything but
// white space after it, or a value of another type fail). The schema text is kept as read.
// Reading never changes the file.
PersistentDesktopUpdateState read_desktop_update_state(const ApplicationHandle& app);
PersistentDesktopUpdateState read_desktop_update_state_file(const std::filesystem::path& path);

// Sets the schema to "orvel-tavren-desktop-update-state.v1".
void stamp_desktop_update_state_schema(PersistentDesktopUpdateState& state);

// The file text: JSON with a two-space indent, the five keys in order with the current schema,
// absent values as null, no line feed after the closing brace.
std::string serialize_desktop_update_state(const PersistentDesktopUpdateState& state);

// Replaces the file through a unique temporary file beside it, flushed and renamed over it,
// after creating the parent folder. Never fails its caller: on any failure the old file stays as
// it was.
void write_desktop_update_state(const ApplicationHandle& app, const PersistentDesktopUpdateState& state);
// The same on an explicit path, with the operating system's error text on failure.
std::expected<void, std::string> write_desktop_update_state_file(const std::filesystem::path& path,
                                                                 const PersistentDesktopUpdateState& state);

}  // namespace tavren
