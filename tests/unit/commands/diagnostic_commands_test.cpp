/*
 * Runs the startup-outcome and log-reveal commands against a fake application and compares what
 * the page is answered with what lands in the diagnostic log. The startup cases sit on both sides
 * of the accepted limits. The reveal cases first use the built-in reveal with small scripts on a
 * private PATH, then pass in reveal functions of their own to observe the thread, the path and the
 * ways a reveal can fail. The fixture supplies the scripts and the expected event records that the
 * reveal tests share.
 */
#include "commands/diagnostic_commands.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/diagnostics.h"
#include "support/fake_application.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/app/handoff_test_support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::diagnostic_events;
using testing::event_fields;
using testing::FakeApplication;
using testing::ScopedVariable;
using testing::TempDir;

// Parent folders are made first because an output stream creates a file but not its folder. The
// stream is a temporary, so the content is flushed and the file closed by the end of the
// statement, before a script written this way is run.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reason and status must match exactly: a capital, a trailing space, an underscore for the hyphen
// or a trailing newline is enough for a refusal. The elapsed time is accepted from 0 up to and
// including 120000, so 120001 is the first value refused.
TEST(StartupOutcomeCommandTest, RecordsOnlyTheFixedVocabulary) {
  struct Case {
    const char* reason;
    std::uint64_t elapsed_ms;
    const char* status;
    bool accepted;
  };
  const Case cases[] = {
      {"timed-out", 120000, "checking", true},
      {"repair-failed", 0, "runtime_unavailable", true},
      {"invalid-session", 4500, "ready", true},
      {"missing-session", 1, "setup_required", true},
      {"navigation-failed", 99999, "attention_required", true},
      {"timed-out", 7, "incompatible", true},
      {"timed-out", 120001, "checking", false},
      {"timed-out", std::numeric_limits<std::uint64_t>::max(), "checking", false},
      {"Timed-out", 10, "checking", false},
      {"timed-out ", 10, "checking", false},
      {"timed_out", 10, "checking", false},
      {"", 10, "checking", false},
      {"crashed", 10, "checking", false},
      {"timed-out", 10, "failed", false},
      {"timed-out", 10, "Ready", false},
      {"timed-out", 10, "", false},
      {"timed-out", 10, "ready\n", false},
  };
  for (const auto& test : cases) {
    // A fresh application for each row keeps the events of earlier rows out of the count below.
    FakeApplication app;
    const std::string label = std::string(test.reason) + " / " + std::to_string(test.elapsed_ms) + " / " + test.status;
    const auto answer = desktop_record_startup_outcome(app, test.reason, test.elapsed_ms, test.status);
    const auto events = diagnostic_events(app);
    // A refused outcome must leave nothing in the log. The early continue also keeps the code
    // below from calling front() on an empty list.
    if (!test.accepted) {
      EXPECT_EQ(answer, make_failed_command_result("The startup diagnostic outcome was invalid.")) << label;
      EXPECT_TRUE(events.empty()) << label;
      continue;
    }
    EXPECT_EQ(answer, make_command_result(true, "Startup outcome recorded locally.")) << label;
    ASSERT_EQ(events.size(), 1u) << label;
    // The remaining budget is 0 whatever the elapsed time: the row with 7 ms expects durationMs 7
    // and remainingBudgetMs 0, not a difference from the limit.
    EXPECT_EQ(event_fields(events.front()), (json{{"event", "startup_outcome"},
                                                  {"outcome", "recovery"},
                                                  {"code", test.reason},
                                                  {"durationMs", test.elapsed_ms},
                                                  {"phase", "frontend_startup"},
                                                  {"remainingBudgetMs", 0},
                                                  {"detail", std::string("terminal runtime state: ") + test.status}}))
        << label;
    // The support code is read without naming an application, so it is not reset by the fresh one
    // made for each row.
    EXPECT_EQ(last_support_code(), test.reason) << label;
  }
}

