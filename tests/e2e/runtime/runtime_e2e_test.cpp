// The real program with the fake Core as its signed bundled Core, under the desktop session: the
// promotion at start, the repair of a managed runtime that broke, a bundled Core whose signature
// does not verify, a bundled Core that fails for good (the recovery screen with the repair's own
// reason), and the program killed at random moments of its promotion and repair.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.h"
#include "support/devtools_client.h"
#include "support/fake_core.h"
#include "support/loopback_http_server.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/promotion.h"
#include "updates/core_update/support.h"
#include "updates/core_update/types.h"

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
constexpr std::string_view app_page_prefix = "tavren://localhost/";
constexpr std::string_view repair_status_line = "ORVEL_TAVREN_DESKTOP_E2E_REPAIR_STATUS=";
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
  std::unique_ptr<RunningApp> start(RunningApp::StandardError standard_error = RunningApp::StandardError::forwarded) {
    return std::make_unique<RunningApp>(home_, QStringList{}, standard_error,
                                        QString::fromStdString(bundle_.executable().string()));
  }
  // Starts with the repair's test-hook lines going to the home's standard-error file.
  std::unique_ptr<RunningApp> start_with_repair_status() {
    home_.set_environment(std::string(repair_status_line.substr(0, repair_status_line.size() - 1)), "");
    return start(RunningApp::StandardError::kept);
  }
  // The values of the repair's test-hook lines, in order.
  std::vector<std::string> repair_status_words() const {
    std::vector<std::string> words;
    std::istringstream in(testing::read_file(home_.stderr_path()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(repair_status_line)) words.push_back(line.substr(repair_status_line.size()));
    }
    return words;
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

TEST_F(SignedBundleTest, AManagedCoreThatBreaksAfterSetupCannotStopTheDaemonSoTheRepairChangesNothing) {
  // The warmup's first bootstrap is slow and then fails; meanwhile the managed copy breaks. The
  // repair stops the daemon through the managed copy it has cached, which no longer runs: the repair
  // ends there, without trying the bundled Core and without touching the managed runtime, and the
  // window shows the recovery screen (the next start promotes the bundled Core again).
  home_.fake().sequence(FakeCoreCommand::bootstrap,
                        {FakeCoreReply::text("{ not json").delay(6s), FakeCoreReply()});
  auto app = start_with_repair_status();
  ASSERT_TRUE(eventually([&] { return !home_.fake().invocations(FakeCoreCommand::bootstrap).empty(); }, 60s))
      << home_.log_text();
  const std::string core = testing::read_file(managed_core());
  const fs::path broken = managed_core().parent_path() / "broken";
  std::ofstream(broken, std::ios::binary) << core.substr(0, 4096);
  fs::permissions(broken, fs::perms::owner_all);
  fs::rename(broken, managed_core());

  ASSERT_TRUE(eventually([&] { return home_.event("startup_repair", "failed").has_value(); }, 240s)) << home_.log_text();
  const auto failed = home_.event("startup_repair", "failed");
  EXPECT_EQ((*failed)["code"], "repair_daemon_stop") << home_.log_text();
  EXPECT_FALSE(home_.event("startup_repair", "succeeded"));
  EXPECT_EQ(testing::read_file(managed_core()), core.substr(0, 4096)) << "the managed runtime is left as it was";
  EXPECT_FALSE(fs::exists(paths().root / "current.before-desktop-repair.json"));
  EXPECT_TRUE(eventually([&] { return home_.event("startup_outcome", "recovery").has_value(); }, 60s))
      << home_.log_text();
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

// A bundled Core that fails for good: the warmup fails, the repair runs the verified bundled Core
// once and fails with its own reason, and the page ends on its recovery screen with that reason's
// sentence. (The page's own outcome code is "repair-failed" for every failed repair; the repair
// event carries the reason.)
struct FailingBundledCore {
  std::string name;
  std::function<void(AppHome&)> arrange;
  std::string warmup_code;  // of the failed "core_warmup" event
  std::string repair_code;  // of the failed "startup_repair" event
  std::string sentence;     // the repair's user sentence, shown on the recovery screen
  std::chrono::seconds limit;
};

std::ostream& operator<<(std::ostream& out, const FailingBundledCore& test) { return out << test.name; }

constexpr const char* bootstrap_failed_sentence =
    "The verified bundled Orvel Tavren Core could not start its local dashboard.";

const FailingBundledCore failing_bundled_cores[] = {
    {"InvalidJson",
     [](AppHome& home) {
       home.fake().reply(FakeCoreCommand::bootstrap, FakeCoreReply::text(R"({"schema": "tavren-desktop-bootstrap.v1", )"));
     },
     "core_invalid_json", "repair_bootstrap_failed", bootstrap_failed_sentence, 200s},
    {"UnsupportedVersion", [](AppHome& home) { home.fake().core_version("2.9.0"); }, "core_unsupported_version",
     "repair_bootstrap_failed", bootstrap_failed_sentence, 200s},
    // The warmup ends the Core at its 75 s deadline and the repair's bootstrap at its own 75 s
    // budget: the recovery comes some 160 s after the start. Its own CTest test
    // (runtime_failing_core_timeout_e2e_test).
    {"CoreNeverAnswers",
     [](AppHome& home) { home.fake().reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(10min)); }, "core_timeout",
     "repair_bootstrap_timeout", "The verified bundled Orvel Tavren Core did not answer before the fast-startup timeout.",
     400s},
};

class FailingBundledCoreTest : public SignedBundleTest, public ::testing::WithParamInterface<FailingBundledCore> {};

TEST_P(FailingBundledCoreTest, TheRepairFailsWithItsOwnReasonAndTheScreenSaysItWithoutACommandName) {
  const FailingBundledCore& test = GetParam();
  const std::uint16_t debugging_port = testing::free_loopback_port();
  ASSERT_NE(debugging_port, 0);
  home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port));
  test.arrange(home_);
  auto app = start_with_repair_status();

  ASSERT_TRUE(eventually([&] { return !home_.events_named("startup_outcome").empty(); }, test.limit))
      << home_.log_text();
  const auto outcome = home_.events_named("startup_outcome").at(0);
  EXPECT_EQ(outcome["outcome"], "recovery");
  EXPECT_EQ(outcome["code"], "repair-failed");
  const auto warmup = home_.event("core_warmup", "failed");
  ASSERT_TRUE(warmup) << home_.log_text();
  EXPECT_EQ((*warmup)["code"], test.warmup_code);
  EXPECT_EQ((*warmup)["runtimeKind"], "managed") << "the warmup ran the promoted copy";
  const auto repair = home_.event("startup_repair", "failed");
  ASSERT_TRUE(repair) << home_.log_text();
  EXPECT_EQ((*repair)["code"], test.repair_code);
  EXPECT_EQ((*repair)["detail"], test.sentence);
