/*
 * Exercises the desktop commands that submit a proof for, begin, dismiss and abandon a Core
 * update, all acting on one UpdateSessionController. That controller is the shared state: it holds
 * the stored session, a busy claim, an abandoned mark and the proof channel that carries a
 * submitted password or code to a waiting receiver. The submit tests open the channel by hand. The
 * fixture tests register fakes with a FakeApplication and keep the worker body instead of running
 * it, except where a test runs it on a second thread or inline. Refusals are compared by their
 * exact text.
 */
#include "commands/update_session_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/dashboard_handoff.h"
#include "app/navigation.h"
#include "app/shell_view.h"
#include "commands/ipc_dispatcher.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/temp_dir.h"
#include "unit/app/handoff_test_support.h"
#include "unit/app/shell_fakes.h"
#include "unit/commands/command_test_support.h"
#include "updates/approval_gate.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AnswerLog;
using testing::diagnostic_events;
using testing::FakeApplication;
using testing::FakeShellWindow;

// Takes the proof by value so that a test can pass literals. The command empties the optional it
// is given, so it needs variables of its own to work on.
std::expected<void, std::string_view> submit(UpdateSessionController& sessions, std::optional<std::string> password,
                                             std::optional<std::string> code) {
  return desktop_submit_update_proof(sessions, password, code);
}

// The channel, percent and version differ from a fresh session on purpose: the abandon test looks
// for "alpha", 12 and "3.2.0" again to prove they were carried over.
UpdateSessionState session_in(UpdateSessionPhase phase, ApprovalGateMode method = ApprovalGateMode::none) {
  UpdateSessionState state = make_default_update_session();
  state.phase = phase;
  state.proof_method = method;
  state.channel = "alpha";
  state.percent = 12;
  state.title = "Tavren CLI needs your OK to update";
  state.current_version = "3.2.0";
  return state;
}

// Folds both outcomes into one string, so a single comparison covers success and refusal, and a
// failing test prints the actual reason.
std::string refusal(const std::expected<void, std::string_view>& outcome) {
  return outcome ? std::string("accepted") : std::string(outcome.error());
}

TEST(SubmitUpdateProof, RefusesWhatTheWaitingSessionCannotTake) {
  UpdateSessionController sessions;
  EXPECT_EQ(refusal(submit(sessions, "pw", std::nullopt)), "No Core update is waiting for approval proof.")
      << "idle, empty slot: no method, the proof passes validation";
  // The session is still idle here, yet the answer is about the input: giving both proofs is
  // refused before the command looks for a waiting prompt.
  EXPECT_EQ(refusal(submit(sessions, "pw", "123456")),
            "Enter the approval password or the authenticator code, never both.");

  // No channel is open for these two cases, so the refusals also show that the proof is checked
  // against the session's method first. Three spaces count as no password at all.
  sessions.store(session_in(UpdateSessionPhase::awaiting_proof, ApprovalGateMode::password));
  EXPECT_EQ(refusal(submit(sessions, "   ", std::nullopt)),
            "Enter your local approval password to continue this update.");
  sessions.store(session_in(UpdateSessionPhase::awaiting_proof, ApprovalGateMode::totp));
  EXPECT_EQ(refusal(submit(sessions, "pw", std::nullopt)),
            "Enter the authenticator code. Tavren does not ask for the password when MFA is on.");

  // One prompt takes one proof.
  auto receiver = sessions.open_proof_channel();
  // The session still asks for a code. A blank password counts as absent, so this does not fall
  // under the rule against giving both.
  EXPECT_EQ(refusal(submit(sessions, " ", "123456")), "accepted") << "a blank password beside the code";
  // The accepted submit took the sender out of its slot, so the same code sent again finds nobody
  // waiting.
  EXPECT_EQ(refusal(submit(sessions, std::nullopt, "123456")), "No Core update is waiting for approval proof.");
  // The proof is already in the channel, so this returns at once; the ten seconds only bound a
  // failing run.
  const auto received = receiver.wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->totp_code->view(), "123456");

  // A prompt that ended without a proof leaves its sender behind for one refusal.
  auto expired = sessions.open_proof_channel();
  // A deadline of now makes the wait give up immediately, which stands for a prompt that timed
  // out.
  EXPECT_FALSE(expired.wait_until(std::chrono::steady_clock::now()));
  EXPECT_EQ(refusal(submit(sessions, std::nullopt, "123456")), "The update is no longer waiting for approval proof.");
  EXPECT_EQ(refusal(submit(sessions, std::nullopt, "123456")), "No Core update is waiting for approval proof.");
}

