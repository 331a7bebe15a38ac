/*
 * Sends calls by name through the dispatcher and checks which names it knows, how it reads
 * arguments, when it answers and what it answers. The fixture registers the controllers that the
 * commands look up, and a runtime that runs queued work only when a test drains or polls it, so an
 * answer given during the call can be told from one given later. The helper invoke stops right
 * after dispatch, while call also drains the runtime. One test uses the shared runtime instead,
 * and another drives run_blocking without the dispatcher.
 */
#include "commands/ipc_dispatcher.h"

#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "commands/command_runtime.h"
#include "commands/snapshot_cache.h"
#include "commands/unavailable_commands.h"
#include "core/core_live_status.h"
#include "support/fake_application.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/app/shell_fakes.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/status.h"
#include "updates/desktop_update/updater.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnswerLog;
using testing::FakeApplication;
using testing::ManualRuntime;

// The expected name and mode of one command. The list below is kept apart from the modules' own
// declarations, so a renamed command or a changed mode there shows up as a failure here.
struct NamedCommand {
  const char* name;
  CommandMode mode;
};

// The command names are part of the page's interface: every byte counts.
constexpr NamedCommand expected_commands[] = {
    {"desktop_get_snapshot", CommandMode::async},
    {"desktop_navigate_to_dashboard", CommandMode::sync},
    {"desktop_open_dashboard", CommandMode::async},
    {"desktop_repair_core_runtime", CommandMode::async},
    {"desktop_check_core_update", CommandMode::async},
    {"desktop_get_update_session", CommandMode::sync},
    {"desktop_submit_update_proof", CommandMode::sync},
    {"desktop_begin_visible_core_update", CommandMode::sync},
    {"desktop_dismiss_update_session", CommandMode::sync},
    {"desktop_abandon_visible_update", CommandMode::sync},
    {"desktop_get_self_update", CommandMode::sync},
    {"desktop_apply_self_update", CommandMode::sync},
    {"desktop_dismiss_self_update", CommandMode::sync},
    {"desktop_check_self_update", CommandMode::async},
    {"desktop_discover_core_update", CommandMode::async},
    {"desktop_open_release_page", CommandMode::sync},
    {"desktop_open_desktop_release_notes", CommandMode::sync},
    {"desktop_open_core_release_notes", CommandMode::sync},
    {"desktop_open_issue_page", CommandMode::sync},
    {"desktop_get_shell_view", CommandMode::sync},
    {"desktop_set_shell_view", CommandMode::sync},
    {"desktop_record_startup_outcome", CommandMode::sync},
    {"desktop_reveal_diagnostic_log", CommandMode::sync},
    {"desktop_run_diagnostics", CommandMode::async},
    {"desktop_get_settings_overview", CommandMode::async},
    {"desktop_update_preferences", CommandMode::async},
    {"desktop_test_notification", CommandMode::async},
    {"desktop_request_notification_permission", CommandMode::async},
    {"desktop_open_notification_settings", CommandMode::async},
};

// Holds the four keys the preferences reader requires, each of the right type. The argument cases
// below show that leaving one out or changing its type refuses the call, while an additional key
// does not.
json valid_preferences() {
  return {{"launchAtLogin", false}, {"notifications", true}, {"hideOnClose", true}, {"updateChannel", "beta"}};
}

// Arguments with which each command gets past its argument reading.
json valid_arguments(std::string_view name) {
  if (name == "desktop_navigate_to_dashboard") return {{"url", "http://127.0.0.1:1/"}};
  if (name == "desktop_set_shell_view") return {{"view", "settings"}};
  if (name == "desktop_record_startup_outcome") return {{"reason", "timed-out"}, {"elapsedMs", 10}, {"status", "checking"}};
  if (name == "desktop_update_preferences") return {{"preferences", valid_preferences()}};
  // An empty object also suits commands whose arguments are optional, such as
  // desktop_submit_update_proof, which reaches its body without a password.
  return json::object();
}

