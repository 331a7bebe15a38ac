/*
 * Checks the shell view state and the main window helpers against a fake application. Setting a
 * view stores it in the managed controller, if there is one, and emits an event, whose order and
 * payload the tests read back. Window calls go through run_on_main_thread, so a small subclass
 * counts or refuses these hops, and the fake window's log shows which operations really ran.
 */
#include "app/shell_view.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_application.h"
#include "unit/app/shell_fakes.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::FakeShellWindow;

TEST(ShellViewTest, WireNamesAreExact) {
  struct Case {
    const char* name;
    std::optional<ShellView> view;
  };
  const Case cases[] = {
      {"startup", ShellView::startup},
      {"settings", ShellView::settings},
      {"diagnostics", ShellView::diagnostics},
      {"Settings", std::nullopt},
      {" settings", std::nullopt},
      {"settings ", std::nullopt},
      {"", std::nullopt},
      {"dashboard", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(parse_shell_view(test.name), test.view) << '"' << test.name << '"';
    if (test.view) {
      // A name that parses must also map back to the same text, so the two directions can't drift
      // apart.
      EXPECT_EQ(wire_name(*test.view), test.name);
    }
  }
}

TEST(ShellViewTest, SetStoresThenEmitsEveryTime) {
  FakeApplication app;
  auto controller = std::make_shared<ShellViewController>();
  app.controllers().manage(controller);
  EXPECT_EQ(controller->get(), ShellView::startup);

  set_shell_view(app, ShellView::settings);
  // Setting the view that is already set must still emit: the three calls give three events, not
  // two.
  set_shell_view(app, ShellView::settings);
  set_shell_view(app, ShellView::startup);
  EXPECT_EQ(controller->get(), ShellView::startup);

  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event.name, "desktop-shell-view");
  EXPECT_EQ(events[0].payload.dump(), R"("settings")");
  EXPECT_EQ(events[1].payload.dump(), R"("settings")");
  EXPECT_EQ(events[2].payload.dump(), R"("startup")");
}

TEST(ShellViewTest, EmitsWithoutAControllerAndIgnoresEmitFailures) {
  FakeApplication app;
  app.set_emit_succeeds(false);
  set_shell_view(app, ShellView::diagnostics);
  // The event is logged although the emit reports failure, so the set did try to send it, with no
  // controller to store the view in.
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload, "diagnostics");
  EXPECT_EQ(get_shell_view_controller_state(app), nullptr);
}

TEST(ShellViewTest, ConcurrentSetsLeaveOneOfTheViews) {
  FakeApplication app;
  auto controller = std::make_shared<ShellViewController>();
  app.controllers().manage(controller);
  {
    // Both threads join at the end of this block, so the checks below run after all 400 sets.
    std::jthread settings([&] {
      for (int index = 0; index < 200; ++index) set_shell_view(app, ShellView::settings);
    });
    std::jthread diagnostics([&] {
      for (int index = 0; index < 200; ++index) set_shell_view(app, ShellView::diagnostics);
    });
  }
  // Which thread sets last is open, so only the starting view can be ruled out.
  EXPECT_NE(controller->get(), ShellView::startup);
  EXPECT_EQ(app.events().size(), 400u);
}

// An application that counts the tasks it carries to the main thread and can refuse them.
class MainThreadApplication : public FakeApplication {
 public:
  // Runs the task inline on the calling thread, so its effects are there when the call returns. A
  // refused task is counted too but doesn't run.
  bool run_on_main_thread(std::function<void()> task) override {
    ++dispatched;
    if (!accepts) return false;
    task();
    return true;
  }
  int dispatched = 0;
  bool accepts = true;
};

TEST(ShellViewTest, ShowMainWindowShowsRestoresFocusesOnTheMainThread) {
  MainThreadApplication app;
  show_main_window(app);  // no window: nothing
  EXPECT_EQ(app.dispatched, 0);

  auto window = std::make_shared<FakeShellWindow>();
  window->succeeds = false;  // failures are ignored
  app.controllers().manage<ShellWindow>(window);
  ASSERT_EQ(get_main_window(app), window);
  show_main_window(app);
  EXPECT_EQ(window->operations, (std::vector<std::string>{"show", "unminimize", "focus"}));
  // One hop for each operation: a show that reports failure stops neither unminimize nor focus.
  EXPECT_EQ(app.dispatched, 3);
}

TEST(ShellViewTest, WindowOperationsFailWhenTheMainThreadRefuses) {
  MainThreadApplication app;
  app.accepts = false;
  FakeShellWindow window;
  window.url = "tavren://localhost/index.html";
  EXPECT_FALSE(show_window(app, window));
  EXPECT_FALSE(eval_window_script(app, window, "1"));
  EXPECT_FALSE(navigate_webview(app, window, "http://127.0.0.1:1/"));
  EXPECT_EQ(read_window_url(app, window), std::nullopt);
  // The refusal came back as false or nullopt, and nothing touched the window from the calling
  // thread instead.
  EXPECT_TRUE(window.operations.empty());

  app.accepts = true;
  EXPECT_TRUE(navigate_webview(app, window, "http://127.0.0.1:1/"));
  EXPECT_EQ(read_window_url(app, window), "tavren://localhost/index.html");
  EXPECT_EQ(window.operations, (std::vector<std::string>{"navigate:http://127.0.0.1:1/", "current_url"}));
}

}  // namespace
}  // namespace tavren