TEST(SubmitUpdateProof, TheCallsOwnCopiesOfTheProofAreOverwritten) {
  FakeApplication app;
  auto sessions = std::make_shared<UpdateSessionController>(
      session_in(UpdateSessionPhase::awaiting_proof, ApprovalGateMode::password));
  app.controllers().manage(sessions);
  auto receiver = sessions->open_proof_channel();

  std::optional<std::string> password = "Very-Distinct-Approval-Secret";
  std::optional<std::string> code;
  EXPECT_TRUE(desktop_submit_update_proof(*sessions, password, code));
  EXPECT_FALSE(password) << "the given text is taken, not copied";

  // Through the dispatcher: the arguments the call holds are overwritten as well.
  auto second = sessions->open_proof_channel();
  // The unused proof arrives as an explicit null, which must read as no code rather than as a
  // second proof.
  nlohmann::json args = {{"password", "Another-Distinct-Secret"}, {"totpCode", nullptr}};
  AnswerLog log;
  testing::ManualRuntime runtime;
  CommandCall call{"desktop_submit_update_proof", args, app, log.responder(), runtime.runtime};
  find_ipc_command("desktop_submit_update_proof")->body(call);
  EXPECT_EQ(log.answers(), (std::vector<CallAnswer>{{true, "null"}}));
  // Only the call's own arguments lose the secret. The receiver must still get it whole, as
  // checked below, so the overwrite may not touch the delivered copy.
  EXPECT_EQ(call.args.dump().find("Another-Distinct-Secret"), std::string::npos) << call.args.dump();
  const auto received = second.wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->password->view(), "Another-Distinct-Secret");
  EXPECT_TRUE(app.events().empty()) << "a submit publishes nothing";
  // Both secrets contain "Distinct", so one search of the log covers the direct submit and the
  // dispatched one.
  EXPECT_EQ(testing::diagnostic_log_text(app).find("Distinct"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

class UpdateSessionCommands : public testing::ResponderMisuseGuard {
 public:
  UpdateSessionCommands() {
    app.controllers().manage(sessions);
    app.controllers().manage(navigation);
    app.controllers().manage(native);
    // Registered under the interface type, because the pointer's own type is the fake's.
    app.controllers().manage<ShellWindow>(window);
    // This captured address is where a begin must bring the window back to. The window itself
    // starts on a different page, so the restore shows up as a navigate operation.
    native->capture(*parse_url("tavren://localhost/"));
    window->url = "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.a.b";
  }

  // Runs the command with a thread starter that only stores the body. Unless a test calls
  // worker_body itself, nothing gives the busy claim back, so it stays held after an accepted
  // begin.
  std::expected<void, std::string_view> begin() {
    return desktop_begin_visible_core_update(app, [this](std::function<void()> body) {
      ++workers_started;
      worker_body = std::move(body);
      return thread_starts;
    });
  }
  std::size_t restore_events() const { return diagnostic_events(app, "native_frontend_restore").size(); }

  FakeApplication app;
  std::shared_ptr<UpdateSessionController> sessions = std::make_shared<UpdateSessionController>();
  std::shared_ptr<NavigationController> navigation =
      std::make_shared<NavigationController>(std::make_shared<testing::RecordingOpener>());
  std::shared_ptr<NativeFrontendUrl> native = std::make_shared<NativeFrontendUrl>();
  std::shared_ptr<FakeShellWindow> window = std::make_shared<FakeShellWindow>();
  int workers_started = 0;
  // Set to false to make the starter report that no thread could be started.
  bool thread_starts = true;
  std::function<void()> worker_body;
};

TEST_F(UpdateSessionCommands, ARefusedBeginLeavesTheWindowWhereItWas) {
  struct Case {
    const char* name;
    std::function<void(UpdateSessionCommands&)> arrange;
  };
  // Either sign of a running update is enough to refuse: the first case has a busy phase without a
  // claim, the second a claim with an idle session.
  const Case cases[] = {
      {"a session shows a busy phase",
       [](UpdateSessionCommands& t) { t.sessions->store(session_in(UpdateSessionPhase::updating)); }},
      {"a worker holds busy", [](UpdateSessionCommands& t) { ASSERT_TRUE(t.sessions->try_claim_busy()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the phase and the claim left by the previous case must be
    // cleared first.
    sessions->store(make_default_update_session());
    sessions->release_busy();
    c.arrange(*this);
    EXPECT_EQ(refusal(begin()), "A Core update is already in progress.");
    EXPECT_TRUE(window->operations.empty());
    EXPECT_EQ(restore_events(), 0u);
    EXPECT_EQ(workers_started, 0);
  }
}

TEST_F(UpdateSessionCommands, BeginClaimsBusyThenRestoresTheWindowAndStartsOneWorker) {
  sessions->store(session_in(UpdateSessionPhase::failed));  // a finished session still shown
  // A mark left over from an earlier update must not carry into the new one; begin has to clear
  // it.
  sessions->mark_abandoned();
  EXPECT_EQ(refusal(begin()), "accepted");
  EXPECT_EQ(workers_started, 1);
  EXPECT_TRUE(sessions->is_busy());
  EXPECT_FALSE(sessions->is_abandoned());
  EXPECT_EQ(restore_events(), 1u);
  EXPECT_NE(std::find(window->operations.begin(), window->operations.end(), "navigate:tavren://localhost/"),
            window->operations.end());
  EXPECT_EQ(refusal(begin()), "A Core update is already in progress.") << "one worker at a time";

  // The stored body never ran, so the claim is released by hand before the next attempt.
  sessions->release_busy();
  thread_starts = false;
  EXPECT_EQ(refusal(begin()), "Desktop could not start a Core update.");
  EXPECT_FALSE(sessions->is_busy()) << "a worker that never started gives busy back";

  // None of the fixture's controllers are registered here, so begin is refused although the
  // starter would report success.
  FakeApplication bare;
  EXPECT_EQ(refusal(desktop_begin_visible_core_update(bare, [](std::function<void()>) { return true; })),
            "Desktop could not start a Core update.");
}

TEST_F(UpdateSessionCommands, DismissResetsOnlyASessionThatIsNotRunning) {
  for (const auto phase : {UpdateSessionPhase::preparing, UpdateSessionPhase::awaiting_proof,
                           UpdateSessionPhase::updating}) {
    sessions->store(session_in(phase));
    const auto outcome = desktop_dismiss_update_session(app, *sessions);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "A Core update is still in progress.");
  }
  // Refused dismissals publish nothing, so the single event counted below belongs to the accepted
  // one.
  EXPECT_TRUE(app.events().empty());
  sessions->store(session_in(UpdateSessionPhase::succeeded));
  const auto outcome = desktop_dismiss_update_session(app, *sessions);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, make_default_update_session());
  EXPECT_EQ(read_update_session(*sessions), make_default_update_session());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload["phase"], "idle");
}

TEST_F(UpdateSessionCommands, AbandonAnswersByPhaseAndAlwaysMarksTheSession) {
  struct Case {
    UpdateSessionPhase phase;
    const char* answer_phase;
    bool emits;
  };
  // Abandoning in a running phase changes the session and publishes it: updating goes to idle, the
  // two earlier phases to failed. Idle and succeeded come back unchanged and without an event.
  const Case cases[] = {
      {UpdateSessionPhase::updating, "idle", true},       {UpdateSessionPhase::preparing, "failed", true},
      {UpdateSessionPhase::awaiting_proof, "failed", true}, {UpdateSessionPhase::idle, "idle", false},
      {UpdateSessionPhase::succeeded, "succeeded", false},
  };
  for (const auto& c : cases) {
    const std::string name(wire_value(c.phase));
    SCOPED_TRACE(name);
    // Events pile up over the cases, so each case counts the difference. Before the idle case
    // there are already 3, and there must still be 3 after it.
    const auto before = app.events().size();
    sessions->try_claim_busy();  // clears the mark
    sessions->release_busy();
    sessions->store(session_in(c.phase, ApprovalGateMode::password));
    const UpdateSessionState answered = desktop_abandon_visible_update(app, *sessions);
    EXPECT_TRUE(sessions->is_abandoned());
    EXPECT_EQ(wire_value(answered.phase), c.answer_phase);
    EXPECT_EQ(read_update_session(*sessions), answered);
    EXPECT_EQ(app.events().size() - before, c.emits ? 1u : 0u);
    if (answered.phase == UpdateSessionPhase::failed) {
      EXPECT_EQ(answered.error, "You chose to keep using the current version. Try the update again when you want it.");
      EXPECT_EQ(answered.channel, "alpha");
      EXPECT_EQ(answered.percent, 12);
      EXPECT_EQ(answered.proof_method, ApprovalGateMode::password);
      EXPECT_EQ(answered.current_version, "3.2.0");
    }
  }
}

// The whole road with the real worker: a password prompt, then "keep the current version".
TEST_F(UpdateSessionCommands, AbandonDuringThePromptEndsTheWorkerAndALaterProofStartsNothing) {
  testing::TempDir directory;
  testing::FakeCore fake(directory.path());
  testing::ScopedFakeCoreEnvironment environment(fake);
  // The password gate has to be in the fake's home before the worker starts, or the run would not
  // stop at a password prompt.
  fake.write_home_file(approval_gate_file_name, testing::core_reply_text("approval-gate-password.json"));
  auto updates = std::make_shared<CoreUpdateController>();
  app.controllers().manage(updates);

  // Declared after the fake Core and its directory on purpose to note: a future from std::async
  // blocks in its destructor, so if an assertion leaves the test early, the worker is waited for
  // while those still exist.
  std::future<void> worker;
  const auto start_on_thread = [&](std::function<void()> body) {
    worker = std::async(std::launch::async, std::move(body));
    return true;
  };
  ASSERT_TRUE(desktop_begin_visible_core_update(app, start_on_thread));
  // The worker changes the phase on its own thread, so the test polls, with a limit that turns a
  // missing prompt into a failure instead of a hang.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (read_update_session(*sessions).phase != UpdateSessionPhase::awaiting_proof) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the prompt never came";
    std::this_thread::sleep_for(5ms);
  }
  const UpdateSessionState abandoned = desktop_abandon_visible_update(app, *sessions);
  EXPECT_EQ(abandoned.phase, UpdateSessionPhase::failed);
  // This is the answer for an empty slot. A sender left behind by the abandoned prompt would give
  // "The update is no longer waiting for approval proof." instead.
  EXPECT_EQ(refusal(submit(*sessions, "late password", std::nullopt)),
            "No Core update is waiting for approval proof.");
  ASSERT_EQ(worker.wait_for(30s), std::future_status::ready) << "the worker still waits for a proof";
  EXPECT_FALSE(sessions->is_busy());
  EXPECT_EQ(read_update_session(*sessions), abandoned) << "the worker's own end was dropped";
  EXPECT_EQ(refusal(desktop_begin_visible_core_update(app, [](std::function<void()>) { return true; })), "accepted")
      << "a new update can start at once";
  // The starter above reported a thread but dropped the body, so no worker will release this
  // claim.
  sessions->release_busy();
}

TEST_F(UpdateSessionCommands, TryingAFailedDesktopSessionAgainRunsTheDesktopRoadNotACoreUpdate) {
  // No Desktop updates here (no coordinator): the Desktop road cannot check, and says so.
  sessions->store(make_failed_update_session("stable", ApprovalGateMode::none, 12, "3.0.96", "3.0.97",
                                             UpdateProduct::desktop, "The update could not be installed."));
  ASSERT_TRUE(begin());
  ASSERT_TRUE(worker_body);
  // Runs on the test's own thread, so the session is final when the call returns and no polling is
  // needed.
  worker_body();
  const UpdateSessionState after = read_update_session(*sessions);
  EXPECT_EQ(after.phase, UpdateSessionPhase::failed);
  EXPECT_EQ(after.product, UpdateProduct::desktop);
  EXPECT_EQ(after.error, "The update check did not finish.");
  EXPECT_FALSE(sessions->is_busy()) << "the worker gives busy back";
}

}  // namespace
}  // namespace tavren
