/*
 * Checks the rules that decide which framework commands a page may call. The first two tests use
 * the application's own rules, once by counting the entries per plugin and once by asking for
 * single decisions. The last resolves a small manifest of its own to test denials and a set that
 * contains itself.
 */
#include "context/access_control.h"

#include <gtest/gtest.h>

#include <map>

namespace tavren {
namespace {

TEST(AccessControl, TheCapabilityResolvesToTheNinetyTwoCoreDefaultCommands) {
  const AccessRules& rules = application_access_rules();
  EXPECT_EQ(rules.allowed.size(), 92u);
  EXPECT_TRUE(rules.denied.empty());
  std::map<std::string, int> per_group;
  for (const auto& [key, grants] : rules.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Cuts the key after the bar, so "plugin:event|listen" counts under "plugin:event|". A key
    // without a bar would give an empty group and fail the comparison below.
    per_group[key.substr(0, key.find('|') + 1)]++;
    // Must stop the test on failure, since front() on an empty list is undefined.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants.front().local) << key;
    EXPECT_EQ(grants.front().windows, std::vector<std::string>{"main"}) << key;
  }
  // The groups add up to the 92 above. Comparing whole maps also catches a plugin that is not
  // listed here.
  const std::map<std::string, int> expected = {
      {"plugin:app|", 8},  {"plugin:event|", 4},   {"plugin:image|", 5},
      {"plugin:menu|", 22}, {"plugin:path|", 8},   {"plugin:resources|", 1},
      {"plugin:tray|", 12}, {"plugin:webview|", 4}, {"plugin:window|", 28}};
  EXPECT_EQ(per_group, expected);
}

TEST(AccessControl, CallsAreDecidedByCommandWindowAndPage) {
  struct Case {
    std::string_view name, command, window;
    bool local, allowed;
  };
  // The last five rows each change one thing about the allowed "plugin:event|listen" call: the
  // window, its label's ending, the page, the prefix or the letter case. Each change alone is
  // enough to refuse, so matching is exact.
  const Case cases[] = {
      {"event listen from the main page", "plugin:event|listen", "main", true, true},
      {"event unlisten from the main page", "plugin:event|unlisten", "main", true, true},
      {"window size", "plugin:window|inner_size", "main", true, true},
      {"tray tooltip", "plugin:tray|set_tooltip", "main", true, true},
      {"window title setter", "plugin:window|set_title", "main", true, false},
      {"window close", "plugin:window|close", "main", true, false},
      {"new webview window", "plugin:webview|create_webview_window", "main", true, false},
      {"app hide", "plugin:app|app_hide", "main", true, false},
      {"notification", "plugin:notification|notify", "main", true, false},
      {"updater", "plugin:updater|check", "main", true, false},
      {"autostart", "plugin:autostart|enable", "main", true, false},
      {"another window", "plugin:event|listen", "other", true, false},
      {"window label is not a prefix", "plugin:event|listen", "main2", true, false},
      {"a page that is not local", "plugin:event|listen", "main", false, false},
      {"core prefix is not in the key", "plugin:core:event|listen", "main", true, false},
      {"case matters", "plugin:event|Listen", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_framework_command_allowed(application_access_rules(), c.command, c.window, c.local), c.allowed)
        << c.name;
  }
}

TEST(AccessControl, DenyPermissionsWinAndSetsAreExpandedOnce) {
  using Names = std::string_view[];
  static constexpr Names commands = {"ping", "pong"};
  // The set names itself, so expansion has to stop at a set it has already seen. The denial stands
  // before "allow-pong" to show that a later allow does not undo it.
  static constexpr Names loop_default = {"allow-ping", "loop:default", "deny-pong", "allow-pong"};
  static constexpr PermissionManifest manifests[] = {{"loop", commands, loop_default}};
  static constexpr Names windows = {"main"};
  static constexpr Names permissions = {"loop:default"};
  AccessRules rules = resolve_access_rules({"test", windows, true, permissions}, manifests);
  EXPECT_TRUE(is_framework_command_allowed(rules, "plugin:loop|ping", "main", true));
  EXPECT_FALSE(is_framework_command_allowed(rules, "plugin:loop|pong", "main", true));
  // Meeting the set a second time must not add a second grant for ping.
  EXPECT_EQ(rules.allowed.at("plugin:loop|ping").size(), 1u);
}

}  // namespace
}  // namespace tavren
