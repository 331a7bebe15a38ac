// The desktop's colour-scheme preference: the portal's value, the GTK theme's dark variant, and the
// web engine's flags that carry it.
#include "app/colour_scheme.h"

#include <gtest/gtest.h>

namespace tavren {
namespace {

TEST(ColourScheme, ThePortalValueSaysDarkLightOrNothing) {
  EXPECT_EQ(scheme_of_portal_value(1), ColourScheme::dark);
  EXPECT_EQ(scheme_of_portal_value(2), ColourScheme::light);
  // 0 and the unlisted 7 both give no value, so an unknown number is not mistaken for light.
  EXPECT_EQ(scheme_of_portal_value(0), std::nullopt);
  EXPECT_EQ(scheme_of_portal_value(7), std::nullopt);
}

// The rows fix the order in which sources are asked: the GTK_THEME variable, then the gtk-4
// settings, then the gtk-3 settings. A light answer ends the search just as a dark one does:
// "Adwaita" in the variable gives light although the gtk-3 text prefers dark.
TEST(ColourScheme, TheGtkThemesDarkVariantDecidesWithoutAPortal) {
  const struct {
    std::string name;
    // No value stands for an unset variable, which lets the settings texts decide.
    std::optional<std::string_view> variable;
    // The settings are passed as text, not as paths, so the cases need no files; an empty text
    // leaves the choice to the next source.
    std::string_view gtk4;
    std::string_view gtk3;
    std::optional<ColourScheme> scheme;
  } cases[] = {
      {"nothing says", std::nullopt, "", "", std::nullopt},
      {"GTK_THEME variant", "Adwaita:dark", "", "", ColourScheme::dark},
      {"GTK_THEME dark name", "Arc-Dark", "", "", ColourScheme::dark},
      {"GTK_THEME light wins over files", "Adwaita", "", "[Settings]\ngtk-application-prefer-dark-theme=1\n",
       ColourScheme::light},
      {"gtk-3 prefers dark", std::nullopt, "", "[Settings]\ngtk-application-prefer-dark-theme=1\n", ColourScheme::dark},
      {"gtk-3 prefers dark (true, spaces, CRLF)", std::nullopt, "",
       "[Settings]\r\n gtk-application-prefer-dark-theme = true\r\n", ColourScheme::dark},
      {"gtk-3 dark theme name", std::nullopt, "", "[Settings]\ngtk-theme-name=Adwaita-dark\n", ColourScheme::dark},
      {"gtk-3 light theme", std::nullopt, "", "[Settings]\ngtk-theme-name=Adwaita\n", ColourScheme::light},
      {"gtk-4 decides first", std::nullopt, "[Settings]\ngtk-application-prefer-dark-theme=0\n",
       "[Settings]\ngtk-application-prefer-dark-theme=1\n", ColourScheme::light},
      {"other groups are ignored", std::nullopt, "", "[Other]\ngtk-application-prefer-dark-theme=1\n", std::nullopt},
  };
  for (const auto& item : cases) {
    // The row's name is printed on failure, as the loop would otherwise not show which case broke.
    EXPECT_EQ(scheme_of_gtk_settings(item.variable, item.gtk4, item.gtk3), item.scheme) << item.name;
  }
}

TEST(ColourScheme, ADarkPreferenceIsAddedToTheUsersOwnFlagsOnce) {
  EXPECT_EQ(web_engine_flags_with_scheme("", ColourScheme::dark), "--force-dark-mode");
  EXPECT_EQ(web_engine_flags_with_scheme("--disable-gpu", ColourScheme::dark), "--disable-gpu --force-dark-mode");
  // A flag the user already gave is not repeated, so the result equals the input.
  EXPECT_EQ(web_engine_flags_with_scheme("--force-dark-mode", ColourScheme::dark), "--force-dark-mode");
  // Light adds no flag of its own and leaves the user's flags as they were.
  EXPECT_EQ(web_engine_flags_with_scheme("--disable-gpu", ColourScheme::light), "--disable-gpu");
}

}  // namespace
}  // namespace tavren
