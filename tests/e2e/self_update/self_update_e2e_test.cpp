// The Desktop updating itself for real inside the desktop session. The program runs from an
// install root in the updatable form (<root>/current -> its version folder); a loopback HTTPS
// service with a test authority offers the next version: a package of this build's executable and
// the test build's next desktop library (the same program with the next version number), signed
// with a minisign key made for the test. The page's settings screen checks, the update notice
// offers the restart, and the program installs the package and starts the new version in its
// place. A package with one changed byte takes the failure road with nothing unpacked, and a
// feed on plain http is refused before anything is asked.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "platform/file_reading.h"
#include "support/devtools_client.h"
#include "support/loopback_https_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate_authority.h"
#include "unit/platform/minisign_tool.h"
#include "unit/platform/process_test_support.h"
#include "updates/desktop_update/updater.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::RunningApp;

constexpr std::string_view app_page = "tavren://localhost/";
constexpr const char* executable_name = "orvel-tavren-desktop";
constexpr const char* library_name = "liborvel_tavren_desktop_lib.so";
constexpr const char* running_version = TAVREN_RUNNING_VERSION;
constexpr const char* next_version = TAVREN_NEXT_VERSION;
constexpr const char* feed_path = "/api/tavren/desktop/updater/latest.json";
constexpr const char* package_path = "/packages/orvel-tavren-desktop-next-linux.tar.gz";

std::string version_folder(const std::string& version) { return std::string("orvel-tavren-desktop-") + version; }

void copy_program(const fs::path& library, const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(TAVREN_DESKTOP_EXECUTABLE, folder / executable_name);
  fs::copy_file(library, folder / library_name);
}

// The next release's package and its signature, made once for all cases: one top-level folder
// with the executable and the next desktop library, as a release packs it.
struct NextRelease {
  NextRelease() : key(testing::make_minisign_key(keys.path(), "updates")) {
    const fs::path folder = staging.path() / version_folder(next_version);
    copy_program(TAVREN_NEXT_DESKTOP_LIBRARY, folder);
    package = staging.path() / "next.tar.gz";
    if (testing::run_tool(*testing::find_program("tar"), {"-C", staging.path().string(), "-czf", package.string(),
                                                         version_folder(next_version)}) != 0) {
      throw std::runtime_error("tar could not pack the next release");
    }
    testing::minisign_sign(key, package);
    signature = *platform::read_small_file(package.string() + ".minisig", 4096);
  }