// True for a command of the list of those this build does not provide yet.
bool is_unavailable(const CommandDefinition& command) {
  for (const auto& unavailable : unavailable_commands()) {
    if (unavailable.name == command.name) return true;
  }
  return false;
}

// The shape depends on the reply kind. A command that replies with a command result resolves with
// ok set to false, while the others reject with the text as a JSON string. In the first form the
// text is pasted in as it is, so it must not contain quotes or backslashes; dump() escapes it in
// the second.
std::string unavailable_answer(const CommandDefinition& command) {
  const auto text = command_unavailable_text(command.name);
  if (command.reply == ReplyKind::command_result) return R"({"ok":false,"message":")" + text + R"("})";
  return json(text).dump();
}

// The controllers held as members are the ones that tests read or change directly: shell, sessions
// and desktop_updates. The application gets the same objects, so a value stored by a test is what
// the commands see. They are declared below the constructor but exist before its body runs.
class IpcDispatcherTest : public testing::ResponderMisuseGuard {
 protected:
  IpcDispatcherTest() {
    app.controllers().manage(std::make_shared<SnapshotCache>());
    app.controllers().manage(std::make_shared<CoreUpdateController>());
    app.controllers().manage(desktop_updates);
    app.controllers().manage(std::make_shared<UpdateCoordinator>());
    app.controllers().manage(sessions);
    // The outside pages open through a recording opener: they answer as a started browser would.
    app.controllers().manage(std::make_shared<NavigationController>(std::make_shared<testing::RecordingOpener>()));
    app.controllers().manage(std::make_shared<CoreStatusReader>());
    app.controllers().manage(shell);
    app.controllers().manage(std::make_shared<CoreWarmup>());
    // The Desktop update check reaches no network here: its updater cannot be built.
    app.controllers().manage(std::make_shared<DesktopUpdaterSource>(DesktopUpdaterSource{
        [](const DesktopUpdaterSettings&) -> std::expected<std::shared_ptr<DesktopUpdater>, std::string> {
          return std::unexpected(std::string("No update feed in this test."));
        }}));
  }

  // Dispatches one call; gives whether it was handled and the answers delivered before it returned.
  std::pair<bool, std::vector<CallAnswer>> invoke(std::string_view name, json args, AnswerLog& log) {
    // The runtime is not drained here, so the answers returned were given during the call itself.
    // The caller keeps the log and can read it again after draining.
    const bool handled = handle_ipc_invoke(name, std::move(args), app, log.responder(), runtime.runtime);
    return {handled, log.answers()};
  }

  // Dispatches one call and runs it to its end; gives the single answer.
  CallAnswer call(std::string_view name, json args) {
    AnswerLog log;
    EXPECT_TRUE(handle_ipc_invoke(name, std::move(args), app, log.responder(), runtime.runtime)) << name;
    // Queued work has to finish before the answers are read, otherwise an async command would seem
    // not to have answered.
    runtime.drain();
    const auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? CallAnswer{} : answers.front();
  }

  FakeApplication app;
  std::shared_ptr<ShellViewController> shell = std::make_shared<ShellViewController>();
  std::shared_ptr<UpdateSessionController> sessions = std::make_shared<UpdateSessionController>();
  std::shared_ptr<DesktopUpdateController> desktop_updates =
      std::make_shared<DesktopUpdateController>(make_default_desktop_update_status("3.0.96"));
  ManualRuntime runtime;
  // No Core to find and no file manager to start: the commands that reach for them fail at once.
  testing::TempDir empty_path;
  // Must stay below empty_path, whose folder it names: members are built in declaration order and
  // destroyed in reverse, so the folder exists for as long as PATH points at it.
  testing::ScopedVariable path{"PATH", empty_path.path().string()};
  testing::ScopedVariable core{"ORVEL_TAVREN_DESKTOP_CORE", nullptr};
};

