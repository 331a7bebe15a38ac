#pragma once

// Launch at login: whether the Desktop starts when the user logs in. This build's form is an XDG
// autostart entry, "$XDG_CONFIG_HOME/autostart/<application id>.desktop", whose Exec line names
// the Desktop's executable quoted by the freedesktop desktop-entry quoting rules. The shell
// manages one `LaunchAtLogin` in the application's store at start; the preferences command
// switches it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

class ApplicationHandle;

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // Registers the application to start at login; the failure's text.
  virtual std::expected<void, std::string> enable() = 0;
  // Removes the registration; one that does not exist is no failure.
  virtual std::expected<void, std::string> disable() = 0;
  // Whether the registration that is really there starts this application.
  virtual bool is_enabled() const = 0;
};

// The autostart entry of one application.
class XdgAutostartEntry final : public LaunchAtLogin {
 public:
  XdgAutostartEntry(std::filesystem::path entry_path, std::filesystem::path executable, std::string name);

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  bool is_enabled() const override;

  const std::filesystem::path& entry_path() const { return entry_path_; }

 private:
  std::filesystem::path entry_path_;
  std::filesystem::path executable_;
  std::string name_;
};

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else "~/.config";
// none without a home directory.
std::optional<std::filesystem::path> xdg_config_home();

// "$XDG_CONFIG_HOME/autostart/<application id>.desktop" (XDG_CONFIG_HOME when it is an absolute
// path, else "~/.config"); none without a home directory or with an identifier that is no plain
// file name.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view application_id);

// One argument of an Exec line: always in double quotes, with '"', '`', '$' and '\' escaped by a
// backslash, '%' doubled, and then each backslash doubled again for the entry's string value.
// None for an argument that cannot be written (empty, a line break or another control character,
// or text that is not UTF-8).
std::optional<std::string> quote_exec_argument(std::string_view argument);

// The entry's text: a [Desktop Entry] group of Type, Name, Exec, Terminal and
// X-GNOME-Autostart-enabled; none when the executable's path cannot be written.
std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable, std::string_view name);

// The application's facility, or null when none is managed.
std::shared_ptr<LaunchAtLogin> get_launch_at_login_state(ApplicationHandle& app);

}  // namespace tavren
