// The start-up road with a failing Core, the real program inside a private desktop session: for
// each way the Core can fail, the page ends on its recovery screen (read through the web engine's
// DevTools protocol) and records the outcome once through desktop_record_startup_outcome.
//
// Which reason the page records follows its start-up runner (frontend/src/startup/runner.ts): a
// snapshot without a dashboard session, or a probe that ran out of its budget, leads to the runtime
// repair. Every case here runs the Core given by ORVEL_TAVREN_DESKTOP_CORE, which the repair leaves
// alone by design ("repair_external_override"), so every run ends "repair-failed" with the
// repair's own sentence; the cases differ in what the warmup and the snapshot found and in the
// runtime state the page reports. A bundled Core that fails and is repaired is the subject of
// tests/e2e/runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "support/devtools_client.h"
#include "support/fake_core.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::RunningApp;

constexpr std::string_view app_page_prefix = "tavren://localhost/";

// The recovery screen as the page shows it: its heading and the terms of its diagnostics list,
// or null while another screen shows.
constexpr const char* recovery_screen_expression = R"((() => {
  const card = document.querySelector('.startup-recovery-card');
  if (!card) return null;
  const terms = {};
  for (const row of card.querySelectorAll('.startup-diagnostics > div')) {
    terms[row.querySelector('dt').textContent] = row.querySelector('dd').textContent;
  }
  return {heading: card.querySelector('h1').textContent, terms};
})())";

struct FailingCore {
  std::string name;
  std::function<void(AppHome&)> arrange;
  std::string warmup_code;       // of the failed "core_warmup" event
  std::string snapshot_outcome;  // a "startup_snapshot" event with this outcome and code
  std::string snapshot_code;
  std::string reason;            // the recorded recovery reason
  std::string status;            // the runtime state the page reports
  std::string latest_message;    // a piece of the screen's "Latest message"
  std::chrono::seconds limit;    // for the recovery to be recorded
};

std::ostream& operator<<(std::ostream& out, const FailingCore& test) { return out << test.name; }

const FailingCore failing_cores[] = {
    {"InvalidJson",
     [](AppHome& home) {
       home.fake().reply(FakeCoreCommand::bootstrap,
                         FakeCoreReply::text(R"({"schema": "tavren-desktop-bootstrap.v1", "coreVersion": )"));
     },
     "core_invalid_json", "unavailable", "core_invalid_json", "repair-failed", "runtime_unavailable", "invalid JSON",
     120s},
    {"UnsupportedVersion", [](AppHome& home) { home.fake().core_version("2.9.0"); }, "core_unsupported_version",
     "incompatible", "core_unsupported_version", "repair-failed", "incompatible",
     "Orvel Tavren Core 2.9.0 is outside the supported Desktop range", 120s},
    {"MissingCore",
     [](AppHome& home) { home.set_environment("ORVEL_TAVREN_DESKTOP_CORE", (home.home() / "no-such-core").string()); },
     "core_invalid_executable", "unavailable", "core_invalid_executable", "repair-failed", "runtime_unavailable",
     "Orvel Tavren Core path is not a regular executable file", 120s},
    // A Core that never answers: the warmup ends it at its 75 s deadline, the page's next probe
    // waits for a bootstrap of the snapshot's own (75 s) longer than its 50 s probe budget, and
    // the repair then refuses: the recovery comes about 125 s after the start, its snapshot the
    // last "checking" one. Its own CTest test (startup_recovery_timeout_e2e_test).
    {"CoreNeverAnswers",
     [](AppHome& home) { home.fake().reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(10min)); },
     "core_timeout", "unavailable", "core_timeout", "repair-failed", "checking", "Orvel Tavren is still starting",
     360s},
};

std::string readable(std::string status) {
  for (auto& character : status) {
    if (character == '_') character = ' ';
  }
  return status;
}

// The events that a failing Core leaves: the start-up worker's "core_warmup" report before the
// health observer's "post_start_health", each with only the keys of its own event (the Core's exit
// code, output size and error output are none of them), and no failed snapshot that calls its
// warmup "completed".
void expect_failure_events_well_formed(const AppHome& home) {
  const std::set<std::string> common = {"schema",       "timestamp", "sessionId", "sequence",
                                        "appVersion",   "platform",  "architecture", "processId"};
  const std::set<std::string> warmup_keys = {"event",       "outcome", "code",      "durationMs", "phase",
                                             "runtimeKind", "command", "timeoutMs", "detail"};
  std::optional<int> reported, observed;
  for (const auto& event : home.events()) {
    const std::string name = event.value("event", "");
    std::set<std::string> keys;
    for (const auto& [key, value] : event.items()) {
      if (!common.contains(key)) keys.insert(key);
    }
    if ((name == "core_warmup" || name == "post_start_health") && event.value("outcome", "") != "succeeded") {
      std::set<std::string> allowed = warmup_keys;
      if (!event.contains("runtimeKind")) allowed.erase("runtimeKind");  // no Core was selected
      EXPECT_EQ(keys, allowed) << event.dump();
    }
    if (name == "core_warmup" && event.value("outcome", "") == "failed") reported = event.value("sequence", 0);
    if (name == "post_start_health") observed = event.value("sequence", 0);
    if (name == "startup_snapshot" && event.contains("code")) {
      EXPECT_NE(event.value("runtimeSelection", ""), "shared Core warmup completed in under one second") << event.dump();
      for (const char* key : {"exitCode", "stdoutBytes", "stderrPreview"}) EXPECT_FALSE(event.contains(key)) << key;
    }
  }
  ASSERT_TRUE(reported && observed) << home.log_text();
  EXPECT_LT(*reported, *observed) << "post_start_health came before core_warmup";
}