// The modules declare their own commands; together they are these 29, each once.
TEST_F(IpcDispatcherTest, KnowsTheTwentyNineCommands) {
  const auto commands = ipc_commands();
  ASSERT_EQ(commands.size(), std::size(expected_commands));
  std::set<std::string_view> names;
  // insert() reports false in second when the name was already there, which is how a name declared
  // by two modules is caught.
  for (const auto& command : commands) EXPECT_TRUE(names.insert(command.name).second) << command.name << " twice";
  for (const auto& expected : expected_commands) {
    const auto* command = find_ipc_command(expected.name);
    ASSERT_NE(command, nullptr) << expected.name;
    EXPECT_EQ(command->name, expected.name);
    EXPECT_EQ(command->mode, expected.mode) << expected.name;
    // The found command must lie inside the table returned above. That means lookup and listing
    // share one table, and that a pointer to an entry is not a pointer into a passing copy.
    EXPECT_GE(command, commands.data());
    EXPECT_LT(command, commands.data() + commands.size());
  }
}

// Takes two readings for each command, one before the runtime is drained and one after. A sync
// command must have its single answer in the first, an async command must have none there, and
// both must have exactly one in the second. A sync command that answered again from queued work
// would therefore fail.
TEST_F(IpcDispatcherTest, EveryCommandAnswersExactlyOnceSyncNowAsyncLater) {
  // Held, so that the begin command refuses instead of starting a real update worker.
  ASSERT_TRUE(sessions->try_claim_busy());
  // Their own refusals are these commands' answers here.
  const std::map<std::string_view, std::string> refused_here = {
      {"desktop_submit_update_proof", R"("No Core update is waiting for approval proof.")"},
      {"desktop_begin_visible_core_update", R"("A Core update is already in progress.")"},
      // With no update ready, the install's gate refuses.
      {"desktop_apply_self_update", R"("No Desktop update is ready to install.")"},
  };
  for (const auto& command : ipc_commands()) {
    AnswerLog log;
    const auto [handled, before] = invoke(command.name, valid_arguments(command.name), log);
    ASSERT_TRUE(handled) << command.name;
    if (command.mode == CommandMode::sync) {
      EXPECT_EQ(before.size(), 1u) << command.name << " answered after the dispatcher returned";
    } else {
      EXPECT_TRUE(before.empty()) << command.name << " ran before the dispatcher returned";
    }
    runtime.drain();
    const auto answers = log.answers();
    ASSERT_EQ(answers.size(), 1u) << command.name;
    // The order of the branches matters. A command this build does not provide answers with the
    // unavailable text whatever its arguments, so it is sorted out first. Then come the commands
    // with a known refusal in this set-up, and the rest need only resolve.
    if (is_unavailable(command)) {
      EXPECT_EQ(answers.front(), (CallAnswer{command.reply == ReplyKind::command_result, unavailable_answer(command)}))
          << command.name;
    } else if (const auto refused = refused_here.find(command.name); refused != refused_here.end()) {
      EXPECT_EQ(answers.front(), (CallAnswer{false, refused->second})) << command.name;
    } else {
      // The content is not compared, as it differs from command to command. The JSON is printed
      // because a rejection carries its reason there.
      EXPECT_TRUE(answers.front().resolved) << command.name << ": " << answers.front().json;
    }
  }
}

