/*
 * Reduces each source of the desktop's preference to dark, light or no answer, then turns the
 * result into engine flags. Parsing is kept apart from reading: one function fetches the
 * environment variable and both settings files and passes their contents to a function that works
 * on text alone. An empty optional means a source says nothing, which lets the search go on to the
 * next one, while light is an answer and ends it. No state is kept between calls.
 */
#include "app/colour_scheme.h"

#include "app/launch_at_login.h"
#include "base/ascii.h"
#include "core/state_file.h"
#include "platform/environment.h"

namespace tavren {
namespace {

constexpr std::uint32_t portal_prefers_dark = 1;
constexpr std::uint32_t portal_prefers_light = 2;

constexpr std::string_view gtk_theme_variable = "GTK_THEME";
constexpr std::string_view prefer_dark_key = "gtk-application-prefer-dark-theme";
constexpr std::string_view theme_name_key = "gtk-theme-name";
constexpr std::string_view dark_suffix = "-dark";
constexpr std::string_view dark_variant_suffix = ":dark";
constexpr std::size_t max_settings_bytes = 64 * 1024;

// Chromium's switch that makes the engine prefer dark colours (prefers-color-scheme: dark).
constexpr std::string_view force_dark_flag = "--force-dark-mode";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_dark_theme_name(std::string_view name) {
  // The suffixes are compared in lower case, so " Adwaita:Dark " becomes "adwaita:dark" and counts
  // as dark.
  const std::string lower = ascii_lower(trim(name));
  return lower.ends_with(dark_suffix) || lower.ends_with(dark_variant_suffix);
}

// The [Settings] group of one settings.ini text.
std::optional<ColourScheme> scheme_of_settings_text(std::string_view text) {
  std::optional<ColourScheme> from_theme;
  std::optional<ColourScheme> from_preference;
  bool in_settings = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // A last line without a newline gives npos; emptying the text there ends the loop, whereas
    // npos + 1 would wrap to 0 and read the same line for ever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_settings = line == "[Settings]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_settings || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string value = ascii_lower(trim(line.substr(equals + 1)));
    if (key == prefer_dark_key) {
      // A present key always yields an answer: anything but "1" or "true", even an empty value,
      // means light. If the key is repeated, the last one wins.
      from_preference = (value == "1" || value == "true") ? ColourScheme::dark : ColourScheme::light;
    } else if (key == theme_name_key) {
      from_theme = is_dark_theme_name(value) ? ColourScheme::dark : ColourScheme::light;
    }
  }
  // Dark from either key wins whatever their order: a preference of 0 beside the theme name
  // "Adwaita-dark" still gives dark.
  if (from_preference == ColourScheme::dark || from_theme == ColourScheme::dark) return ColourScheme::dark;
  if (from_preference || from_theme) return ColourScheme::light;
  return std::nullopt;
}

std::string settings_file_text(const std::filesystem::path& path) {
  auto text = read_state_file(path, max_settings_bytes);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::optional<ColourScheme> scheme_of_portal_value(std::uint32_t value) {
  if (value == portal_prefers_dark) return ColourScheme::dark;
  if (value == portal_prefers_light) return ColourScheme::light;
  return std::nullopt;
}

std::optional<ColourScheme> scheme_of_gtk_settings(std::optional<std::string_view> gtk_theme_variable,
                                                   std::string_view gtk4_settings_text,
                                                   std::string_view gtk3_settings_text) {
  // A blank variable counts as unset; otherwise it would read as a light theme and hide the files.
  if (gtk_theme_variable && !trim(*gtk_theme_variable).empty()) {
    return is_dark_theme_name(*gtk_theme_variable) ? ColourScheme::dark : ColourScheme::light;
  }
  if (auto scheme = scheme_of_settings_text(gtk4_settings_text)) return scheme;
  return scheme_of_settings_text(gtk3_settings_text);
}

std::optional<ColourScheme> scheme_of_user_gtk_settings() {
  const auto config_home = xdg_config_home();
  const auto theme = platform::environment_variable(gtk_theme_variable);
  if (!config_home) return scheme_of_gtk_settings(theme, {}, {});
  // The temporary strings live until the call returns, so the views passed stay valid.
  return scheme_of_gtk_settings(theme, settings_file_text(*config_home / "gtk-4.0" / "settings.ini"),
                                settings_file_text(*config_home / "gtk-3.0" / "settings.ini"));
}

std::string web_engine_flags_with_scheme(std::string_view existing_flags, ColourScheme scheme) {
  std::string flags(existing_flags);
  // Light returns the flags untouched, so a dark switch the user gave stays in force.
  if (scheme != ColourScheme::dark || flags.find(force_dark_flag) != std::string::npos) return flags;
  if (!flags.empty()) flags += ' ';
  flags += force_dark_flag;
  return flags;
}

}  // namespace tavren
