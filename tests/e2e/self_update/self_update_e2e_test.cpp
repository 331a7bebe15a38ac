// The Desktop updating itself for real inside the desktop session. The program runs from an
// install root in the updatable form (<root>/current -> its version folder); a loopback HTTPS
// service with a test authority offers the next version: a package of this build's executable and
// the test build's next desktop library (the same program with the next version number), signed
// with a minisign key made for the test. The page's settings screen checks, the update notice
// offers the restart, and the program installs the package and starts the new version in its
// place. A program started by a claim deep link completes the claim once and restarts into the new
// version without handing off again. A package with one changed byte takes the failure road with nothing unpacked, and a
// feed on plain http is refused before anything is asked.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/default_browser.h"
#include "self_update/desktop_release.h"
#include "support/loopback_https_server.h"
#include "support/test_certificate_authority.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::desktop_executable_name;
using testing::desktop_feed_path;
using testing::desktop_library_name;
using testing::desktop_package_path;
using testing::desktop_version_folder;
using testing::DesktopProgramFiles;
using testing::eventually;
using testing::RunningApp;

constexpr const char* running_version = TAVREN_RUNNING_VERSION;
constexpr const char* next_version = TAVREN_NEXT_VERSION;
const DesktopProgramFiles running_program{TAVREN_DESKTOP_EXECUTABLE, TAVREN_DESKTOP_LIBRARY};
const DesktopProgramFiles next_program{TAVREN_DESKTOP_EXECUTABLE, TAVREN_NEXT_DESKTOP_LIBRARY};

constexpr const char* claim_token = "claim-token-from-the-site-0123";
constexpr const char* claim_complete_path = "/api/points/tavren-desktop-install/complete";
constexpr const char* first_launch_path = "/api/tavren/desktop/first-launch";

// The user's default browser as the claim needs it, registered in the home's private XDG folders:
// it notes each page the program hands it and does what the maker's hand-off page does, calling
// the callback the page leads to with the page's token and a nonce and ticket of the service.
class HandOffBrowser {
 public:
  HandOffBrowser(AppHome& home, const fs::path& config_home) : folder_(home.home() / "browser") {
    fs::create_directories(folder_);
    const fs::path script = folder_ / "browser";
    std::ofstream(script) << "#!/usr/bin/python3\n"
                          << "opened = " << nlohmann::json((folder_ / "opened").string()).dump() << "\n"
                          << R"PY(import re, sys, urllib.parse, urllib.request
with open(opened, "a") as out:
    out.write(sys.argv[1] + "\n")
page = open(sys.argv[1].removeprefix("file://"), encoding="utf-8").read()
address = re.search(r'location\.replace\("([^"]*)"\)', page).group(1)
address = re.sub(r"\\u00([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), address)
given = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
query = urllib.parse.urlencode({"token": given["token"][0], "nonce": "nonce-of-the-test-service",
                                "ticket": "ticket-of-the-test-service"})
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
opener.open(given["callback"][0] + "?" + query, timeout=30).read()
)PY";
    fs::permissions(script, fs::perms::owner_all);
    testing::register_default_browser(home, config_home, script);
  }

  std::string opened() const { return testing::read_file(folder_ / "opened"); }