// Names are compared byte for byte, without trimming or case folding. The list holds near misses:
// a space at either end, a changed capital, a newline, a hyphen, and one letter too many or too
// few.
TEST_F(IpcDispatcherTest, UnknownNamesAreLeftToTheFramework) {
  const char* names[] = {
      "desktop_get_snapshot ", " desktop_get_snapshot", "Desktop_get_snapshot", "desktop_get_Snapshot",
      "desktop_get_snapshoT", "desktop_get_snapshot\n", "desktop_", "", "get_snapshot", "desktop_get_snapshots",
      "desktop-get-snapshot", "desktop_get_snapsho",
  };
  for (const char* name : names) {
    AnswerLog log;
    auto responder = log.responder();
    // std::move only permits the dispatcher to take the responder. For an unknown name it must
    // leave it alone, because the caller still has to answer the call.
    EXPECT_FALSE(handle_ipc_invoke(name, json::object(), app, std::move(responder), runtime.runtime)) << name;
    EXPECT_FALSE(responder.answered()) << name << ": the responder was taken";
    runtime.drain();
    EXPECT_TRUE(log.answers().empty()) << name;
    // Answering through the same responder proves that it was not merely unanswered but is still
    // connected to the log.
    responder.reject("Command " + std::string(name) + " not found");
    EXPECT_EQ(log.answers().size(), 1u);
  }
  // A name with a NUL byte inside is no command either.
  AnswerLog log;
  auto responder = log.responder();
  // The length is given because a string view made from the bare literal would end at the NUL and
  // become the valid name desktop_get_shell_view. Its 22 characters, the NUL and the "x" make 24.
  EXPECT_FALSE(handle_ipc_invoke(std::string_view("desktop_get_shell_view\0x", 24), json::object(), app,
                                 std::move(responder), runtime.runtime));
  responder.reject("not found");
}