// The reveal runs the real platform reveal against stand-ins for dbus-send and xdg-open on a PATH
// of the test's own.
class RevealCommandTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so PATH already names this folder when it is created.
  RevealCommandTest() { fs::create_directories(bin_); }

  void stand_in(const std::string& program, int status) {
    const fs::path script = bin_ / program;
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls_.string() + "'\nexit " +
                           std::to_string(status) + "\n");
    // A newly written file has no execute permission, and without it the script could not be
    // started from PATH.
    fs::permissions(script, fs::perms::owner_all);
  }

  std::vector<json> log_events() const { return diagnostic_events(app_, "diagnostic_log"); }

  // A failed reveal's answer: the failure, then where the log is.
  static std::string with_log_path(const std::string& failure, const FakeApplication& app) {
    // value() throws when there is no log path, so this helper must not be used for an application
    // without its data directory.
    return failure + " The local log's path is " + diagnostic_log_path(app).value().string() + ".";
  }

  // The record written before the reveal is tried, and therefore the first of the two events in
  // both the successful and the failing cases.
  static json requested() {
    return {{"event", "diagnostic_log"},
            {"outcome", "requested"},
            {"phase", "support"},
            {"detail", "The user requested the local privacy-safe startup log."}};
  }
  // The same text is expected in stderrPreview and in detail. The command field carries a
  // placeholder where the path would be: the real path goes into the answer to the page, not into
  // the log.
  static json failed(const std::string& text) {
    return {{"event", "diagnostic_log"},
            {"outcome", "failed"},
            {"code", "diagnostic_reveal_failed"},
            {"phase", "support"},
            {"command", "org.freedesktop.FileManager1.ShowItems(<diagnostic-log>)"},
            {"stderrPreview", text},
            {"detail", text}};
  }

  FakeApplication app_;
  TempDir temp_;
  fs::path bin_ = temp_ / "bin";
  fs::path calls_ = temp_ / "calls.log";
  // Members are built in declaration order and destroyed in reverse, so this must stay below temp_
  // and bin_: its value comes from bin_, and the override ends before the temporary directory
  // goes.
  ScopedVariable path_{"PATH", bin_.string()};
};

// The folder opener is the second choice, tried after dbus-send returns a nonzero status. A
// program that runs and refuses gives a different failure text from having no program to run at
// all.
TEST_F(RevealCommandTest, RevealsTheLogThroughTheFileManager) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, int>> stand_ins;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"file manager shows it", {{"dbus-send", 0}}, std::nullopt},
      {"folder opener after a refusal", {{"dbus-send", 1}, {"xdg-open", 0}}, std::nullopt},
      {"everything refuses", {{"dbus-send", 1}, {"xdg-open", 4}},
       "The operating system rejected the diagnostic log reveal command."},
      // No file manager: the call finds no service and the opener nothing to open with.
      {"no file manager", {{"dbus-send", 1}, {"xdg-open", 3}},
       "The operating system rejected the diagnostic log reveal command."},
      {"nothing to run", {}, "The operating system could not initialize the diagnostic log reveal service."},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    // Emptying the folder removes the scripts of the previous row. Otherwise "nothing to run"
    // would still find the dbus-send and xdg-open left by the row before it.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    for (const auto& [program, status] : test.stand_ins) stand_in(program, status);

    const auto answer = desktop_reveal_diagnostic_log(app);
    const auto events = diagnostic_events(app, "diagnostic_log");
    // Stops the test on a wrong count, because both events are read by index below.
    ASSERT_EQ(events.size(), 2u) << test.label;
    EXPECT_EQ(event_fields(events[0]), requested()) << test.label;
    // The page's answer ends with the log's path, while the logged event holds the bare failure
    // text.
    if (test.failure) {
      EXPECT_EQ(answer, make_failed_command_result(with_log_path(*test.failure, app))) << test.label;
      EXPECT_EQ(event_fields(events[1]), failed(*test.failure)) << test.label;
      EXPECT_EQ(last_support_code(), "diagnostic_reveal_failed") << test.label;
    } else {
      EXPECT_EQ(answer, make_command_result(true, "Revealed the privacy-safe startup log in the file manager."))
          << test.label;
      // The row served by the folder opener expects this same record, with the ShowItems command
      // and exit code 0, although dbus-send returned 1 there.
      EXPECT_EQ(event_fields(events[1]), (json{{"event", "diagnostic_log"},
                                               {"outcome", "revealed"},
                                               {"phase", "support"},
                                               {"command", "org.freedesktop.FileManager1.ShowItems(<diagnostic-log>)"},
                                               {"exitCode", 0},
                                               {"detail", "The operating system confirmed the diagnostic log reveal command."}}))
          << test.label;
    }
  }
}