  testing::TempDir keys;
  testing::TempDir staging;
  testing::MinisignTestKey key;
  fs::path package;
  std::string signature;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { release_ = new NextRelease(); }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }

  SelfUpdateTest() : identity_(ca_.issue_server_certificate()) {
    service_.emplace(identity_, testing::LoopbackHttpsOptions{.plain_http = true});
    copy_program(TAVREN_DESKTOP_LIBRARY, root() / version_folder(running_version));
    fs::create_directory_symlink(version_folder(running_version), root() / "current");
  }

  fs::path root() const { return install_.path(); }
  std::set<std::string> root_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) names.insert(entry.path().filename().string());
    return names;
  }
  std::string current_target() const { return fs::read_symlink(root() / "current").string(); }
  // The folder of the program the process runs now (it changes when the process starts another).
  fs::path running_folder() const {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(app_->pid()) + "/exe", error).parent_path();
  }

  // The feed offers the next version with `package` under `signature`.
  void offer(const fs::path& package, const std::string& signature) {
    const nlohmann::json feed = {
        {"version", next_version},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"notes", "The next version."},
        {"platforms",
         {{{"platform", desktop_update_platform_key()},
           {"url", service_->https_base() + package_path},
           {"size", fs::file_size(package)},
           {"signature", signature}}}}};
    service_->set_route(feed_path, {.status = 200, .body = feed.dump()});
    service_->set_route(package_path, {.status = 200, .body_file = package});
  }

  // Starts the program through the install root's stable path, with no Core (the page shows the
  // recovery screen) and the test service as the maker's web service and release service.
  void start(const std::string& service_base) {
    home_.use_bundled_core();  // and there is none beside the program: no Core at all
    home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE", service_base);
    home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_RELEASE_BASE", service_->https_base());
    home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_UPDATER_PUBLIC_KEY", release_->key.public_key_line);
    home_.set_environment("CURL_CA_BUNDLE", ca_.certificate().string());
    debugging_port_ = testing::free_loopback_port();
    home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port_));
    app_.emplace(home_, QStringList{}, RunningApp::StandardError::kept,
                 QString::fromStdString((root() / "current" / executable_name).string()));
    ASSERT_TRUE(app_->running());
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
    std::cerr << "--- its diagnostic log\n" << home_.log_text();
    std::cerr << "--- the page\n" << page("document.body ? document.body.innerText : ''").dump() << "\n";
  }

  nlohmann::json page(const std::string& expression) const {
    return testing::evaluate_in_page(debugging_port_, app_page, expression).value_or(nullptr);
  }
  std::string page_text() const {
    const auto text = page("document.body ? document.body.innerText : ''");
    return text.is_string() ? text.get<std::string>() : std::string();
  }
  bool click_button(const std::string& text) const {
    return page("(() => { const b = [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === '" + text +
                "'); if (!b || b.disabled) return false; b.click(); return true; })()") == true;
  }

  // From the recovery screen to the settings screen, where the check is asked for.
  void open_settings() {
    ASSERT_TRUE(eventually([&] {
      return page("(() => { const b = document.querySelector('button[aria-label=\"Open settings\"]'); "
                  "if (!b) return false; b.click(); return true; })()") == true;
    }, 120s)) << "the page offered no way to the settings";
    ASSERT_TRUE(eventually([&] {
      return page("(() => { const h = document.querySelector('.shell-page-header h1'); return h ? h.innerText : ''; })()") ==
             "Settings";
    }, 30s));
  }
  void check_now() {
    ASSERT_TRUE(eventually([&] { return click_button("Check for updates now"); }, 30s)) << page_text();
  }
  // The check found the next version: the notice offers the restart, and it is taken.
  void restart_to_update() {
    ASSERT_TRUE(eventually([&] { return page_text().find("Update ready") != std::string::npos; }, 60s)) << page_text();
    ASSERT_TRUE(eventually([&] { return click_button("Restart to update"); }, 30s)) << page_text();
  }
  std::optional<nlohmann::json> self_update_event(std::string_view outcome) const {
    return home_.event("desktop_self_update", outcome);
  }
  // Log lines written by the given version of the program.
  std::size_t lines_of_version(const std::string& version) const {
    std::size_t count = 0;
    for (const auto& event : home_.events()) count += event.value("appVersion", "") == version ? 1 : 0;
    return count;
  }

  static NextRelease* release_;
  testing::TempDir install_;
  testing::TestCertificateAuthority ca_;
  testing::ServerIdentity identity_;
  std::optional<testing::LoopbackHttpsServer> service_;
  AppHome home_;
  std::optional<RunningApp> app_;
  std::uint16_t debugging_port_ = 0;
};

NextRelease* SelfUpdateTest::release_ = nullptr;

