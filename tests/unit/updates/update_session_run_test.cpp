#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/application_configuration.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/temp_dir.h"
#include "updates/approval_gate.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session_run.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ScopedFakeCoreEnvironment;
using testing::TempDir;

// The expected value in the tables below where a source does not settle the mode. It differs from
// ApprovalGateMode::none, which says firmly that no approval is needed.
constexpr auto no_answer = std::nullopt;

// Builds the result of a command that did run. A failing exit code is still a result here, unlike
// a time-out, which is an error in the CoreResult.
CoreResult<CoreCommandOutput> answer(std::string output, int exit_code = 0) {
  return CoreCommandOutput{std::move(output), {}, exit_code};
}

TEST(ApprovalGate, TheGateFileSettlesTheModeOrAsksTheCore) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ApprovalGateMode> mode;
  };
  // With a verifier object, totp_enabled wins over enabled, and both off gives none. Without one,
  // enabled set to true settles nothing, while enabled set to false leaves totp_enabled to decide.
  // Both flags must be real booleans, so the text "false" is not accepted.
  const Case cases[] = {
      {"verifier, password", testing::core_reply_text("approval-gate-password.json"), ApprovalGateMode::password},
      {"verifier, totp, enabled off", testing::core_reply_text("approval-gate-totp.json"), ApprovalGateMode::totp},
      {"verifier, both on", R"({"enabled":true,"totp_enabled":true,"verifier":{}})", ApprovalGateMode::totp},
      {"verifier, both off", R"({"enabled":false,"totp_enabled":false,"verifier":{}})", ApprovalGateMode::none},
      {"no verifier, totp only", R"({"enabled":false,"totp_enabled":true})", ApprovalGateMode::totp},
      {"no verifier, off", testing::core_reply_text("approval-gate-disabled.json"), ApprovalGateMode::none},
      {"verifier not an object, off", R"({"enabled":false,"totp_enabled":false,"verifier":"x"})",
       ApprovalGateMode::none},
      {"no verifier, on", testing::core_reply_text("approval-gate-unverified.json"), no_answer},
      {"no verifier, both on", R"({"enabled":true,"totp_enabled":true})", no_answer},
      {"verifier not an object, on", R"({"enabled":true,"totp_enabled":false,"verifier":[]})", no_answer},
      {"enabled missing", R"({"totp_enabled":false,"verifier":{}})", no_answer},
      {"totp_enabled a text", R"({"enabled":false,"totp_enabled":"false"})", no_answer},
      {"an array", R"([{"enabled":false,"totp_enabled":false}])", no_answer},
      {"not JSON", R"({"enabled":false,)", no_answer},
      {"empty", "", no_answer},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_gate_mode_of_file_text(c.text), c.mode) << c.name;
}

TEST(ApprovalGate, TheCoresAnswerNeedsThreeBooleansAtTheRootOrUnderApprovalGate) {
  struct Case {
    const char* name;
    CoreResult<CoreCommandOutput> answer;
    std::optional<ApprovalGateMode> mode;
  };
  // Enabled without configured counts as no gate, but a missing configured gives no answer at all.
  // A good document is still refused when the exit code is 1.
  const Case cases[] = {
      {"nested password", answer(testing::core_reply_text("approval-password-status-password.json")),
       ApprovalGateMode::password},
      {"root password", answer(testing::core_reply_text("approval-password-status-root.json")),
       ApprovalGateMode::password},
      {"nested totp", answer(testing::core_reply_text("approval-password-status-totp.json")), ApprovalGateMode::totp},
      {"off", answer(testing::core_reply_text("approval-password-status.json")), ApprovalGateMode::none},
      {"enabled, not configured", answer(R"({"enabled":true,"configured":false,"totp_enabled":false})"),
       ApprovalGateMode::none},
      {"configured missing", answer(R"({"approval_gate":{"enabled":true,"totp_enabled":false}})"), no_answer},
      {"approval_gate not an object", answer(R"({"approval_gate":true,"enabled":true})"), no_answer},
      {"exit code 1", answer(testing::core_reply_text("approval-password-status-password.json"), 1), no_answer},
      {"not JSON", answer("Approvals are on."), no_answer},
      {"timed out", std::unexpected(CoreError::timeout()), no_answer},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_gate_mode_of_core_answer(c.answer), c.mode) << c.name;
}

