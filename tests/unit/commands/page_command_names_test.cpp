// The page and the native side name the same commands: every "desktop_" name that the page's API
// (frontend/src/bridge/desktop-api.ts) invokes is a native command, and every native command is
// invoked by the page, but for the two named below.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/ipc_dispatcher.h"

namespace tavren {
namespace {

// Native commands that the page does not invoke, and why.
const std::map<std::string, std::string> not_invoked_by_the_page = {
    {"desktop_check_core_update",
     "the page looks for a Core update with desktop_discover_core_update; no screen runs the explicit check"},
    {"desktop_open_release_page",
     "the page opens the Desktop's release notes (desktop_open_desktop_release_notes) in its place"},
};

std::set<std::string> names_the_page_invokes() {
  std::ifstream file(TAVREN_DESKTOP_API_FILE);
  std::stringstream text;
  text << file.rdbuf();
  std::set<std::string> names;
  // Every quoted command name: call('desktop_x'), nothing('desktop_x', ...), notificationAction('desktop_x').
  const std::regex quoted_name(R"(['"`](desktop_[a-z_]+)['"`])");
  const std::string source = text.str();
  for (auto match = std::sregex_iterator(source.begin(), source.end(), quoted_name); match != std::sregex_iterator();
       ++match) {
    names.insert((*match)[1].str());
  }
  return names;
}

TEST(PageCommandNames, ThePageAndTheNativeSideNameTheSameCommands) {
  const auto invoked = names_the_page_invokes();
  ASSERT_FALSE(invoked.empty()) << "no command name read from " << TAVREN_DESKTOP_API_FILE;

  std::set<std::string> native;
  for (const auto& command : ipc_commands()) native.emplace(command.name);

  for (const auto& name : invoked) {
    EXPECT_TRUE(native.contains(name)) << "the page invokes " << name << ", which no native module declares";
  }
  for (const auto& name : native) {
    if (not_invoked_by_the_page.contains(name)) {
      EXPECT_FALSE(invoked.contains(name)) << name << " is invoked by the page now: take it off the list";
    } else {
      EXPECT_TRUE(invoked.contains(name)) << "no call of the page invokes " << name;
    }
  }
  EXPECT_EQ(invoked.size() + not_invoked_by_the_page.size(), native.size());
}

}  // namespace
}  // namespace tavren