// How the arguments of a call are read: each case either reaches the command's body or is
// rejected by the reader with a text that names the key.
TEST_F(IpcDispatcherTest, ArgumentReading) {
  struct Case {
    const char* label;
    const char* command;
    json args;
    const char* rejected_key;  // null when the body runs
  };
  // The reader checks only presence and type, and ranges are left to the command. An elapsedMs of
  // 120001 or the largest 64-bit value therefore reaches the body, while -1, 1.5 and "5" do not.
  // For optional keys null counts as absent, but a required url may not be null. Rows with several
  // bad values name the key that is read first.
  const Case cases[] = {
      {"navigate without url", "desktop_navigate_to_dashboard", json::object(), "url"},
      {"navigate with null url", "desktop_navigate_to_dashboard", {{"url", nullptr}}, "url"},
      {"navigate with number url", "desktop_navigate_to_dashboard", {{"url", 5}}, "url"},
      {"navigate with url", "desktop_navigate_to_dashboard", {{"url", ""}}, nullptr},
      {"navigate with extra keys", "desktop_navigate_to_dashboard", {{"url", "x"}, {"other", 1}, {"view", 2}}, nullptr},
      {"proof without password", "desktop_submit_update_proof", json::object(), nullptr},
      {"proof with null password", "desktop_submit_update_proof", {{"password", nullptr}}, nullptr},
      {"proof with number password", "desktop_submit_update_proof", {{"password", 123}}, "password"},
      {"proof with text password", "desktop_submit_update_proof", {{"password", "p"}, {"totpCode", nullptr}}, nullptr},
      {"proof with array code", "desktop_submit_update_proof", {{"totpCode", json::array()}}, "totpCode"},
      {"proof reads password first", "desktop_submit_update_proof", {{"password", false}, {"totpCode", 1}}, "password"},
      {"open dashboard with null url", "desktop_open_dashboard", {{"url", nullptr}}, nullptr},
      {"open dashboard without url", "desktop_open_dashboard", json::object(), nullptr},
      {"open dashboard with object url", "desktop_open_dashboard", {{"url", json::object()}}, "url"},
      {"set view without view", "desktop_set_shell_view", json::object(), "view"},
      {"set view with number", "desktop_set_shell_view", {{"view", 1}}, "view"},
      {"outcome complete", "desktop_record_startup_outcome",
       {{"reason", "x"}, {"elapsedMs", 120001}, {"status", "y"}}, nullptr},
      {"outcome with zero", "desktop_record_startup_outcome", {{"reason", "x"}, {"elapsedMs", 0}, {"status", "y"}},
       nullptr},
      {"outcome with largest", "desktop_record_startup_outcome",
       {{"reason", "x"}, {"elapsedMs", std::numeric_limits<std::uint64_t>::max()}, {"status", "y"}}, nullptr},
      {"outcome with negative", "desktop_record_startup_outcome",
       {{"reason", "x"}, {"elapsedMs", -1}, {"status", "y"}}, "elapsedMs"},
      {"outcome with fraction", "desktop_record_startup_outcome",
       {{"reason", "x"}, {"elapsedMs", 1.5}, {"status", "y"}}, "elapsedMs"},
      {"outcome with text number", "desktop_record_startup_outcome",
       {{"reason", "x"}, {"elapsedMs", "5"}, {"status", "y"}}, "elapsedMs"},
      {"outcome without status", "desktop_record_startup_outcome", {{"reason", "x"}, {"elapsedMs", 1}}, "status"},
      {"outcome reads reason first", "desktop_record_startup_outcome",
       {{"reason", 1}, {"elapsedMs", -1}, {"status", 2}}, "reason"},
      {"preferences missing", "desktop_update_preferences", json::object(), "preferences"},
      {"preferences not an object", "desktop_update_preferences", {{"preferences", "stable"}}, "preferences"},
      {"preferences lacking a key", "desktop_update_preferences",
       {{"preferences", {{"launchAtLogin", true}, {"notifications", true}, {"hideOnClose", true}}}}, "preferences"},
      {"preferences of a wrong type", "desktop_update_preferences",
       {{"preferences", {{"launchAtLogin", "yes"}, {"notifications", true}, {"hideOnClose", true},
                         {"updateChannel", "stable"}}}},
       "preferences"},
      {"preferences with extra keys", "desktop_update_preferences",
       {{"preferences", [] {
          // Built by a function called on the spot, since the extra key has to be added to a
          // finished object.
          auto value = valid_preferences();
          value["extra"] = 1;
          return value;
        }()}},
       nullptr},
      {"arguments that are no object", "desktop_navigate_to_dashboard", json::array({"url"}), "url"},
      {"no arguments at all", "desktop_get_self_update", nullptr, nullptr},
  };
  for (const auto& test : cases) {
    // The definition is needed further down to tell whether this build provides the command, which
    // changes what counts as having reached the body.
    const auto* command = find_ipc_command(test.command);
    ASSERT_NE(command, nullptr) << test.label;
    const auto answer = call(test.command, test.args);
    if (test.rejected_key == nullptr) {
      // A rejection alone does not show that the reader refused, because a body can reject too. A
      // row therefore passes on the unavailable text, on the proof command's own refusal or, for a
      // command this build provides, on a resolved answer. The outcome row with 120001 passes the
      // third way: the command refuses the values, but as a result with ok set to false.
      const bool reached_body = answer.json.find("is not available in this build yet.") != std::string::npos ||
                                answer.json.find("No Core update is waiting for approval proof.") != std::string::npos ||
                                (!is_unavailable(*command) && answer.resolved);
      EXPECT_TRUE(reached_body) << test.label << ": " << answer.json;
      continue;
    }
    EXPECT_FALSE(answer.resolved) << test.label;
    // A rejection is a JSON string, so it is parsed before the search.
    const auto text = json::parse(answer.json).get<std::string>();
    // The backticks are part of the search, so the key must be quoted as a whole and cannot match
    // by chance inside another word.
    EXPECT_NE(text.find("`" + std::string(test.rejected_key) + "`"), std::string::npos) << test.label << ": " << text;
    EXPECT_NE(text.find(test.command), std::string::npos) << test.label << ": " << text;
  }
}