TEST(ApprovalGate, AGateFileThatIsALinkTooLargeOrMalformedAsksTheCore) {
  TempDir home;
  // Counts the questions put to the Core. The file variants that are readable say none while the
  // Core says totp, so the mode and the count both show which source was used.
  int asked = 0;
  const ApprovalStatusCommand ask = [&] {
    ++asked;
    return answer(testing::core_reply_text("approval-password-status-totp.json"));
  };
  const auto gate = home.path() / approval_gate_file_name;
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // gate is read.
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };

  write(gate, testing::core_reply_text("approval-gate-disabled.json"));
  EXPECT_EQ(find_approval_gate_mode(home.path(), ask), ApprovalGateMode::none);
  EXPECT_EQ(asked, 0) << "a file that settles the mode is enough";

  // At the cap the file is read; one byte more and it is not.
  std::string padded = R"({"enabled":false,"totp_enabled":false})";
  // Trailing spaces keep the document valid JSON while bringing it to exactly the limit, so size
  // is the only thing that changes in the next step.
  padded.resize(approval_gate_file_limit, ' ');
  write(gate, padded);
  EXPECT_EQ(find_approval_gate_mode(home.path(), ask), ApprovalGateMode::none);
  EXPECT_EQ(asked, 0);
  write(gate, padded + " ");
  EXPECT_EQ(find_approval_gate_mode(home.path(), ask), ApprovalGateMode::totp);
  EXPECT_EQ(asked, 1);

  // The regular file has to go first, because create_symlink fails when the name is taken.
  std::filesystem::remove(gate);
  const auto elsewhere = home.path() / "elsewhere.json";
  // The target is a good file that says none. Had the link been followed, the mode would be none
  // and the Core would not have been asked.
  write(elsewhere, testing::core_reply_text("approval-gate-disabled.json"));
  std::filesystem::create_symlink(elsewhere, gate);
  EXPECT_EQ(find_approval_gate_mode(home.path(), ask), ApprovalGateMode::totp) << "a link is not followed";
  EXPECT_EQ(asked, 2);

  // Removes the link itself. Writing while it was still there would go through it and change
  // elsewhere.json instead of making a regular file.
  std::filesystem::remove(gate);
  write(gate, "{\"enabled\": fal");
  EXPECT_EQ(find_approval_gate_mode(home.path(), ask), ApprovalGateMode::totp);
  std::filesystem::remove(gate);
  EXPECT_EQ(find_approval_gate_mode(home.path(), ask), ApprovalGateMode::totp) << "no file";
  // The four questions are for the file that was too large, the link, the cut-off text and the
  // missing file.
  EXPECT_EQ(asked, 4);
}

// ---------------------------------------------------------------------------------------------

CoreUpdateStatus run_status(std::string status, std::string message,
                            std::optional<std::string> current = std::nullopt,
                            std::optional<std::string> latest = std::nullopt) {
  // Starts from the default status, so the fields that are not set here keep their usual values.
  CoreUpdateStatus result = make_default_core_update_status();
  result.status = std::move(status);
  result.message = std::move(message);
  result.current_version = std::move(current);
  result.latest_version = std::move(latest);
  return result;
}

// What the session published, as (phase, percent, proofMethod) and the last state.
struct Published {
  // One text per event, such as "updating 22 password". A dash stands for a null proofMethod.
  std::vector<std::string> steps;
  // Stays null when the session published nothing.
  nlohmann::json last;
};

