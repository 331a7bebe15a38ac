// The real program with the fake Core as its signed bundled Core, under the desktop session: the
// promotion at start, the repair of a managed runtime that broke, and a bundled Core whose
// signature does not verify.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app_process.h"
#include "support/fake_core.h"
#include "support/loopback_http_server.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::RunningApp;

constexpr std::string_view session_token = "tvds.e2e.repairtoken";
constexpr const char* dashboard_page =
    "<!doctype html><html><head><title>Local dashboard</title></head><body>dashboard</body></html>";

// A copy of the signed bundle (executable, desktop library, Core and signatures) for one test.
class InstalledBundle {
 public:
  InstalledBundle() {
    for (const auto& entry : fs::directory_iterator(TAVREN_SIGNED_BUNDLE_DIR)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), folder_.path() / entry.path().filename());
    }
  }
  fs::path executable() const { return folder_.path() / "orvel-tavren-desktop"; }
  fs::path core() const { return folder_.path() / "orvel-tavren"; }

 private:
  testing::TempDir folder_;
};

class SignedBundleTest : public ::testing::Test {
 protected:
  SignedBundleTest()
      : dashboard_({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(std::string_view(dashboard_page).size()) + "\r\n\r\n" + dashboard_page}) {
    home_.use_bundled_core();
    home_.fake().dashboard(dashboard_.port(), std::string(session_token));
  }
  std::unique_ptr<RunningApp> start() {
    return std::make_unique<RunningApp>(home_, QStringList{}, RunningApp::StandardError::forwarded,
                                        QString::fromStdString(bundle_.executable().string()));
  }
  CoreUpdatePaths paths() const { return core_update_paths_in(home_.app_data_dir()); }
  fs::path managed_core() const { return paths().versions / "3.0.193" / "orvel-tavren"; }
  bool reached_dashboard() const { return home_.event("dashboard_navigation", "succeeded").has_value(); }
  // The executables that ran the Core's bootstrap, as the fake Core logged them.
  std::vector<fs::path> bootstrap_executables() const {
    std::vector<fs::path> paths;
    for (const auto& call : home_.fake().invocations(FakeCoreCommand::bootstrap)) paths.emplace_back(call.executable);
    return paths;
  }

  InstalledBundle bundle_;
  testing::LoopbackHttpServer dashboard_;
  AppHome home_;
};

TEST_F(SignedBundleTest, TheFirstStartPromotesTheBundledCoreAndTheCoreCommandsRunTheManagedCopy) {
  auto app = start();
  ASSERT_TRUE(eventually([&] { return reached_dashboard(); }, 120s)) << home_.log_text();

  EXPECT_EQ(testing::read_file(managed_core()), testing::read_file(bundle_.core()));
  auto pointer = read_managed_core_pointer(paths().pointer);
  ASSERT_TRUE(pointer && *pointer) << testing::read_file(paths().pointer);
  EXPECT_EQ((*pointer)->relative_path, "versions/3.0.193/orvel-tavren");
  EXPECT_TRUE(fs::exists(paths().root / "current-orvel-tavren"));
  const auto selection = home_.event("runtime_selection", "selected");
  ASSERT_TRUE(selection);
  EXPECT_EQ((*selection)["runtimeKind"], "managed");
  EXPECT_FALSE(home_.event("runtime_selection", "fallback"));
  ASSERT_FALSE(bootstrap_executables().empty());
  for (const auto& executable : bootstrap_executables()) EXPECT_EQ(executable, fs::canonical(managed_core()));
}

TEST_F(SignedBundleTest, ABrokenManagedRuntimeFoundAtStartIsPromotedAgain) {
  // A truncated copy, and a pointer naming a version that is not there.
  const std::string core = testing::read_file(bundle_.core());
  fs::create_directories(managed_core().parent_path());
  std::ofstream(managed_core(), std::ios::binary) << core.substr(0, 4096);
  std::ofstream(paths().pointer) << serialize_managed_core_pointer(
      {"orvel-tavren-core-install.v1", "3.0.150", std::string(40, 'a'), std::string(managed_core_target),
       "versions/3.0.150/orvel-tavren", std::string(64, 'b'), "2025-01-01T00:00:00+00:00"});

  auto app = start();
  ASSERT_TRUE(eventually([&] { return reached_dashboard(); }, 120s)) << home_.log_text();
  EXPECT_EQ(testing::read_file(managed_core()), core);
  EXPECT_EQ(read_managed_core_pointer(paths().pointer).value()->version, "3.0.193");
  EXPECT_FALSE(home_.event("startup_repair", "started")) << "no repair was needed";
}

