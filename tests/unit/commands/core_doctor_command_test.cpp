// desktop_run_diagnostics: the verdict on each kind of Core run, the one "core_doctor" event, and
// that nothing of the Core's report reaches the reply or the log.
#include "commands/core_doctor_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "commands/ipc_dispatcher.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/commands/command_test_support.h"

namespace tavren {
namespace {

using testing::AnswerLog;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;

// A report with a marker that must never leave the command.
constexpr std::string_view secret_marker = "doctor-report-marker-7f3a";

// Collects the matching events in the order they were logged. If the log does not exist yet, the
// stream yields no lines and the list is empty, which is the state before a first run. A line that
// is not JSON throws and so fails the test.
std::vector<nlohmann::json> doctor_events(const testing::FakeApplication& app) {
  std::vector<nlohmann::json> events;
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::json::parse(line);
    if (event["event"] == "core_doctor") events.push_back(std::move(event));
  }
  return events;
}

// Returns the raw text, so a search also covers events of other kinds and fields that no
// expectation names.
std::string whole_log(const testing::FakeApplication& app) {
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CoreDoctorTest : public testing::ResponderMisuseGuard {
 protected:
  // Runs one diagnostics command to its end on the test's own thread. The task only queues work;
  // drain() runs both executors until neither has anything left, so the answer must be there
  // afterwards. The call has to resolve even when the diagnostics fail, because the verdict
  // travels in the ok member.
  nlohmann::json run(CoreDoctorRun work) {
    AnswerLog log;
    desktop_run_diagnostics_task(app_, log.responder(), runtime_.runtime, std::move(work));
    runtime_.drain();
    const auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers.at(0).resolved);
    return nlohmann::json::parse(answers.at(0).json);
  }

  // Members are destroyed in reverse order, so the runtime and whatever is still queued in it go
  // before the application that was handed to the tasks.
  testing::FakeApplication app_;
  testing::ManualRuntime runtime_;
};

// Builds work that reports a finished Core run with the given output and exit code. The marker is
// put in the second output field every time, so each of these cases would show a leak from there,
// even when the printed report has no marker. The closure holds copies, as it runs after this
// function has returned.
CoreDoctorRun printing(std::string standard_output, int exit_code = 0) {
  return [standard_output, exit_code](const std::vector<std::string>& arguments) -> CoreResult<CoreCommandOutput> {
    EXPECT_EQ(arguments, (std::vector<std::string>{"doctor", "--json"}));
    return CoreCommandOutput{standard_output, std::string(secret_marker), exit_code};
  };
}

TEST_F(CoreDoctorTest, EachRunGetsItsVerdictAndOneEventWithoutAnyOfTheReport) {
  const std::string marker(secret_marker);
  const std::string invalid(doctor_invalid_report_text);
  // The smallest accepted report: tables and adapters are arrays and package_shims is an object.
  // Empty ones are enough, and unknown members such as extra are ignored.
  const std::string good = R"({"tables":[],"adapters":[],"package_shims":{},"extra":")" + marker + R"("})";
  // Each bad row breaks one condition: a member missing or of the wrong type, an exit code other
  // than 0, or output that is not exactly one JSON object. In the trailing-text row the report
  // itself is good, yet the extra word after it spoils the whole output. The last two rows end
  // without any output, once through an error value and once through an exception, and each has
  // its own message.
  const struct {
    std::string name;
    CoreDoctorRun work;
    bool ok;
    std::string message;
  } cases[] = {
      {"empty members and extras", printing(good), true, std::string(doctor_succeeded_text)},
      {"package_shims is an array",
       printing(R"({"tables":[],"adapters":[],"package_shims":[],"x":")" + marker + R"("})"), false, invalid},
      {"good report, exit 1", printing(good, 1), false, invalid},
      {"tables missing", printing(R"({"adapters":[],"package_shims":{}})"), false, invalid},
      {"adapters an object", printing(R"({"tables":[],"adapters":{},"package_shims":{}})"), false, invalid},
      {"not JSON", printing(marker), false, invalid},
      {"a list", printing(R"([{"tables":[]}])"), false, invalid},
      {"trailing text", printing(good + " " + marker), false, invalid},
      {"Core timed out",
       [](const std::vector<std::string>&) -> CoreResult<CoreCommandOutput> {
         return std::unexpected(CoreError::timeout());
       },
       false, core_error_message(CoreError::timeout())},
      {"task threw",
       [](const std::vector<std::string>&) -> CoreResult<CoreCommandOutput> { throw std::runtime_error("gone"); },
       false, std::string(doctor_task_failed_text)},
  };
  for (const auto& item : cases) {
    // All cases write to the log of one application, so the events add up. Counting before and
    // after shows that each run adds exactly one.
    const auto before = doctor_events(app_).size();
    const auto reply = run(item.work);
    // The reply is compared below as a whole object, so an additional member carrying part of the
    // report would fail too.
    EXPECT_EQ(reply, (nlohmann::json{{"ok", item.ok}, {"message", item.message}})) << item.name;
    const auto events = doctor_events(app_);
    ASSERT_EQ(events.size(), before + 1) << item.name;
    const auto& event = events.back();
    EXPECT_EQ(event["outcome"], item.ok ? "succeeded" : "failed") << item.name;
    EXPECT_EQ(event.contains("code"), !item.ok) << item.name;
    if (!item.ok) {
      EXPECT_EQ(event["code"], "core_doctor_failed") << item.name;
    }
    EXPECT_EQ(event["detail"], item.ok ? "Orvel Tavren Core completed the local action." : item.message)
        << item.name;
    // The JSON parser stores only whole numbers from zero up as unsigned, so a negative or
    // fractional duration would fail here.
    EXPECT_TRUE(event["durationMs"].is_number_unsigned()) << item.name;
  }
  // Checked once after the loop, when the log holds the events of all the cases.
  EXPECT_EQ(whole_log(app_).find(marker), std::string::npos) << "the report was logged";
}

// The real road: the fake Core's doctor through the dispatcher, and a missing Core.
TEST_F(CoreDoctorTest, TheFakeCoresDoctorPassesAndAMissingCoreFailsWithTheDoctorCode) {
  testing::TempDir core_dir;
  FakeCore fake(core_dir.path());
  {
    // Lives only inside this block, so the fake Core's environment is gone before the variable
    // further down names a path that does not exist.
    testing::ScopedFakeCoreEnvironment environment(fake);
    AnswerLog log;
    // The return value says only that the dispatcher took the command. The answer arrives during
    // drain().
    ASSERT_TRUE(handle_ipc_invoke("desktop_run_diagnostics", nlohmann::json::object(), app_, log.responder(),
                                  runtime_.runtime));
    runtime_.drain();
    EXPECT_EQ(nlohmann::json::parse(log.answers().at(0).json),
              (nlohmann::json{{"ok", true}, {"message", std::string(doctor_succeeded_text)}}));
    EXPECT_EQ(fake.invocations(FakeCoreCommand::doctor).size(), 1u);
    EXPECT_EQ(fake.invocations(FakeCoreCommand::doctor).at(0).argv, (std::vector<std::string>{"doctor", "--json"}));
  }
  testing::ScopedVariable no_core("ORVEL_TAVREN_DESKTOP_CORE", (core_dir.path() / "missing").string());
  // No work is passed in, so the command has to look for the Core itself and meets the missing
  // path.
  const auto reply = run({});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(doctor_events(app_).back()["code"], "core_doctor_failed");
  // A Core that can't be started must not be reported as one that gave a bad report, although both
  // share the same event code.
  EXPECT_NE(reply["message"], std::string(doctor_invalid_report_text));
}

}  // namespace
}  // namespace tavren