TEST_F(SelfUpdateTest, ChecksInstallsOnApplyAndRestartsIntoTheNewVersion) {
  offer(release_->package, release_->signature);
  start(service_->https_base());
  ASSERT_EQ(running_folder(), root() / version_folder(running_version));
  open_settings();
  ASSERT_TRUE(page_text().find(std::string("Version ") + running_version) != std::string::npos) << page_text();
  check_now();
  restart_to_update();

  // The same process runs the new version from the new folder, behind the stable path.
  ASSERT_TRUE(eventually([&] { return running_folder() == root() / version_folder(next_version); }, 120s))
      << "the program did not start the new version: it runs from " << running_folder();
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(current_target(), version_folder(next_version));
  EXPECT_TRUE(self_update_event("installed").has_value());
  // The new version writes its own lines to the log, and its page says which version it is.
  EXPECT_TRUE(eventually([&] { return lines_of_version(next_version) > 0; }, 60s));
  open_settings();
  EXPECT_TRUE(eventually([&] { return page_text().find(std::string("Version ") + next_version) != std::string::npos; }, 30s))
      << page_text();

  // The previous version is kept whole beside it, and no download is left behind.
  EXPECT_TRUE(fs::is_regular_file(root() / version_folder(running_version) / executable_name));
  EXPECT_TRUE(fs::is_regular_file(root() / version_folder(running_version) / library_name));
  EXPECT_EQ(root_entries(), (std::set<std::string>{"current", version_folder(running_version), version_folder(next_version)}));
  for (const auto& request : service_->requests()) EXPECT_EQ(request.scheme, "https") << request.target;
}

TEST_F(SelfUpdateTest, APackageWithOneChangedByteTakesTheFailureRoadAndNothingIsUnpacked) {
  testing::TempDir changed_folder;
  const fs::path changed = changed_folder.path() / "next.tar.gz";
  fs::copy_file(release_->package, changed);
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(fs::file_size(changed) / 2));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(fs::file_size(changed) / 2));
    file.put(static_cast<char>(byte ^ 0x01));
  }
  offer(changed, release_->signature);
  start(service_->https_base());
  open_settings();
  check_now();
  restart_to_update();

  ASSERT_TRUE(eventually([&] { return self_update_event("failed").has_value(); }, 120s)) << "the install did not fail";
  const auto failed = *self_update_event("failed");
  EXPECT_EQ(failed.value("code", ""), "desktop_update_install_failed") << failed.dump();
  EXPECT_TRUE(failed.value("detail", "").starts_with("The package's signature did not verify")) << failed.dump();
  EXPECT_TRUE(service_->wait_for_answered(2, 10s));  // the feed and the package were asked for

  // The old version still runs, from its own folder; nothing was unpacked or kept.
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(running_folder(), root() / version_folder(running_version));
  EXPECT_EQ(current_target(), version_folder(running_version));
  EXPECT_EQ(root_entries(), (std::set<std::string>{"current", version_folder(running_version)}));
  EXPECT_FALSE(self_update_event("installed").has_value());
  EXPECT_EQ(lines_of_version(next_version), 0u);
  EXPECT_TRUE(eventually([&] { return page_text().find("Update ready") == std::string::npos; }, 30s)) << page_text();
}

TEST_F(SelfUpdateTest, AFeedOnPlainHttpIsRefusedBeforeAnythingIsAsked) {
  offer(release_->package, release_->signature);
  start(service_->http_base());
  open_settings();
  check_now();

  ASSERT_TRUE(eventually([&] { return self_update_event("failed").has_value(); }, 60s)) << "the check did not fail";
  const auto failed = *self_update_event("failed");
  EXPECT_EQ(failed.value("code", ""), "desktop_update_check_failed") << failed.dump();
  EXPECT_EQ(failed.value("detail", ""), "The update feed address is not an https address.") << failed.dump();
  EXPECT_TRUE(eventually([&] { return click_button("Check for updates now"); }, 30s)) << "the check did not end";
  EXPECT_EQ(service_->http_connections(), 0);
  for (const auto& request : service_->requests()) EXPECT_NE(request.target.rfind(feed_path, 0), 0u) << request.target;
  EXPECT_EQ(page_text().find("Update ready"), std::string::npos);
  EXPECT_EQ(running_folder(), root() / version_folder(running_version));
  EXPECT_EQ(root_entries(), (std::set<std::string>{"current", version_folder(running_version)}));
}

}  // namespace
}  // namespace tavren

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