TEST_F(SignedBundleTest, AManagedCoreThatBreaksAfterSetupIsRepairedAndTheWindowReachesTheDashboard) {
  // The warmup's first bootstrap is slow and then fails; meanwhile the managed copy breaks.
  home_.fake().sequence(FakeCoreCommand::bootstrap,
                        {FakeCoreReply::text("{ not json").delay(6s), FakeCoreReply()});
  auto app = start();
  ASSERT_TRUE(eventually([&] { return !home_.fake().invocations(FakeCoreCommand::bootstrap).empty(); }, 60s))
      << home_.log_text();
  const std::string core = testing::read_file(managed_core());
  const fs::path broken = managed_core().parent_path() / "broken";
  std::ofstream(broken, std::ios::binary) << core.substr(0, 4096);
  fs::permissions(broken, fs::perms::owner_all);
  fs::rename(broken, managed_core());

  ASSERT_TRUE(eventually([&] { return reached_dashboard(); }, 240s)) << home_.log_text();
  const auto repaired = home_.event("startup_repair", "succeeded");
  ASSERT_TRUE(repaired) << home_.log_text();
  EXPECT_EQ((*repaired)["runtimeSelection"], "verified bundled Core promoted to managed runtime");
  EXPECT_EQ((*repaired)["runtimeKind"], "managed");
  EXPECT_EQ(testing::read_file(managed_core()), core) << "the verified copy is back";
  EXPECT_TRUE(fs::exists(paths().root / "current.before-desktop-repair.json"));
  EXPECT_TRUE(home_.event("core_warmup", "failed"));
  EXPECT_FALSE(home_.event("startup_outcome", "recovery")) << "the page did not end on the recovery screen";
}

TEST_F(SignedBundleTest, ABundledCoreWhoseSignatureFailsIsNeverPromotedAndTheRepairSaysWhy) {
  testing::TempDir other_key;
  const auto key = other_key.path() / "other.key";
  const auto text = [](const fs::path& path) { return QString::fromStdString(path.string()); };
  ASSERT_TRUE(testing::run_tool(TAVREN_MINISIGN_PROGRAM,
                                {"-G", "-W", "-f", "-p", text(other_key.path() / "other.pub"), "-s", text(key)}));
  ASSERT_TRUE(testing::run_tool(TAVREN_MINISIGN_PROGRAM, {"-S", "-s", text(key), "-m", text(bundle_.core())}));
  home_.write_preferences(testing::preferences_closing_window);
  const std::string preferences = testing::read_file(home_.app_data_dir() / "desktop-preferences.json");

  auto app = start();
  ASSERT_TRUE(eventually([&] { return !home_.events_named("startup_outcome").empty(); }, 200s)) << home_.log_text();
  const auto outcome = home_.events_named("startup_outcome").at(0);
  EXPECT_EQ(outcome["code"], "repair-failed");
  const auto failed = home_.event("startup_repair", "failed");
  ASSERT_TRUE(failed) << home_.log_text();
  EXPECT_EQ((*failed)["code"], "repair_bundled_missing");
  EXPECT_EQ((*home_.event("runtime_selection", "fallback"))["code"], "bundled_promotion_failed");
  EXPECT_FALSE(fs::exists(paths().pointer));
  EXPECT_TRUE(!fs::exists(paths().versions) || fs::is_empty(paths().versions));
  EXPECT_EQ(testing::read_file(home_.app_data_dir() / "desktop-preferences.json"), preferences);
  EXPECT_TRUE(home_.fake().invocations().empty()) << "the unverified Core never ran";
  EXPECT_FALSE(reached_dashboard());
}

}  // namespace
}  // namespace tavren

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  return result;
}