class StartupRecoveryTest : public ::testing::TestWithParam<FailingCore> {};

TEST_P(StartupRecoveryTest, ThePageEndsOnTheRecoveryScreenAndRecordsItsReasonOnce) {
  const FailingCore& test = GetParam();
  const std::uint16_t debugging_port = testing::free_loopback_port();
  ASSERT_NE(debugging_port, 0);
  AppHome home;
  home.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port));
  test.arrange(home);
  RunningApp app(home);
  ASSERT_TRUE(app.running());

  ASSERT_TRUE(eventually([&] { return !home.events_named("startup_outcome").empty(); }, test.limit))
      << "no start-up outcome was recorded; log: " << home.log_text();

  // The page shows the recovery screen with the reason and the runtime state.
  std::optional<nlohmann::json> screen;
  ASSERT_TRUE(eventually([&] {
    screen = testing::evaluate_in_page(debugging_port, app_page_prefix, recovery_screen_expression);
    return screen && screen->is_object();
  }, 30s)) << "the recovery screen does not show";
  EXPECT_EQ((*screen)["heading"], "Orvel Tavren could not finish starting");
  const auto& terms = (*screen)["terms"];
  EXPECT_EQ(terms.value("Support code", ""), test.reason);
  EXPECT_EQ(terms.value("Status", ""), readable(test.status));
  EXPECT_EQ(terms.value("Version", ""), "Not available");
  EXPECT_NE(terms.value("Latest message", "").find(test.latest_message), std::string::npos) << terms.dump();
  // No screen names a command.
  const auto page_text = testing::evaluate_in_page(debugging_port, app_page_prefix, "document.body.innerText");
  ASSERT_TRUE(page_text && page_text->is_string());
  EXPECT_EQ(page_text->get<std::string>().find("desktop_"), std::string::npos) << *page_text;

  // The window shows the page (not a blank window).
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }, 30s)) << "one visible main window";
  fs::create_directories(TAVREN_E2E_SCREENSHOT_DIR);
  const fs::path screenshot = fs::path(TAVREN_E2E_SCREENSHOT_DIR) / ("recovery-" + test.name + ".png");
  double contrast = 0;
  EXPECT_TRUE(eventually([&] { return (contrast = testing::window_contrast(app.windows().at(0), screenshot)) > 0.02; },
                         30s))
      << "the window stayed blank (" << contrast << "): " << screenshot;

  // The page goes on probing in the background; once it has (a snapshot event after the outcome),
  // the outcome is still recorded exactly once.
  const auto recorded_sequence = [&] { return home.events_named("startup_outcome").at(0).value("sequence", 0); };
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : home.events_named("startup_snapshot")) {
      if (event.value("sequence", 0) > recorded_sequence()) return true;
    }
    return false;
  }, test.limit)) << "the page did not probe again after the recovery";

  const auto outcomes = home.events_named("startup_outcome");
  ASSERT_EQ(outcomes.size(), 1u) << home.log_text();
  const auto& outcome = outcomes[0];
  EXPECT_EQ(outcome["outcome"], "recovery");
  EXPECT_EQ(outcome["code"], test.reason);
  EXPECT_EQ(outcome["phase"], "frontend_startup");
  EXPECT_EQ(outcome["detail"], "terminal runtime state: " + test.status);
  EXPECT_EQ(outcome["remainingBudgetMs"], 0);
  EXPECT_LE(outcome.value("durationMs", std::uint64_t{0}), 120'000u);

  // What the native side found, as the log has it.
  const auto warmup = home.event("core_warmup", "failed");
  ASSERT_TRUE(warmup) << home.log_text();
  EXPECT_EQ((*warmup)["code"], test.warmup_code);
  EXPECT_FALSE(home.event("core_warmup", "succeeded"));
  bool snapshot_found = false;
  for (const auto& event : home.events_named("startup_snapshot")) {
    snapshot_found |= event.value("outcome", "") == test.snapshot_outcome && event.value("code", "") == test.snapshot_code;
  }
  EXPECT_TRUE(snapshot_found) << "no startup_snapshot " << test.snapshot_outcome << "/" << test.snapshot_code;
  EXPECT_FALSE(home.event("dashboard_navigation", "succeeded"));
  const auto repair = home.event("startup_repair", "failed");
  ASSERT_TRUE(repair) << home.log_text();
  EXPECT_EQ((*repair)["code"], "repair_external_override");
  expect_failure_events_well_formed(home);
}

INSTANTIATE_TEST_SUITE_P(FailingCores, StartupRecoveryTest, ::testing::ValuesIn(failing_cores),
                         [](const ::testing::TestParamInfo<FailingCore>& info) { return info.param.name; });

}  // namespace
}  // namespace tavren
