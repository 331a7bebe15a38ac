/*
 * Checks the update session itself: its JSON form, the rules for a proof, the channel that carries
 * one proof to the waiting worker, and the way state is stored and emitted. A controller holds the
 * state that the threads share: the session, the busy claim, the abandoned mark and the slot for
 * the proof sender. Publishing stores first and emits second, and an abandoned session blocks both
 * until the busy claim is released and taken again. Several tests race threads on that controller,
 * so the order of their marks, stores and joins matters.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_application.h"
#include "update_test_files.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using Clock = std::chrono::steady_clock;

// An argument left out leaves its secret absent, while an empty or blank text still creates one.
// The validation cases need both forms.
UpdateProof proof_of(std::optional<std::string_view> password, std::optional<std::string_view> code) {
  UpdateProof proof;
  if (password) proof.password.emplace(*password);
  if (code) proof.totp_code.emplace(*code);
  proof.received_at = Clock::now();
  return proof;
}

// The title and detail differ from the empty defaults, so a test can tell whether a later call
// replaced them.
UpdateSessionState session_in(UpdateSessionPhase phase, std::uint8_t percent = 22) {
  UpdateSessionState state = make_default_update_session();
  state.phase = phase;
  state.percent = percent;
  state.title = "Updating Tavren CLI";
  state.detail = "Working.";
  return state;
}

// For functions that are given only the application and must find the controller through it.
struct ManagedSessions {
  FakeApplication app;
  std::shared_ptr<UpdateSessionController> controller = std::make_shared<UpdateSessionController>();
  ManagedSessions() { app.controllers().manage(controller); }
};

TEST(UpdateSession, DefaultSerialisesInWireOrder) {
  // Compares the raw text and not parsed JSON, because the order of the keys is part of what is
  // checked. Absent values must appear as null and not be left out.
  EXPECT_EQ(serialize_update_session(make_default_update_session()),
            R"({"phase":"idle","channel":"stable","proofMethod":null,"percent":0,"title":"","detail":"","currentVersion":null,"latestVersion":null,"product":"cli","action":null,"error":null})");
  UpdateSessionState done = make_default_update_session();
  done.phase = UpdateSessionPhase::succeeded;
  done.channel = "alpha";
  // Fills the optional fields except error, so their text forms are checked as well as their
  // nulls.
  done.proof_method = ApprovalGateMode::totp;
  done.percent = 100;
  done.title = "Download a newer Desktop installer";
  done.detail = "Bundled.";
  done.current_version = "3.1.0-alpha.2";
  done.latest_version = "3.1.0";
  done.action = std::string(open_desktop_release_action);
  EXPECT_EQ(serialize_update_session(done),
            R"({"phase":"succeeded","channel":"alpha","proofMethod":"totp","percent":100,"title":"Download a newer Desktop installer","detail":"Bundled.","currentVersion":"3.1.0-alpha.2","latestVersion":"3.1.0","product":"cli","action":"open_desktop_release","error":null})");
  const std::pair<UpdateSessionPhase, std::string> phases[] = {
      {UpdateSessionPhase::idle, "idle"},           {UpdateSessionPhase::preparing, "preparing"},
      {UpdateSessionPhase::awaiting_proof, "awaiting_proof"}, {UpdateSessionPhase::updating, "updating"},
      {UpdateSessionPhase::succeeded, "succeeded"}, {UpdateSessionPhase::failed, "failed"}};
  for (const auto& [phase, text] : phases) EXPECT_EQ(wire_value(phase), text);
}

TEST(UpdateSession, FailedSessionsNameTheProductThatStayedActive) {
  // A mode of none is written as a null proofMethod, and the product decides which name the detail
  // uses.
  const auto desktop = make_failed_update_session("beta", ApprovalGateMode::none, 12, "3.0.96", "3.0.97",
                                                  UpdateProduct::desktop, "The download failed.");
  EXPECT_EQ(serialize_update_session(desktop),
            R"({"phase":"failed","channel":"beta","proofMethod":null,"percent":12,"title":"Your current version is still running","detail":"The update did not finish. Your current Desktop app stayed active.","currentVersion":"3.0.96","latestVersion":"3.0.97","product":"desktop","action":null,"error":"The download failed."})");
  const auto cli = make_failed_update_session("stable", ApprovalGateMode::password, 8, std::nullopt, std::nullopt,
                                              UpdateProduct::cli, "No approval.");
  EXPECT_EQ(cli.detail, "The update did not finish. Your current Tavren CLI stayed active.");
  EXPECT_EQ(cli.title, "Your current version is still running");
  EXPECT_EQ(cli.proof_method, ApprovalGateMode::password);
  EXPECT_EQ(cli.percent, 8);
  EXPECT_EQ(cli.action, std::nullopt);
  EXPECT_EQ(cli.error, "No approval.");
}

TEST(UpdateSession, ProofMethodTexts) {
  EXPECT_EQ(approval_gate_mode_of("password"), ApprovalGateMode::password);
  EXPECT_EQ(approval_gate_mode_of("totp"), ApprovalGateMode::totp);
  // The match is exact and sees upper case as different. Null, empty and unknown texts turn into
  // none instead of an error.
  for (const std::optional<std::string_view> other :
       {std::optional<std::string_view>(), std::optional<std::string_view>("Password"),
        std::optional<std::string_view>(""), std::optional<std::string_view>("none")}) {
    EXPECT_EQ(approval_gate_mode_of(other), ApprovalGateMode::none) << other.value_or("(null)");
  }
  // None has no text of its own on the wire; it is sent as null.
  EXPECT_EQ(proof_method_wire_value(ApprovalGateMode::none), std::nullopt);
  EXPECT_EQ(proof_method_wire_value(ApprovalGateMode::password), "password");
  EXPECT_EQ(proof_method_wire_value(ApprovalGateMode::totp), "totp");
}

TEST(UpdateSession, ValidatesTheProofForTheMode) {
  const std::string both = "Enter the approval password or the authenticator code, never both.";
  const std::string need_password = "Enter your local approval password to continue this update.";
  const std::string need_code = "Enter the authenticator code. Tavren does not ask for the password when MFA is on.";
  using Mode = ApprovalGateMode;
  // Two filled secrets are refused in every mode, even when no approval is needed. A secret of
  // nothing but spaces counts as absent, so a real password with a blank code passes. Mode none
  // takes a lone password without complaint.
  const struct {
    std::string name;
    Mode mode;
    std::optional<std::string_view> password;
    std::optional<std::string_view> code;
    // The expected message, or empty when the proof is accepted.
    std::optional<std::string> refusal;
  } cases[] = {
      {"none, nothing", Mode::none, {}, {}, {}},
      {"none, a password", Mode::none, "secret", {}, {}},
      {"none, both", Mode::none, "secret", "123456", both},
      {"password given", Mode::password, "secret", {}, {}},
      {"password with a blank code", Mode::password, "secret", " ", {}},
      {"password of three spaces", Mode::password, "   ", {}, need_password},
      {"password mode, empty password", Mode::password, "", {}, need_password},
      {"password mode, only a code", Mode::password, {}, "123456", need_password},
      {"password mode, both", Mode::password, "secret", "123456", both},
      {"code given", Mode::totp, {}, "123456", {}},
      {"code with a blank password", Mode::totp, "  ", "123456", {}},
      {"code of Unicode spaces", Mode::totp, {}, "\xE2\x80\x83\xC2\xA0", need_code},
      {"totp mode, only a password", Mode::totp, "secret", {}, need_code},
      {"totp mode, nothing", Mode::totp, {}, {}, need_code},
      {"totp mode, both", Mode::totp, "secret", "123456", both},
  };
  for (const auto& test : cases) {
    const auto refusal = validate_update_proof(test.mode, proof_of(test.password, test.code));
    // The refusal is a view, so it is turned into a string to compare with the optional string in
    // the table.
    EXPECT_EQ(refusal.transform([](std::string_view text) { return std::string(text); }), test.refusal) << test.name;
  }
}

TEST(UpdateSession, SecretTextsMoveWithoutCopies) {
  SecretText secret("hunter2");
  EXPECT_EQ(secret.view(), "hunter2");
  // Moving hands over the text and leaves the source empty, so the secret does not stay behind in
  // a second object.
  SecretText moved = std::move(secret);
  EXPECT_EQ(moved.view(), "hunter2");
  EXPECT_EQ(secret.view(), "");  // NOLINT(bugprone-use-after-move): the source is left empty
  moved = SecretText("other");
  EXPECT_EQ(moved.view(), "other");

  std::string plain = "hunter2";
  wipe_text(plain);
  EXPECT_TRUE(plain.empty());
}

// ---------------------------------------------------------------------------------------------

TEST(ProofChannel, DeliversOneProofFromAnotherThread) {
  UpdateSessionController controller;
  auto receiver = controller.open_proof_channel();
  std::thread command([&] {
    // The pause makes it likely that the receiver is already waiting when the proof comes. The
    // test is right in either order.
    std::this_thread::sleep_for(20ms);
    auto sender = controller.take_proof_sender();
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->send(proof_of("secret", std::nullopt)));
    // Taking the sender empties the slot, so a second command cannot send another proof for the
    // same prompt.
    EXPECT_FALSE(controller.take_proof_sender()) << "one proof per sender: the slot is empty now";
  });
  // The 30 seconds are only a bound for a broken channel; the wait ends as soon as the proof
  // arrives.
  auto proof = receiver.wait_until(Clock::now() + 30s);
  // Joined before the assertions, since one that failed would return and destroy a joinable
  // std::thread, which ends the whole program.
  command.join();
  ASSERT_TRUE(proof);
  ASSERT_TRUE(proof->password);
  EXPECT_EQ(proof->password->view(), "secret");
  EXPECT_FALSE(proof->totp_code);
}

TEST(ProofChannel, AProofSentBeforeTheWaitIsReceived) {
  UpdateSessionController controller;
  auto receiver = controller.open_proof_channel();
  ASSERT_TRUE(controller.take_proof_sender()->send(proof_of(std::nullopt, "123456")));
  // The deadline has already come when the wait begins, so a proof that is present must win over
  // an expired deadline.
  auto proof = receiver.wait_until(Clock::now());
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->totp_code->view(), "123456");
}

TEST(ProofChannel, TheWaitEndsAtItsDeadlineAndLaterProofsAreRefused) {
  UpdateSessionController controller;
  auto receiver = controller.open_proof_channel();
  const auto started = Clock::now();
  const auto proof = receiver.wait_until(started + 50ms);
  // Shows that the wait did not give up early. There is no upper bound, because a loaded machine
  // may wake the thread late.
  EXPECT_GE(Clock::now() - started, 50ms);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error(), ProofWaitEnd::timed_out);

  // The sender stays in the slot; the proof command takes it and learns nobody waits any more.
  auto left_over = controller.take_proof_sender();
  ASSERT_TRUE(left_over);
  // The failed send is how a late command learns that its proof was not used.
  EXPECT_FALSE(left_over->send(proof_of("late", std::nullopt)));
  EXPECT_FALSE(controller.take_proof_sender());
}

TEST(ProofChannel, ANewWaitDropsTheOlderSender) {
  UpdateSessionController controller;
  auto first = controller.open_proof_channel();
  // Opening a second channel replaces the sender in the slot. The first receiver then has no
  // sender left and ends as closed.
  auto second = controller.open_proof_channel();
  const auto first_end = first.wait_until(Clock::now() + 30s);
  ASSERT_FALSE(first_end);
  EXPECT_EQ(first_end.error(), ProofWaitEnd::closed) << "the older wait must end at once, not at its deadline";

  // The slot now holds the newer sender, so this proof can reach only the second receiver.
  ASSERT_TRUE(controller.take_proof_sender()->send(proof_of("for the second", std::nullopt)));
  auto proof = second.wait_until(Clock::now() + 30s);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->password->view(), "for the second");
}

TEST(ProofChannel, AWaitEndsWhenTheSenderIsGone) {
  UpdateSessionController controller;
  auto receiver = controller.open_proof_channel();
  std::thread command([&] {
    std::this_thread::sleep_for(20ms);
    // The sender is destroyed when the lambda ends, and that must wake the waiting receiver long
    // before its deadline.
    auto sender = controller.take_proof_sender();  // taken and dropped without sending
  });
  const auto end = receiver.wait_until(Clock::now() + 30s);
  command.join();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ProofWaitEnd::closed);
}

TEST(ProofChannel, SendingToADroppedReceiverFails) {
  UpdateSessionController controller;
  // Kept in an optional so that reset can destroy the receiver while the controller and its slot
  // live on.
  std::optional<UpdateProofReceiver> receiver(controller.open_proof_channel());
  receiver.reset();
  auto sender = controller.take_proof_sender();
  // Dropping the receiver does not clear the slot; only the send shows that nobody is waiting.
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->send(proof_of("secret", std::nullopt)));
  EXPECT_FALSE(UpdateSessionController().take_proof_sender()) << "an empty slot at start";
}

// ---------------------------------------------------------------------------------------------

TEST(UpdateSession, PublishStoresBeforeItEmits) {
  // Notes what the controller holds at the moment an event goes out, then passes the event on to
  // the fake application.
  class CheckingApplication : public FakeApplication {
   public:
    std::shared_ptr<UpdateSessionController> controller;
    std::vector<UpdateSessionState> held_at_emit;
    bool emit(std::string_view event, const nlohmann::json& payload) override {
      held_at_emit.push_back(read_update_session(*controller));
      return FakeApplication::emit(event, payload);
    }
  } app;
  app.controller = std::make_shared<UpdateSessionController>();
  const auto state = session_in(UpdateSessionPhase::preparing, 6);
  publish_update_session(*app.controller, app, state);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "desktop-update-session");
  EXPECT_EQ(app.events()[0].payload, nlohmann::json::parse(serialize_update_session(state)));
  // The state seen during the emit is already the new one. A front end that reads the session on
  // receiving the event therefore does not get the older state.
  EXPECT_EQ(app.held_at_emit, std::vector<UpdateSessionState>{state});

  app.set_emit_succeeds(false);
  const auto next = session_in(UpdateSessionPhase::updating);
  publish_update_session(*app.controller, app, next);
  EXPECT_EQ(read_update_session(*app.controller), next) << "a failed emit keeps the stored state";
}

TEST(UpdateSession, AnAbandonedSessionPublishesNothingUntilTheNextClaim) {
  ManagedSessions sessions;
  auto& controller = *sessions.controller;
  auto& app = sessions.app;
  ASSERT_TRUE(controller.try_claim_busy());
  // The first of the two events expected below.
  publish_update_session(controller, app, session_in(UpdateSessionPhase::preparing, 6));

  controller.mark_abandoned();
  const auto idle = make_default_update_session();
  // Storing and emitting directly are not held back by the mark, unlike publishing. This gives the
  // second event and leaves the session idle.
  store_update_session(controller, idle);  // the abandon command's own state is not affected
  emit_update_session(app, idle);
  publish_update_session(controller, app, session_in(UpdateSessionPhase::updating));
  report_update_session_progress(app, 58, "Checking", "Still going.");
  EXPECT_EQ(read_update_session(controller), idle);
  ASSERT_EQ(app.events().size(), 2u) << "the running worker must reach the front end no more";

  // Abandoning does not free the claim. Until the old worker releases it, no new session can start
  // beside it, and a refused claim leaves the mark in place.
  EXPECT_FALSE(controller.try_claim_busy()) << "the abandoned worker still runs";
  EXPECT_TRUE(controller.is_abandoned());
  controller.release_busy();
  ASSERT_TRUE(controller.try_claim_busy());
  // The successful claim cleared the mark, so the new session can publish again.
  EXPECT_FALSE(controller.is_abandoned());
  publish_update_session(controller, app, session_in(UpdateSessionPhase::preparing, 6));
  EXPECT_EQ(app.events().size(), 3u);
}

TEST(UpdateSession, ARunningWorkerNeverOverwritesTheAbandonCommandsState) {
  for (int round = 0; round < 200; ++round) {
    FakeApplication app;
    UpdateSessionController controller;
    std::atomic<bool> abandoned = false;
    std::thread worker([&] {
      // The worker keeps publishing for a while after the abandon, as a running update would.
      for (int after = 0; after < 50;) {
        publish_update_session(controller, app, session_in(UpdateSessionPhase::updating));
        if (abandoned) ++after;
      }
    });
    // The delay runs from 0 to 19 microseconds, and round 23 waits 3, which shifts the point where
    // the mark meets a publish.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 20));
    // The mark must come before the store. In the other order the worker could still put its
    // updating state over the idle one.
    controller.mark_abandoned();
    store_update_session(controller, make_default_update_session());
    // Set last, so the publishes the worker counts are known to come after the idle state was
    // stored.
    abandoned = true;
    worker.join();
    ASSERT_EQ(read_update_session(controller), make_default_update_session()) << "round " << round;
  }
}

TEST(UpdateSession, OneBusyClaimAtATime) {
  UpdateSessionController controller;
  // Among the competing calls only one may win. Nobody releases the claim, so the controller is
  // still busy afterwards.
  EXPECT_EQ(testing::concurrent_claims([&] { return controller.try_claim_busy(); }), 1);
  EXPECT_TRUE(controller.is_busy());
}

TEST(UpdateSession, ProgressOnlyMovesARunningSessionForward) {
  using Phase = UpdateSessionPhase;
  const struct {
    std::string name;
    Phase phase;
    std::uint8_t held;
    // May be above 100: the case that gives 250 must end at 100.
    std::uint8_t given;
    std::optional<std::uint8_t> percent;  // none: nothing happens
  } cases[] = {
      {"preparing raises", Phase::preparing, 6, 28, 28},
      {"updating raises", Phase::updating, 22, 58, 58},
      {"never lowers", Phase::updating, 58, 28, 58},
      {"at most 100", Phase::updating, 22, 250, 100},
      {"idle", Phase::idle, 0, 28, std::nullopt},
      {"awaiting proof", Phase::awaiting_proof, 12, 28, std::nullopt},
      {"succeeded", Phase::succeeded, 100, 28, std::nullopt},
      {"failed", Phase::failed, 22, 28, std::nullopt},
  };
  // A new application and controller for each case, so events and state do not carry over.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ManagedSessions sessions;
    const auto before = session_in(test.phase, test.held);
    // Stored and not published, so the list of events is still empty when the progress is
    // reported.
    store_update_session(*sessions.controller, before);
    report_update_session_progress(sessions.app, test.given, "Checking for the latest version",
                                   "Comparing it with the version on this computer.");
    const auto after = read_update_session(*sessions.controller);
    // Outside preparing and updating, a report changes nothing and sends nothing. While a proof is
    // awaited this keeps the prompt's own text on show.
    if (!test.percent) {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(sessions.app.events().empty());
      continue;
    }
    // In the case that never lowers, 28 leaves the percent at 58, yet the title and detail still
    // change and an event still goes out.
    EXPECT_EQ(after.percent, *test.percent);
    EXPECT_EQ(after.title, "Checking for the latest version");
    EXPECT_EQ(after.detail, "Comparing it with the version on this computer.");
    EXPECT_EQ(after.phase, test.phase);
    ASSERT_EQ(sessions.app.events().size(), 1u);
    EXPECT_EQ(sessions.app.events()[0].payload, nlohmann::json::parse(serialize_update_session(after)));
  }
  // Without a managed controller there is no session to move, so the report is dropped.
  FakeApplication unmanaged;
  report_update_session_progress(unmanaged, 28, "t", "d");
  EXPECT_TRUE(unmanaged.events().empty());
}

TEST(UpdateSession, ActiveWhilePreparingAwaitingProofOrUpdating) {
  using Phase = UpdateSessionPhase;
  const std::pair<Phase, bool> cases[] = {{Phase::idle, false},     {Phase::preparing, true},
                                          {Phase::awaiting_proof, true}, {Phase::updating, true},
                                          {Phase::succeeded, false}, {Phase::failed, false}};
  for (const auto& [phase, active] : cases) {
    ManagedSessions sessions;
    // Activity is judged from the stored phase alone here; nobody has claimed the controller.
    store_update_session(*sessions.controller, session_in(phase));
    EXPECT_EQ(is_update_session_active(sessions.app), active) << wire_value(phase);
  }
  FakeApplication unmanaged;
  // No controller means no session, which reads as not active instead of an error.
  EXPECT_FALSE(is_update_session_active(unmanaged));
  EXPECT_EQ(get_update_session_controller_state(unmanaged), nullptr);
}

}  // namespace
}  // namespace tavren