class CoreUpdateSessionRun : public ::testing::Test {
 public:
  CoreUpdateSessionRun() {
    fake_.core_version("3.2.0-alpha.4");
    // The worker is given the session controller directly but not the Core update controller, so
    // that one has to be found through the application.
    app_.controllers().manage(sessions_);
    app_.controllers().manage(updates_);
    settings_.skip_proof_wait = [] { return false; };
    // Takes the place of the real update. It notes the call and the proof, reports the percents in
    // progress_ and returns run_result_. It runs on the worker's thread, so a test reads these
    // members only after finish.
    settings_.run_update = [this](ApplicationHandle& app, CoreUpdateController&, std::optional<UpdateProof> proof) {
      ++runs_;
      run_had_proof_ = proof.has_value();
      // The password is copied out because the view is only good while the proof lives, and the
      // proof ends with this call.
      if (proof && proof->password) run_password_ = std::string(proof->password->view());
      for (const auto percent : progress_) report_update_session_progress(app, percent, "Working", "Still working.");
      return run_result_;
    };
  }

  void gate_file(std::string_view document) {
    fake_.write_home_file(approval_gate_file_name, testing::core_reply_text(document));
  }

  Published published() const {
    Published result;
    const auto events = app_.events();
    // Starts at the events of the latest worker, so tests that run several in a loop see one
    // session at a time.
    for (std::size_t i = first_event_; i < events.size(); ++i) {
      const auto& event = events[i];
      if (event.name != update_session_event) continue;
      const auto& p = event.payload;
      result.steps.push_back(p["phase"].get<std::string>() + " " + std::to_string(p["percent"].get<int>()) + " " +
                             (p["proofMethod"].is_null() ? "-" : p["proofMethod"].get<std::string>()));
      result.last = p;
    }
    return result;
  }

  // Runs the session on a thread of its own; the future ends when the worker returned.
  std::future<void> start_worker() {
    // Must be noted before the worker starts, or its first events could be counted as old ones.
    first_event_ = app_.events().size();
    // The claim is taken here on behalf of the worker, which gives it up when it ends. In a loop,
    // a worker that kept its claim would make the next start fail.
    EXPECT_TRUE(sessions_->try_claim_busy());
    // A future from std::async waits in its destructor, so a test that returns early does not
    // destroy the fixture while the worker still uses it.
    return std::async(std::launch::async, [this] { run_visible_core_update_worker(app_, sessions_, settings_); });
  }

  // Waits (bounded) until the session awaits its proof.
  void wait_for_prompt() {
    // A steady clock keeps the 30 second bound free from changes to the system time.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (read_update_session(*sessions_).phase != UpdateSessionPhase::awaiting_proof) {
      // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the prompt never came";
      std::this_thread::sleep_for(5ms);
    }
  }

  static void finish(std::future<void>& worker) {
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready) << "the worker did not end";
    // Rethrows an exception that ended the worker, which wait_for alone would not show.
    worker.get();
  }

  UpdateProof password_proof(std::string_view password) {
    UpdateProof proof;
    proof.password.emplace(password);
    // The time stamp is set as the proof is made, so the proof is fresh when it is sent.
    proof.received_at = std::chrono::steady_clock::now();
    return proof;
  }

  // The order of these members matters: fake_ is built from directory_, and environment_ from
  // fake_. Destruction runs the other way, so the environment is undone before the fake Core and
  // its directory go.
  TempDir directory_;
  FakeCore fake_{directory_.path()};
  ScopedFakeCoreEnvironment environment_{fake_};
  FakeApplication app_;
  std::shared_ptr<UpdateSessionController> sessions_ = std::make_shared<UpdateSessionController>();
  std::shared_ptr<CoreUpdateController> updates_ = std::make_shared<CoreUpdateController>();
  CoreUpdateSessionSettings settings_;
  // The default result ends a session in success with the title that says the CLI is up to date.
  // Tests that need another end replace it before they start the worker.
  CoreUpdateStatus run_result_ = run_status("managed_externally", "This window is using a version chosen by your own setup, so this app leaves updates to it.", "3.2.0-alpha.4");
  std::vector<std::uint8_t> progress_;
  // Index into the application's events where the latest worker's own events begin.
  std::size_t first_event_ = 0;
  int runs_ = 0;
  bool run_had_proof_ = false;
  std::string run_password_;
};

