/*
 * Tests the Qt application handle against a real context and event channel: where it finds the
 * data folder, how it runs tasks on the main thread and what it emits. Tests that change the
 * environment do so through scoped objects, so the old values return on leaving the scope.
 */
#include "shell/qt_application_handle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "context/application_context.h"
#include "core/app_data_dir.h"
#include "shell/ipc_transport.h"
#include "shell_test_support.h"

namespace tavren {
namespace {

// Keeps the name as a bare pointer, so the name has to outlive the object; the tests pass string
// literals. The old value is copied because setenv may invalidate what getenv returned.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Member order matters: app is built from context and ipc, so they come first and are destroyed
// after it.
struct HandleFixture {
  std::unique_ptr<ApplicationContext> context = run_context_creation_thread(AssetTable::embedded());
  std::shared_ptr<IpcShared> ipc = std::make_shared<IpcShared>();
  QtApplicationHandle app{*context, ipc};
};

TEST(QtApplicationHandle, RoamingFolderIsTheXdgDataHome) {
  struct Case {
    std::string_view name;
    const char* data_home;
    const char* home;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {
      {"data home", "/data/home", "/home/u", "/data/home"},
      {"relative data home is ignored", "relative/dir", "/home/u", "/home/u/.local/share"},
      {"empty data home", "", "/home/u", "/home/u/.local/share"},
      {"no data home", nullptr, "/home/u", "/home/u/.local/share"},
      {"no home at all", nullptr, nullptr, std::nullopt},
  };
  // Made before the variables change, so the cases also show that the folder is worked out at the
  // call and not stored at construction.
  HandleFixture fixture;
  for (const auto& c : cases) {
    ScopedEnvironment data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(fixture.app.roaming_data_folder(), c.folder) << c.name;
  }
  ScopedEnvironment data_home("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(resolve_app_data_dir(fixture.app).value(), std::filesystem::path("/data/home/org.orvel.tavren.desktop"));
  EXPECT_EQ(fixture.app.configuration().identifier, "org.orvel.tavren.desktop");
}

TEST(QtApplicationHandle, RunsTasksOnTheMainThreadAndWaitsForThem) {
  HandleFixture fixture;
  QThread* main = QCoreApplication::instance()->thread();
  bool inline_ran = false;
  EXPECT_TRUE(fixture.app.run_on_main_thread([&] { inline_ran = QThread::currentThread() == main; }));
  EXPECT_TRUE(inline_ran) << "on the main thread the task runs at once";

  std::atomic<bool> ran_on_main{false}, returned{false}, result{false};
  std::thread worker([&] {
    result = fixture.app.run_on_main_thread([&] { ran_on_main = QThread::currentThread() == main; });
    returned = true;
  });
  // The task needs the main thread, which is this one. Joining the worker before its call has
  // returned would leave both threads waiting for each other.
  ASSERT_TRUE(testing::wait_until([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(ran_on_main);
}

TEST(QtApplicationHandle, EmitGoesToTheEventsChannel) {
  HandleFixture fixture;
  EXPECT_TRUE(fixture.app.emit("desktop-shell-view", "startup"));
  // The byte FF occurs in no valid UTF-8 text, so it has no JSON form. The failed emit must leave
  // nothing in the channel, hence one event below.
  EXPECT_FALSE(fixture.app.emit("desktop-shell-view", std::string("\xFF"))) << "a payload that cannot be written";
  auto events = fixture.ipc->channel.events_after(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "desktop-shell-view");
  EXPECT_EQ(events[0].payload_json, "\"startup\"");
}

}  // namespace
}  // namespace tavren