#ifdef TAVREN_TEST_HOOKS
  EXPECT_EQ(repair_status_words(), std::vector<std::string>{"started"}) << "the bundled Core was selected, never reported repaired";
#endif
  EXPECT_FALSE(reached_dashboard());

  // The recovery screen shows the repair's sentence and names no command.
  std::optional<nlohmann::json> card;
  ASSERT_TRUE(eventually([&] {
    card = testing::evaluate_in_page(debugging_port, app_page_prefix,
                                     "document.querySelector('.startup-recovery-card')?.innerText ?? null");
    return card && card->is_string();
  }, 30s)) << "the recovery screen does not show";
  EXPECT_NE(card->get<std::string>().find(test.sentence), std::string::npos) << *card;
  const auto page_text = testing::evaluate_in_page(debugging_port, app_page_prefix, "document.body.innerText");
  ASSERT_TRUE(page_text && page_text->is_string());
  EXPECT_EQ(page_text->get<std::string>().find("desktop_"), std::string::npos) << *page_text;

  // The repair put the promoted runtime back as it was: its pointer names the verified copy.
  auto pointer = read_managed_core_pointer(paths().pointer);
  ASSERT_TRUE(pointer && *pointer) << testing::read_file(paths().pointer);
  EXPECT_TRUE(verify_file_digest(managed_core_executable_path(paths(), **pointer), (*pointer)->sha256));
  EXPECT_FALSE(fs::exists(paths().root / repair_backup_file_name)) << "a failed repair moves the pointer back";
}

INSTANTIATE_TEST_SUITE_P(FailingBundledCores, FailingBundledCoreTest, ::testing::ValuesIn(failing_bundled_cores),
                         [](const ::testing::TestParamInfo<FailingBundledCore>& info) { return info.param.name; });

// The program killed (SIGKILL) at random moments of its start: during the promotion (from a
// verified version folder, and from a broken copy with no pointer, so that the copy itself is
// killed) and during a repair (the first bootstrap fails). No kill leaves a pointer that names a
// missing or unverified Core, or loses a state file that was there; the next start reaches the
// dashboard on the verified managed copy.
class KilledProgramTest : public SignedBundleTest {
 protected:
  enum class Moment { promotion, copy, repair };