TEST_F(CoreUpdateSessionRun, APasswordGateWaitsForTheProofThenRunsAndEndsOnTheRunsResult) {
  gate_file("approval-gate-password.json");
  run_result_ = run_status("packaged", "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.", "3.2.0-alpha.4");
  auto worker = start_worker();
  // The sender is taken right after this wait, so the test relies on the proof channel being open
  // once the awaiting_proof phase can be read.
  wait_for_prompt();
  const UpdateSessionState prompt = read_update_session(*sessions_);
  EXPECT_EQ(prompt.title, "Tavren CLI needs your OK to update");
  EXPECT_EQ(prompt.detail,
            "You turned on update approvals, so Orvel Tavren asks for your approval password before it changes anything.");
  // The sender moves out of the controller, and this test then plays the part of the command that
  // delivers the user's proof.
  auto sender = sessions_->take_proof_sender();
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->send(password_proof("correct horse")));
  finish(worker);

  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(run_had_proof_);
  EXPECT_EQ(run_password_, "correct horse");
  const auto result = published();
  // The proof method appears from the prompt on and stays to the end; while preparing it is still
  // null.
  EXPECT_EQ(result.steps, (std::vector<std::string>{"preparing 6 -", "awaiting_proof 12 password", "updating 22 password",
                                                    "succeeded 100 password"}));
  EXPECT_EQ(result.last["title"], "Download a newer Desktop installer");
  // The packaged status counts as success, yet it gives the user something to do, which is why an
  // action is set.
  EXPECT_EQ(result.last["action"], "open_desktop_release");
  EXPECT_EQ(result.last["channel"], "alpha") << "the override Core's channel follows its version";
  EXPECT_EQ(result.last["currentVersion"], "3.2.0-alpha.4");
  EXPECT_EQ(result.last["detail"],
            "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.");
  EXPECT_FALSE(sessions_->is_busy());
}

