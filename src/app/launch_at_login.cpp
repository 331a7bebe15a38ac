/*
 * Starts the application at login through an autostart file in the user's configuration folder.
 * autostart_entry_text builds the file's full text from the executable's path and the name.
 * enable() writes that text, disable() deletes the file, and is_enabled() builds the text again
 * and compares it with what is stored. No flag is kept in memory, so the file on disk is the whole
 * state.
 */
#include "app/launch_at_login.h"

#include <system_error>

#include "base/utf8.h"
#include "core/application_handle.h"
#include "core/state_file.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace tavren {
namespace {

constexpr std::string_view config_home_variable = "XDG_CONFIG_HOME";
constexpr std::string_view default_config_home = ".config";
constexpr std::string_view autostart_folder = "autostart";
constexpr std::string_view entry_suffix = ".desktop";
// An entry larger than this is not one this application wrote.
constexpr std::size_t max_entry_bytes = 64 * 1024;

constexpr std::string_view unwritable_path_text = "The application's path cannot be written into an autostart entry.";
constexpr std::string_view remove_failed_prefix = "The autostart entry could not be removed: ";
constexpr std::string_view folder_failed_prefix = "The autostart folder could not be created: ";

// Characters that desktop-entry quoting escapes inside a quoted argument.
constexpr bool escaped_in_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

XdgAutostartEntry::XdgAutostartEntry(std::filesystem::path entry_path, std::filesystem::path executable,
                                     std::string name)
    : entry_path_(std::move(entry_path)), executable_(std::move(executable)), name_(std::move(name)) {}

std::expected<void, std::string> XdgAutostartEntry::enable() {
  // Built before the disk is touched, so a path that cannot be written leaves no folder behind and
  // an existing entry as it was.
  const auto text = autostart_entry_text(executable_, name_);
  if (!text) return std::unexpected(std::string(unwritable_path_text));
  std::error_code error;
  std::filesystem::create_directories(entry_path_.parent_path(), error);
  if (error) return std::unexpected(std::string(folder_failed_prefix) + error.message());
  return write_state_file(entry_path_, *text);
}

std::expected<void, std::string> XdgAutostartEntry::disable() {
  std::error_code error;
  // remove() sets no error for a missing file, which makes disabling twice succeed.
  std::filesystem::remove(entry_path_, error);
  if (error) return std::unexpected(std::string(remove_failed_prefix) + error.message());
  return {};
}

bool XdgAutostartEntry::is_enabled() const {
  const auto expected_text = autostart_entry_text(executable_, name_);
  const auto stored = read_state_file(entry_path_, max_entry_bytes);
  // The match is byte for byte. An entry that was edited by hand, or that names the executable's
  // former location, counts as disabled until enable() writes it again. A change to the text's
  // format has the same effect on entries already written.
  return expected_text && stored && *stored == *expected_text;
}

std::optional<std::filesystem::path> xdg_config_home() {
  if (auto configured = platform::environment_variable(config_home_variable);
      configured && std::filesystem::path(*configured).is_absolute()) {
    return std::filesystem::path(*configured);
  }
  if (auto home = platform::home_dir()) return *home / default_config_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> autostart_entry_path(std::string_view application_id) {
  // The identifier becomes a file name, so a slash would place the entry in another folder.
  if (application_id.empty() || application_id.find('/') != std::string_view::npos || application_id == "." ||
      application_id == "..") {
    return std::nullopt;
  }
  const auto config_home = xdg_config_home();
  if (!config_home) return std::nullopt;
  return *config_home / autostart_folder / (std::string(application_id) + std::string(entry_suffix));
}

std::optional<std::string> quote_exec_argument(std::string_view argument) {
  if (argument.empty() || !is_valid_utf8(argument)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : argument) {
    // The cast matters where char is signed: bytes of 0x80 and above in UTF-8 text would be
    // negative and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return std::nullopt;
    if (escaped_in_quotes(c)) quoted += '\\';
    // A single percent sign starts a field code in an Exec line; two stand for a literal one.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec key is a string value: its own backslashes are escaped once more.
  std::string value;
  // A second pass over the finished argument: a dollar sign becomes \$ in the first loop and \\$
  // here, and one backslash becomes two and then four. The outer quotes and doubled percent signs
  // pass through unchanged.
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable, std::string_view name) {
  const auto exec = quote_exec_argument(executable.string());
  if (!exec || !executable.is_absolute()) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  // Control characters become spaces, so a line break in the name cannot start a new key: "A\nB"
  // is written as "A B".
  for (const char c : name) text += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  text += "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::shared_ptr<LaunchAtLogin> get_launch_at_login_state(ApplicationHandle& app) {
  return app.controllers().get<LaunchAtLogin>();
}

}  // namespace tavren