  // The events of one process of the program.
  std::vector<nlohmann::json> events_of(qint64 pid) const {
    std::vector<nlohmann::json> found;
    for (auto& event : home_.events()) {
      if (event.value("processId", qint64{0}) == pid) found.push_back(std::move(event));
    }
    return found;
  }
  static bool has(const std::vector<nlohmann::json>& events, std::string_view name, std::string_view outcome) {
    return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& event) {
      return event.value("event", "") == name && event.value("outcome", "") == outcome;
    });
  }

  // The next two bootstraps (the warmup's and its retry) answer with a version outside the
  // supported range, which the snapshot does not try again; every later one answers well. The
  // start goes on to the repair, whose bundled bootstrap answers.
  void fail_next_bootstraps() {
    const auto calls = home_.fake().invocations(FakeCoreCommand::bootstrap).size();
    std::vector<FakeCoreReply> replies(calls, FakeCoreReply());
    const auto unsupported = FakeCoreReply().patch({{"coreVersion", "2.9.0"}});
    replies.push_back(unsupported);
    replies.push_back(unsupported);
    replies.push_back(FakeCoreReply());
    home_.fake().sequence(FakeCoreCommand::bootstrap, replies);
  }
  void arrange(Moment moment) {
    home_.fake().reply(FakeCoreCommand::bootstrap, FakeCoreReply());
    if (moment == Moment::copy && fs::exists(managed_core())) {
      fs::resize_file(managed_core(), fs::file_size(managed_core()) / 2);
      fs::remove(paths().pointer);
    }
    if (moment == Moment::repair) fail_next_bootstraps();
  }

  // Whether the process got past the moment (its promotion, or its repair, completed).
  bool got_past(qint64 pid, Moment moment) const {
    const auto events = events_of(pid);
    return moment == Moment::repair ? has(events, "startup_repair", "succeeded")
                                    : has(events, "managed_core_initialize", "completed");
  }

  // How long after its launch a whole start takes to get past the moment.
  std::chrono::milliseconds time_through(Moment moment) {
    arrange(moment);
    const auto started = std::chrono::steady_clock::now();
    auto app = start();
    const qint64 pid = app->pid();
    const bool done = eventually([&] { return got_past(pid, moment); }, 120s);
    EXPECT_TRUE(done) << home_.log_text();
    const auto through = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    app->stop();
    return through;
  }

  // The invariant after a kill: no pointer, or one that names a verified Core; the state files
  // that were there are there and read.
  void expect_usable_runtime(int run, bool had_state, bool had_preferences) {
    if (fs::exists(paths().pointer)) {
      auto pointer = read_managed_core_pointer(paths().pointer);
      ASSERT_TRUE(pointer && *pointer) << "run " << run << ": " << testing::read_file(paths().pointer);
      const auto executable = managed_core_executable_path(paths(), **pointer);
      EXPECT_TRUE(verify_file_digest(executable, (*pointer)->sha256)) << "run " << run << ": " << executable;
    }
    if (had_state) {
      EXPECT_TRUE(read_core_update_state(paths().state).has_value())
          << "run " << run << ": " << testing::read_file(paths().state);
    }
    if (had_preferences) {
      const auto preferences = nlohmann::json::parse(
          testing::read_file(home_.app_data_dir() / "desktop-preferences.json"), nullptr, false);
      EXPECT_TRUE(preferences.is_object()) << "run " << run;
    }
  }
};

TEST_F(KilledProgramTest, TwentyKillsDuringPromotionAndRepairLeaveAUsableRuntime) {
  const Moment moments[] = {Moment::promotion, Moment::copy, Moment::repair};
  std::map<Moment, std::chrono::milliseconds> through;
  for (const Moment moment : moments) through[moment] = time_through(moment);

  std::mt19937 random(15);
  std::map<Moment, int> killed_before_the_end;
  for (int run = 0; run < 20; ++run) {
    const Moment moment = moments[run % 3];
    const bool had_state = fs::exists(paths().state);
    const bool had_preferences = fs::exists(home_.app_data_dir() / "desktop-preferences.json");
    arrange(moment);
    const auto limit = through[moment].count();
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, limit + limit / 5)(random));
    auto app = start();
    const qint64 pid = app->pid();
    std::this_thread::sleep_for(delay);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(app->wait_for_exit(10'000)) << "run " << run;
    if (!got_past(pid, moment)) ++killed_before_the_end[moment];
    expect_usable_runtime(run, had_state, had_preferences);
  }
  for (const Moment moment : moments) {
    EXPECT_GT(killed_before_the_end[moment], 0) << "no kill landed before the end of moment "
                                                 << static_cast<int>(moment);
  }

  // The next start repairs or promotes, and reaches the dashboard on the verified managed copy.
  home_.fake().reply(FakeCoreCommand::bootstrap, FakeCoreReply());
  auto app = start();
  const qint64 pid = app->pid();
  ASSERT_TRUE(eventually([&] { return has(events_of(pid), "dashboard_navigation", "succeeded"); }, 120s))
      << home_.log_text();
  EXPECT_EQ(testing::read_file(managed_core()), testing::read_file(bundle_.core()));
  EXPECT_EQ(read_managed_core_pointer(paths().pointer).value()->version, "3.0.193");
  EXPECT_TRUE(read_core_update_state(paths().state).has_value());
}

}  // namespace
}  // namespace tavren
