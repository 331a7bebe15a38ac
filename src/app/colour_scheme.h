#pragma once

// The page's colour scheme follows the desktop's preference: the freedesktop appearance setting
// "color-scheme" that the settings portal gives over D-Bus where one runs, else the GTK theme's
// dark variant. The web engine learns it from its command-line flags, set before it starts; the
// shell reads the portal, this module decides.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

enum class ColourScheme { light, dark };

// The portal's "org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light;
// 0 (no preference) and any other value give none.
std::optional<ColourScheme> scheme_of_portal_value(std::uint32_t value);

// The GTK theme's choice: GTK_THEME (a theme name, "Name:dark" names its dark variant), else the
// settings files in order (gtk-4.0 then gtk-3.0 under the config home): the first with
// "gtk-application-prefer-dark-theme" or a "gtk-theme-name" decides. A theme whose name ends in
// "-dark" (any case) is dark. None when nothing says.
std::optional<ColourScheme> scheme_of_gtk_settings(std::optional<std::string_view> gtk_theme_variable,
                                                   std::string_view gtk4_settings_text,
                                                   std::string_view gtk3_settings_text);

// The same from this user's environment and files ($XDG_CONFIG_HOME, else ~/.config).
std::optional<ColourScheme> scheme_of_user_gtk_settings();

// The web engine's flags with the scheme added after what the user gave: dark forces the dark
// preference; light leaves the engine at its light default. A flag already given is kept.
std::string web_engine_flags_with_scheme(std::string_view existing_flags, ColourScheme scheme);

}  // namespace tavren