 private:
  fs::path folder_;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  // The next release's package, made once for all cases.
  static void SetUpTestSuite() { release_ = new testing::SignedDesktopPackage(next_program, next_version); }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }

  SelfUpdateTest() : identity_(ca_.issue_server_certificate()) {
    service_.emplace(identity_, testing::LoopbackHttpsOptions{.plain_http = true});
  }

  fs::path root() const { return install_.path(); }
  fs::path running_folder() const { return testing::running_program_folder(app_->pid()); }

  // The feed offers the next version with `package` under `signature`.
  void offer(const fs::path& package, const std::string& signature) {
    service_->set_route(desktop_feed_path, {.status = 200,
                                            .body = testing::desktop_feed(next_version, service_->https_base() + desktop_package_path,
                                                                          fs::file_size(package), signature)});
    service_->set_route(desktop_package_path, {.status = 200, .body_file = package});
  }

  // Starts the program through the install root's stable path, with no Core (the page shows the
  // recovery screen) and the test service as the maker's web service and release service.
  // With `fake_core`, the home's fake Core is the Core of every version the program runs.
  void start(const std::string& service_base, const testing::MinisignTestKey* key = nullptr,
             const QStringList& arguments = {}, bool fake_core = false) {
    const std::uint16_t debugging_port = testing::free_loopback_port();
    page_.emplace(debugging_port);
    testing::use_test_update_service(home_, service_base, service_->https_base(), key ? *key : release_->key(),
                                     ca_.certificate(), debugging_port, fake_core);
    app_.emplace(home_, arguments, RunningApp::StandardError::kept,
                 QString::fromStdString(install_.stable_executable().string()));
    ASSERT_TRUE(app_->running());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
      std::cerr << "--- its diagnostic log\n" << home_.log_text();
      if (page_) std::cerr << "--- the page\n" << page_->text() << "\n";
    }
    if (app_) app_->stop();
    end_programs_of_the_root();
  }

  void open_settings() { ASSERT_TRUE(page_->open_settings(120s)) << "the page did not show the settings: " << page_->text(); }
  void check_now() {
    ASSERT_TRUE(eventually([&] { return page_->click_button("Check for updates now"); }, 30s)) << page_->text();
  }
  // The check found the next version: the notice offers the restart, and it is taken.
  void restart_to_update() {
    ASSERT_TRUE(eventually([&] { return page_->shows("Update ready"); }, 60s)) << page_->text();
    ASSERT_TRUE(eventually([&] { return page_->click_button("Restart to update"); }, 30s)) << page_->text();
  }
  // The processes that run a program of the install root (a copy started by the update's watcher
  // is no child of this test).
  std::vector<pid_t> programs_of_the_root() const {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto folder = testing::running_program_folder(std::stoll(name));
      if (!folder.empty() && folder.parent_path() == fs::canonical(root())) found.push_back(static_cast<pid_t>(std::stoll(name)));
    }
    return found;
  }
  void end_programs_of_the_root() const {
    for (const pid_t pid : programs_of_the_root()) ::kill(pid, SIGTERM);
    if (!eventually([&] { return programs_of_the_root().empty(); }, 15s)) {
      for (const pid_t pid : programs_of_the_root()) ::kill(pid, SIGKILL);
    }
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

  static testing::SignedDesktopPackage* release_;
  testing::DesktopInstallRoot install_{running_program, running_version};
  testing::TestCertificateAuthority ca_;
  testing::ServerIdentity identity_;
  std::optional<testing::LoopbackHttpsServer> service_;
  AppHome home_;
  std::optional<RunningApp> app_;
  std::optional<testing::DesktopPage> page_;
};

testing::SignedDesktopPackage* SelfUpdateTest::release_ = nullptr;

TEST_F(SelfUpdateTest, ChecksInstallsOnApplyAndRestartsIntoTheNewVersion) {
  offer(release_->file(), release_->signature());
  start(service_->https_base());
  ASSERT_EQ(running_folder(), root() / desktop_version_folder(running_version));
  open_settings();
  ASSERT_TRUE(page_->shows(std::string("Version ") + running_version)) << page_->text();
  check_now();
  restart_to_update();

  // The same process runs the new version from the new folder, behind the stable path.
  ASSERT_TRUE(eventually([&] { return running_folder() == root() / desktop_version_folder(next_version); }, 120s))
      << "the program did not start the new version: it runs from " << running_folder();
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(install_.current_target(), desktop_version_folder(next_version));
  EXPECT_TRUE(self_update_event("installed").has_value());
  // The new version writes its own lines to the log, and its page says which version it is.
  EXPECT_TRUE(eventually([&] { return lines_of_version(next_version) > 0; }, 60s));
  open_settings();
  EXPECT_TRUE(eventually([&] { return page_->shows(std::string("Version ") + next_version); }, 30s))
      << page_->text();

  // The previous version is kept whole beside it, and no download is left behind.
  EXPECT_TRUE(fs::is_regular_file(root() / desktop_version_folder(running_version) / desktop_executable_name));
  EXPECT_TRUE(fs::is_regular_file(root() / desktop_version_folder(running_version) / desktop_library_name));
  // Once the new version has confirmed its start, the switch's record is gone too.
  EXPECT_TRUE(eventually([&] {
    return install_.entries() == std::set<std::string>{"current", desktop_version_folder(running_version),
                                                       desktop_version_folder(next_version)};
  }, 30s));
  for (const auto& request : service_->requests()) EXPECT_EQ(request.scheme, "https") << request.target;
}