// The refusal of a bad argument waits for the runtime just as a result would. The page thus gets
// the same timing from an async command whether its arguments are good or not.
TEST_F(IpcDispatcherTest, AnAsyncArgumentErrorArrivesLaterToo) {
  AnswerLog log;
  const auto [handled, before] = invoke("desktop_update_preferences", json::object(), log);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(before.empty());
  runtime.drain();
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_FALSE(log.answers().front().resolved);
  // The key appears twice because the text has two parts, the argument that failed and the reason,
  // and here the missing key is the argument itself.
  EXPECT_EQ(json::parse(log.answers().front().json),
            "Invalid argument `preferences` of command `desktop_update_preferences`: the command is missing the "
            "required key `preferences`.");
}

// The bare application has none of the fixture's controllers. A command that needs one must reject
// with the controller's name instead of failing without an answer.
TEST_F(IpcDispatcherTest, AMissingControllerRejectsTheCall) {
  FakeApplication bare;
  AnswerLog log;
  ASSERT_TRUE(handle_ipc_invoke("desktop_get_shell_view", json::object(), bare, log.responder(), runtime.runtime));
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(),
            (CallAnswer{false, json("The controller `shell` of command `desktop_get_shell_view` is not managed.").dump()}));

  // The same holds for an async command, except that its rejection arrives only once the runtime
  // is drained.
  AnswerLog async_log;
  ASSERT_TRUE(handle_ipc_invoke("desktop_get_snapshot", json::object(), bare, async_log.responder(), runtime.runtime));
  runtime.drain();
  ASSERT_EQ(async_log.answers().size(), 1u);
  EXPECT_NE(async_log.answers().front().json.find("`cache`"), std::string::npos);
}

// Follows one controller through reads, changes and refusals. The view starts as "startup", and
// what the commands set is visible both through a later command and in the controller itself.
TEST_F(IpcDispatcherTest, ShellViewCommands) {
  EXPECT_EQ(call("desktop_get_shell_view", json::object()), (CallAnswer{true, R"("startup")"}));
  EXPECT_EQ(call("desktop_set_shell_view", {{"view", "diagnostics"}}), (CallAnswer{true, "null"}));
  EXPECT_EQ(shell->get(), ShellView::diagnostics);
  EXPECT_EQ(call("desktop_get_shell_view", json::object()), (CallAnswer{true, R"("diagnostics")"}));
  EXPECT_EQ(call("desktop_set_shell_view", {{"view", "diagnostics"}}), (CallAnswer{true, "null"}));

  // Two accepted calls give two events, even though the second set the view that was already
  // shown. An event is therefore not a sign that the view changed.
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u) << "setting the same view again still tells the front end";
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "desktop-shell-view");
    EXPECT_EQ(event.payload, "diagnostics");
  }

  // View names are matched exactly, so a capital or a space is refused in the same way as a name
  // that is no view.
  for (const char* refused : {"Settings", " settings", "settings ", "", "dashboard", "STARTUP"}) {
    EXPECT_EQ(call("desktop_set_shell_view", {{"view", refused}}),
              (CallAnswer{false, R"("That screen is not available.")"}))
        << '"' << refused << '"';
  }
  // Refusals must change neither the stored view nor the number of events, so both are read again
  // after the loop.
  EXPECT_EQ(shell->get(), ShellView::diagnostics);
  EXPECT_EQ(app.events().size(), 2u) << "a refused view tells nobody";
}

// The call leaves out the runtime argument and so uses the shared runtime, whose own threads do
// the work. Nothing is drained here.
TEST_F(IpcDispatcherTest, AsyncCommandsRunOnTheSharedRuntime) {
  std::promise<std::thread::id> answered_on;
  auto answered = answered_on.get_future();
  // The promise carries the id of the answering thread back to the test and is fulfilled at the
  // moment the answer is given.
  Responder responder([&answered_on](CallAnswer) { answered_on.set_value(std::this_thread::get_id()); });
  ASSERT_TRUE(handle_ipc_invoke("desktop_get_settings_overview", json::object(), app, std::move(responder)));
  // The limit turns a lost answer into a failure after ten seconds. A plain get() would wait
  // without end.
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answered.get(), std::this_thread::get_id());
}