// The reveal function writes to local variables that are read straight after the command returns.
// This works only because the command waits for its reveal thread to finish before it answers.
TEST_F(RevealCommandTest, RunsTheRevealOnItsOwnNamedThreadWithTheLogPath) {
  std::optional<fs::path> revealed_path;
  std::string thread_name;
  std::thread::id reveal_thread;
  const auto answer = desktop_reveal_diagnostic_log(app_, [&](const fs::path& path) -> std::expected<void, std::string> {
    revealed_path = path;
    reveal_thread = std::this_thread::get_id();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    return {};
  });
  EXPECT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(revealed_path, diagnostic_log_path(app_).value());
  EXPECT_NE(reveal_thread, std::this_thread::get_id());
  // Linux keeps at most 15 characters of a thread name plus the terminator, so the expected name
  // is "orvel-tavren-di".
  EXPECT_EQ(thread_name, std::string("orvel-tavren-diagnostic-reveal").substr(0, 15));
}

TEST_F(RevealCommandTest, FailuresAroundTheReveal) {
  struct Case {
    const char* label;
    std::function<void(FakeApplication&)> arrange;
    DiagnosticLogReveal reveal;
    std::string answer;
    std::vector<json> events;
    bool reveal_runs;
    bool names_the_log = true;  // the answer ends with the log's path
  };
  const std::string ended = "The operating system could not complete the diagnostic log reveal service.";
  const std::string refused = "The operating system rejected the diagnostic log reveal command.";
  const std::string not_created = "The local diagnostic log has not been created yet.";
  int reveals = 0;
  // Wraps a reveal so that its runs are counted. The count goes up before the inner function is
  // called, so a reveal that throws is counted too. The inner function is captured by copy because
  // the wrapper outlives this call.
  auto counting = [&reveals](DiagnosticLogReveal inner) {
    return DiagnosticLogReveal([&reveals, inner](const fs::path& path) {
      ++reveals;
      return inner(path);
    });
  };
  // The first row throws inside the reveal. An exception leaving a thread's function would end the
  // process, so the command has to turn it into an ordinary failed answer.
  const Case cases[] = {
      {"the reveal ends abnormally", nullptr,
       counting([](const fs::path&) -> std::expected<void, std::string> { throw std::runtime_error("crashed"); }), ended,
       {requested(), failed(ended)}, true},
      {"the reveal gives its failure text", nullptr,
       counting([&](const fs::path&) -> std::expected<void, std::string> { return std::unexpected(refused); }), refused,
       {requested(), failed(refused)}, true},
      // The log folder cannot be made (a file stands in its place): the request is not written, so
      // there is no log to show, and the failure cannot be written either.
      {"no log file", [](FakeApplication& app) { write_file(app.app_data_dir() / "logs", "not a folder"); },
       counting([](const fs::path&) -> std::expected<void, std::string> { return {}; }), not_created, {}, false},
      {"no application data directory", [](FakeApplication& app) { app.remove_roaming_folder(); },
       counting([](const fs::path&) -> std::expected<void, std::string> { return {}; }),
       "The Desktop application data directory is unavailable.", {}, false, false},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    reveals = 0;
    // Must run before the expected answer is built and the command is called, since both depend on
    // the state of the application's folders. A null arrange leaves the application as created.
    if (test.arrange) test.arrange(app);
    const std::string answer = test.names_the_log ? with_log_path(test.answer, app) : test.answer;
    EXPECT_EQ(desktop_reveal_diagnostic_log(app, test.reveal), make_failed_command_result(answer)) << test.label;
    EXPECT_EQ(reveals, test.reveal_runs ? 1 : 0) << test.label;
    // Comparing the whole list checks number and order together, and lets the rows without a log
    // expect an empty list.
    std::vector<json> fields;
    for (const auto& event : diagnostic_events(app, "diagnostic_log")) fields.push_back(event_fields(event));
    EXPECT_EQ(fields, test.events) << test.label;
  }
}

}  // namespace
}  // namespace tavren