TEST_F(SelfUpdateTest, ADesktopStartedByAClaimDeepLinkRestartsIntoTheNewVersionWithoutClaimingAgain) {
  const fs::path config_home = home_.home() / ".config";
  fs::create_directories(config_home);
  home_.set_environment("XDG_CONFIG_HOME", config_home.string())
      .set_environment("XDG_CURRENT_DESKTOP", "")
      .set_environment("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "end-to-end-attestation-key");
  const HandOffBrowser browser(home_, config_home);
  // The Core gives no dashboard session, so that the window keeps the program's own page.
  home_.fake().reply(testing::FakeCoreCommand::bootstrap,
                     testing::FakeCoreReply().patch({{"dashboard", {{"sessionUrl", nullptr}}}}));
  const testing::HttpsRoute success{.status = 200,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = R"({"success":true})"};
  service_->set_route(claim_complete_path, success);
  service_->set_route(first_launch_path, success);
  const auto completions = [&] {
    std::size_t count = 0;
    for (const auto& request : service_->requests()) count += request.target.starts_with(claim_complete_path) ? 1 : 0;
    return count;
  };
  // The claim's events written by the given version.
  const auto claims_of = [&](const std::string& version) {
    std::vector<nlohmann::json> found;
    for (const auto& event : home_.events_named("points_install_claim")) {
      if (event.value("appVersion", "") == version) found.push_back(event);
    }
    return found;
  };
  offer(release_->file(), release_->signature());
  start(service_->https_base(), nullptr,
        {QString::fromStdString(std::string("orvel-tavren-desktop://claim?token=") + claim_token)}, true);

  ASSERT_TRUE(eventually([&] { return home_.event("points_install_claim", "completed").has_value(); }, 120s))
      << "browser opened: " << browser.opened();
  ASSERT_EQ(completions(), 1u);
  open_settings();
  check_now();
  restart_to_update();

  ASSERT_TRUE(eventually([&] { return running_folder() == root() / desktop_version_folder(next_version); }, 120s))
      << "the program did not start the new version: it runs from " << running_folder();
  // The new version confirmed its start, its Core came up, and its claim found no token to hand off.
  EXPECT_TRUE(eventually([&] {
    return install_.entries() == std::set<std::string>{"current", desktop_version_folder(running_version),
                                                       desktop_version_folder(next_version)};
  }, 60s));
  ASSERT_TRUE(eventually([&] { return !claims_of(next_version).empty(); }, 120s)) << "the new version ran no claim step";
  const auto claims = claims_of(next_version);
  EXPECT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims.front().value("outcome", ""), "skipped") << claims.front().dump();
  EXPECT_EQ(completions(), 1u) << "the claim was completed again";
  const std::string opened = browser.opened();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << "pages the browser was given:\n" << opened;
  EXPECT_TRUE(app_->running());
}

