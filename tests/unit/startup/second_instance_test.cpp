#include "startup/second_instance.h"

#include <gtest/gtest.h>

#include "unit/app/shell_fakes.h"
#include "unit/startup/startup_test_support.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::FakeShellWindow;

TEST(SecondInstanceTest, ASecondLaunchBringsTheWindowForwardOrRecordsThatThereIsNone) {
  struct Case {
    std::string name;
    bool window;
    std::string outcome;
    std::optional<std::string> code;
    std::string detail;
  };
  const Case cases[] = {
      {"window present", true, "focused", std::nullopt, "A second Desktop launch focused the already running window."},
      {"no window yet", false, "skipped", "window_missing",
       "A second Desktop launch arrived before the main window existed."},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    auto window = std::make_shared<FakeShellWindow>();
    if (test.window) app.controllers().manage<ShellWindow>(window);

    handle_second_instance(app, {"/usr/bin/orvel-tavren-desktop", "orvel-tavren-desktop://claim?token=t"}, "/home/u");

    const std::vector<std::string> brought_forward = {"show", "unminimize", "focus"};
    EXPECT_EQ(window->operations, test.window ? brought_forward : std::vector<std::string>()) << test.name;
    const auto events = testing::diagnostic_events(app, "desktop_second_instance");
    ASSERT_EQ(events.size(), 1u) << test.name;
    EXPECT_EQ(events[0]["outcome"], test.outcome) << test.name;
    EXPECT_EQ(events[0].contains("code") ? std::optional<std::string>(events[0]["code"]) : std::nullopt, test.code)
        << test.name;
    EXPECT_EQ(events[0]["phase"], "native_setup") << test.name;
    EXPECT_EQ(events[0]["detail"], test.detail) << test.name;
  }
}

}  // namespace
}  // namespace tavren