// The work and its continuation belong to different queues: the work runs on the blocking side and
// the continuation is then posted to the async side. Polling the two by hand shows each step
// separately.
TEST_F(IpcDispatcherTest, BlockingWorkRunsOnTheBlockingPoolAndReportsTheMissingResult) {
  std::vector<std::string> steps;
  run_blocking(
      runtime.runtime, [&] { steps.push_back("work"); return 7; },
      [&](std::optional<int> result) { steps.push_back("then " + (result ? std::to_string(*result) : "none")); });
  EXPECT_EQ(runtime.async.poll(), 0u) << "the work went to the async side";
  // A context that runs out of work during a poll counts as stopped, and further polls would run
  // nothing until it is restarted. Without this line the later poll of the async side would return
  // 0.
  runtime.async.restart();
  EXPECT_EQ(runtime.blocking.poll(), 1u);
  runtime.blocking.restart();
  // Only the work has run so far. The continuation is waiting on the async side and must not have
  // been called from the blocking one.
  EXPECT_EQ(steps, std::vector<std::string>{"work"});
  EXPECT_EQ(runtime.async.poll(), 1u);
  runtime.async.restart();
  EXPECT_EQ(steps, (std::vector<std::string>{"work", "then 7"}));

  // The outer optional tells whether the continuation ran, the inner one whether it was given a
  // result. With a single optional, a continuation that was never called would look the same as
  // one called without a value.
  std::optional<std::optional<int>> seen;
  run_blocking(
      runtime.runtime, []() -> int { throw std::runtime_error("the Core went away"); },
      [&](std::optional<int> result) { seen = result; });
  // The exception must not leave the runtime. It reaches the continuation as an empty result, and
  // its text is not passed on.
  runtime.drain();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::nullopt);
}

// The getters must give the stored records in their serialized form, so the expected answers come
// from the same serializers that are used elsewhere for those records.
TEST_F(IpcDispatcherTest, UpdateGettersAnswerTheSharedRecords) {
  EXPECT_EQ(call("desktop_get_update_session", json::object()),
            (CallAnswer{true, serialize_update_session(make_default_update_session())}));
  auto session = make_failed_update_session("alpha", ApprovalGateMode::totp, 12, "3.0.1", "3.1.0",
                                            UpdateProduct::cli, "The approval prompt expired.");
  // Stored through the fixture's own pointer, which is the controller the command looks up, so the
  // next call has to show it.
  sessions->store(session);
  const auto answer = call("desktop_get_update_session", json::object());
  EXPECT_EQ(answer, (CallAnswer{true, serialize_update_session(session)}));
  // Checks one field by its literal name and value. The comparison above would not notice a
  // renamed key, because both of its sides come from the same serializer.
  EXPECT_EQ(json::parse(answer.json).at("proofMethod"), "totp");

  auto status = make_default_desktop_update_status("3.0.96");
  status.phase = DesktopUpdatePhase::ready;
  status.latest_version = "3.1.0";
  status.message = "A Desktop update is ready.";
  desktop_updates->store_status(status);
  EXPECT_EQ(call("desktop_get_self_update", json::object()), (CallAnswer{true, serialize_desktop_update_status(status)}));

  // Unlike the shell view command, this one does not reject when its controller is missing. It
  // answers with the default status, made from the version in the application's configuration.
  FakeApplication without_controller;
  AnswerLog log;
  ASSERT_TRUE(handle_ipc_invoke("desktop_get_self_update", json::object(), without_controller, log.responder(),
                                runtime.runtime));
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(),
            (CallAnswer{true, serialize_desktop_update_status(
                                  make_default_desktop_update_status(without_controller.configuration().version))}));
}

}  // namespace
}  // namespace tavren