TEST_F(SelfUpdateTest, ANewVersionThatEndsAtOnceGivesWayToThePreviousOne) {
  // A correctly signed next version whose executable ends as soon as it starts.
  const testing::SignedDesktopPackage broken({"/bin/true", TAVREN_NEXT_DESKTOP_LIBRARY}, next_version);
  offer(broken.file(), broken.signature());
  start(service_->https_base(), &broken.key());
  open_settings();
  check_now();
  restart_to_update();

  // The process runs the new program, which ends; the previous version comes back in its place
  // and reports the failure.
  ASSERT_TRUE(app_->wait_for_exit(120'000)) << "the started process did not end";
  ASSERT_TRUE(eventually([&] { return self_update_event("failed").has_value(); }, 120s)) << "no failure was recorded";
  EXPECT_TRUE(self_update_event("installed").has_value());
  const auto failed = *self_update_event("failed");
  EXPECT_EQ(failed.value("code", ""), "desktop_update_install_failed") << failed.dump();
  EXPECT_EQ(failed.value("detail", ""), "The new version ended before it confirmed its start.") << failed.dump();
  EXPECT_EQ(failed.value("appVersion", ""), running_version) << failed.dump();
  EXPECT_EQ(failed.value("coreVersion", ""), next_version) << failed.dump();

  EXPECT_EQ(install_.current_target(), desktop_version_folder(running_version));
  ASSERT_TRUE(eventually([&] { return programs_of_the_root().size() == 1; }, 60s));
  EXPECT_EQ(testing::running_program_folder(programs_of_the_root().front()), fs::canonical(root()) / desktop_version_folder(running_version));
  // The new folder and the switch's record are gone; the previous version is whole.
  EXPECT_TRUE(eventually([&] {
    return install_.entries() == std::set<std::string>{"current", desktop_version_folder(running_version)};
  }, 30s));
  EXPECT_TRUE(fs::is_regular_file(root() / desktop_version_folder(running_version) / desktop_library_name));
  // The previous version's page answers again on the same debugging port, as a fresh start.
  EXPECT_TRUE(eventually([&] { return page_->open_settings(5s); }, 120s)) << page_->text();
  EXPECT_FALSE(page_->shows("Update ready"));
}

TEST_F(SelfUpdateTest, APackageWithOneChangedByteTakesTheFailureRoadAndNothingIsUnpacked) {
  testing::TempDir changed_folder;
  const fs::path changed = changed_folder.path() / "next.tar.gz";
  fs::copy_file(release_->file(), changed);
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(fs::file_size(changed) / 2));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(fs::file_size(changed) / 2));
    file.put(static_cast<char>(byte ^ 0x01));
  }
  offer(changed, release_->signature());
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
  EXPECT_EQ(running_folder(), root() / desktop_version_folder(running_version));
  EXPECT_EQ(install_.current_target(), desktop_version_folder(running_version));
  EXPECT_EQ(install_.entries(), (std::set<std::string>{"current", desktop_version_folder(running_version)}));
  EXPECT_FALSE(self_update_event("installed").has_value());
  EXPECT_EQ(lines_of_version(next_version), 0u);
  EXPECT_TRUE(eventually([&] { return !page_->shows("Update ready"); }, 30s)) << page_->text();
}

TEST_F(SelfUpdateTest, AFeedOnPlainHttpIsRefusedBeforeAnythingIsAsked) {
  offer(release_->file(), release_->signature());
  start(service_->http_base());
  open_settings();
  check_now();

  ASSERT_TRUE(eventually([&] { return self_update_event("failed").has_value(); }, 60s)) << "the check did not fail";
  const auto failed = *self_update_event("failed");
  EXPECT_EQ(failed.value("code", ""), "desktop_update_check_failed") << failed.dump();
  EXPECT_EQ(failed.value("detail", ""), "The update feed address is not an https address.") << failed.dump();
  EXPECT_TRUE(eventually([&] { return page_->click_button("Check for updates now"); }, 30s)) << "the check did not end";
  // Connections alone prove nothing here: tests beside this one poll loopback ports they were
  // handed, and one of them can be the port this service took. What counts is what was asked.
  for (const auto& request : service_->requests()) {
    EXPECT_NE(request.target.rfind(desktop_feed_path, 0), 0u) << request.scheme << " " << request.target;
    EXPECT_NE(request.target.rfind(desktop_package_path, 0), 0u) << request.scheme << " " << request.target;
  }
  EXPECT_FALSE(page_->shows("Update ready"));
  EXPECT_EQ(running_folder(), root() / desktop_version_folder(running_version));
  EXPECT_EQ(install_.entries(), (std::set<std::string>{"current", desktop_version_folder(running_version)}));
}

}  // namespace
}  // namespace tavren