TEST_F(CoreUpdateSessionRun, EveryProofOutcomeThatIsNotAValidProofEndsAtTwelvePercentWithoutARun) {
  struct Case {
    const char* name;
    const char* gate;
    // Runs while the worker waits at its prompt. The time-out case does nothing here and lets the
    // wait run out.
    std::function<void(CoreUpdateSessionRun&)> act;
    std::string error;
  };
  // The closed case takes the sender and destroys it unsent. The last two cases do send a proof,
  // but one that does not fit the gate: a password where a code is due, and a password of spaces.
  const Case cases[] = {
      {"time-out", "approval-gate-password.json", [](CoreUpdateSessionRun&) {},
       "The approval prompt expired. Start the update again when you can confirm it."},
      {"closed", "approval-gate-password.json",
       [](CoreUpdateSessionRun& t) { t.sessions_->take_proof_sender().reset(); },
       "The approval prompt closed before the update could continue."},
      {"a password where a code is asked", "approval-gate-totp.json",
       [](CoreUpdateSessionRun& t) { t.sessions_->take_proof_sender()->send(t.password_proof("hunter2")); },
       "Enter the authenticator code. Tavren does not ask for the password when MFA is on."},
      {"a blank password", "approval-gate-password.json",
       [](CoreUpdateSessionRun& t) { t.sessions_->take_proof_sender()->send(t.password_proof("   ")); },
       "Enter your local approval password to continue this update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate_file(c.gate);
    // Only the time-out case gets a short wait. With 60 seconds the others should end through
    // their own cause and not through the deadline. The name is a const char*, so it is wrapped to
    // compare text and not pointers.
    settings_.proof_wait = std::string_view(c.name) == "time-out" ? 300ms : 60s;
    auto worker = start_worker();
    wait_for_prompt();
    c.act(*this);
    finish(worker);
    const auto result = published();
    ASSERT_FALSE(result.steps.empty());
    // The ten characters cover "failed 12 " and leave out the proof method, which is password in
    // some cases and totp in another.
    EXPECT_EQ(result.steps.back().substr(0, 10), "failed 12 ");
    EXPECT_EQ(result.last["error"], c.error);
    EXPECT_EQ(result.last["title"], "Your current version is still running");
    // The counter is not reset between cases, so this also confirms that no earlier case reached
    // the run.
    EXPECT_EQ(runs_, 0);
    EXPECT_FALSE(sessions_->is_busy());
  }
}

TEST_F(CoreUpdateSessionRun, AnUnreadableGateFailsAtEightPercentAndRunsNothing) {
  // This file says that approval is on but has no verifier, so the Core is asked. The reply below
  // lacks configured, so the Core does not settle the mode either, and the session must stop
  // instead of updating unapproved.
  gate_file("approval-gate-unverified.json");
  fake_.reply(FakeCoreCommand::approval_status,
              FakeCoreReply::json({{"approval_gate", {{"enabled", true}, {"totp_enabled", false}}}}));
  auto worker = start_worker();
  finish(worker);
  const auto result = published();
  // The proof method stays null in the failed step because no mode was ever found.
  EXPECT_EQ(result.steps, (std::vector<std::string>{"preparing 6 -", "failed 8 -"}));
  EXPECT_EQ(result.last["error"],
            "Desktop could not check whether this update needs approval, so the update did not start. Try the update again.");
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(fake_.invocations(FakeCoreCommand::approval_status).size(), 1u) << "the file asked the Core";
  EXPECT_FALSE(sessions_->is_busy());
}

TEST_F(CoreUpdateSessionRun, GatesThatAskNothingGoStraightToTheRun) {
  struct Case {
    const char* name;
    // Without a name there is no gate file, and the session has to ask the Core.
    std::optional<std::string> gate;
    std::optional<std::string> core_answer;
    // Under this hook the mode is still found and published as password, but the awaiting_proof
    // step is left out and the run gets no proof.
    bool test_hook;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"gate off in the file", "approval-gate-disabled.json", std::nullopt, false,
       {"preparing 6 -", "updating 22 -", "succeeded 100 -"}},
      {"no file, the Core says off", std::nullopt, "approval-password-status.json", false,
       {"preparing 6 -", "updating 22 -", "succeeded 100 -"}},
      {"password gate under the tray-update test hook", "approval-gate-password.json", std::nullopt, true,
       {"preparing 6 -", "updating 22 password", "succeeded 100 password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so the count starts again for each case.
    runs_ = 0;
    // A gate file from the case before would answer in place of the Core. Removing a file that is
    // not there is no error.
    std::filesystem::remove(fake_.core_home() / approval_gate_file_name);
    if (c.gate) gate_file(*c.gate);
    if (c.core_answer) fake_.reply(FakeCoreCommand::approval_status, FakeCoreReply::document(*c.core_answer));
    // The flag is captured by value, because settings_ outlives the local table of cases.
    settings_.skip_proof_wait = [hook = c.test_hook] { return hook; };
    auto worker = start_worker();
    finish(worker);
    const auto result = published();
    EXPECT_EQ(result.steps, c.steps);
    EXPECT_EQ(result.last["title"], "Tavren CLI is already up to date");
    EXPECT_TRUE(result.last["action"].is_null());
    EXPECT_EQ(runs_, 1);
    // Holds for the password gate too: skipping the wait does not make up a proof.
    EXPECT_FALSE(run_had_proof_);
  }
}

TEST_F(CoreUpdateSessionRun, AFailedRunKeepsTheProgressItReachedAndAtLeastTwentyTwo) {
  gate_file("approval-gate-disabled.json");
  run_result_ = run_status("failed", "Core update was not applied. The existing runtime remains active.", std::nullopt,
                           "3.3.0");
  // The failed session ends at the highest percent it reached. Reports of 28 and 58 leave 58, no
  // report leaves the 22 set as the run begins, and a report of 12 cannot pull that down.
  const std::pair<std::vector<std::uint8_t>, int> cases[] = {{{28, 58}, 58}, {{}, 22}, {{12}, 22}};
  for (const auto& [progress, percent] : cases) {
    progress_ = progress;
    auto worker = start_worker();
    finish(worker);
    const auto result = published();
    EXPECT_EQ(result.last["phase"], "failed");
    EXPECT_EQ(result.last["percent"], percent);
    EXPECT_EQ(result.last["error"], "Core update was not applied. The existing runtime remains active.");
    EXPECT_EQ(result.last["detail"], "The update did not finish. Your current Tavren CLI stayed active.");
    // The failed result has no current version of its own, so the one found earlier is kept. The
    // latest version does come from the result.
    EXPECT_EQ(result.last["currentVersion"], "3.2.0-alpha.4") << "the version read before the run";
    EXPECT_EQ(result.last["latestVersion"], "3.3.0");
  }
}

TEST_F(CoreUpdateSessionRun, ASessionAbandonedBeforeItsPromptDoesNotWaitForAProof) {
  gate_file("approval-gate-password.json");
  // Far longer than the 60 seconds that finish allows, so a worker that waited for a proof would
  // fail the test.
  settings_.proof_wait = 900s;
  auto worker = start_worker();
  // The test does not wait for a phase first, so the mark is set while the worker runs on its own
  // thread.
  sessions_->mark_abandoned();  // "keep the current version" while it still prepares
  finish(worker);
  EXPECT_EQ(runs_, 0);
  EXPECT_FALSE(sessions_->take_proof_sender()) << "no sender is left for a later proof";
  EXPECT_FALSE(sessions_->is_busy());
}

TEST(DesktopInstallSession, ShowsTheInstalledVersionOnlyWhileInstalling) {
  FakeApplication app;
  auto sessions = std::make_shared<UpdateSessionController>();
  auto desktop = std::make_shared<DesktopUpdateController>(make_default_desktop_update_status(app.configuration().version));
  app.controllers().manage(sessions);
  app.controllers().manage(desktop);
  DesktopUpdateStatus status = read_desktop_update_status(*desktop);
  // The version is set for both phases. It is missing from the session in the ready phase because
  // of the phase, not because it is unknown.
  status.latest_version = "9.1.0";
  for (const auto phase : {DesktopUpdatePhase::ready, DesktopUpdatePhase::installing}) {
    status.phase = phase;
    // The publish call below gets only the application, so the status must be stored in the
    // managed controller beforehand.
    desktop->store_status(status);
    publish_desktop_install_session(app);
    const UpdateSessionState session = read_update_session(*sessions);
    EXPECT_EQ(session.phase, UpdateSessionPhase::updating);
    EXPECT_EQ(session.product, UpdateProduct::desktop);
    EXPECT_EQ(session.percent, 12);
    EXPECT_EQ(session.title, "Updating the Desktop app");
    EXPECT_EQ(session.current_version, app.configuration().version);
    EXPECT_EQ(session.channel, "stable");
    EXPECT_EQ(session.latest_version,
              phase == DesktopUpdatePhase::installing ? std::optional<std::string>("9.1.0") : std::nullopt);
  }
  // With no controllers managed, publishing must do nothing and must not fail.
  FakeApplication unmanaged;
  publish_desktop_install_session(unmanaged);
  EXPECT_TRUE(unmanaged.events().empty());
}

}  // namespace
}  // namespace tavren
