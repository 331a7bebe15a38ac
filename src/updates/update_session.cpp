/*
 * Builds update session records, turns them into JSON, and passes an approval proof from a sender
 * to a receiver blocked in wait_until. Publishing goes through the controller: a state is emitted
 * only after store_unless_abandoned has accepted it. The two channel ends share one
 * reference-counted block, whose flags tell each end whether the other is still there. The
 * controller keeps the sender in a slot with its own mutex, apart from the session lock, and holds
 * the busy claim and the abandoned mark in atomics.
 */
#include "updates/update_session.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "base/unicode_text.h"
#include "core/application_handle.h"
#include "updates/update_files.h"

namespace tavren {
namespace {

constexpr std::string_view phase_key = "phase";
constexpr std::string_view channel_key = "channel";
constexpr std::string_view proof_method_key = "proofMethod";
constexpr std::string_view percent_key = "percent";
constexpr std::string_view title_key = "title";
constexpr std::string_view detail_key = "detail";
constexpr std::string_view current_version_key = "currentVersion";
constexpr std::string_view latest_version_key = "latestVersion";
constexpr std::string_view product_key = "product";
constexpr std::string_view action_key = "action";
constexpr std::string_view error_key = "error";

constexpr std::string_view default_channel = "stable";
constexpr std::string_view password_method = "password";
constexpr std::string_view totp_method = "totp";

constexpr std::string_view failed_title = "Your current version is still running";
constexpr std::string_view failed_desktop_detail = "The update did not finish. Your current Desktop app stayed active.";
constexpr std::string_view failed_cli_detail = "The update did not finish. Your current Tavren CLI stayed active.";

constexpr std::string_view both_proofs_text = "Enter the approval password or the authenticator code, never both.";
constexpr std::string_view password_needed_text = "Enter your local approval password to continue this update.";
constexpr std::string_view code_needed_text =
    "Enter the authenticator code. Tavren does not ask for the password when MFA is on.";

// Reported progress is a uint8_t and could be as high as 255, so it is capped here.
constexpr std::uint8_t max_percent = 100;

// A present but blank text counts as not given, so a proof with a filled password and an empty
// code is still a single proof.
bool is_given(const std::optional<SecretText>& text) { return text && !is_blank(text->view()); }

}  // namespace

std::optional<std::string_view> proof_method_wire_value(ApprovalGateMode mode) {
  switch (mode) {
    case ApprovalGateMode::none: return std::nullopt;
    case ApprovalGateMode::password: return password_method;
    case ApprovalGateMode::totp: return totp_method;
  }
  // Reached only for a value outside the three enumerators, such as one made by a cast.
  return std::nullopt;
}

// An empty optional compares unequal to both names and so falls through to none. The match is
// exact, including case.
ApprovalGateMode approval_gate_mode_of(std::optional<std::string_view> proof_method) {
  if (proof_method == password_method) return ApprovalGateMode::password;
  if (proof_method == totp_method) return ApprovalGateMode::totp;
  return ApprovalGateMode::none;
}

UpdateSessionState make_default_update_session() {
  UpdateSessionState state;
  state.channel = std::string(default_channel);
  return state;
}

UpdateSessionState make_failed_update_session(std::string channel, ApprovalGateMode proof_method, std::uint8_t percent,
                                              std::optional<std::string> current_version,
                                              std::optional<std::string> latest_version, UpdateProduct product,
                                              std::string error) {
  UpdateSessionState state;
  state.phase = UpdateSessionPhase::failed;
  state.channel = std::move(channel);
  state.proof_method = proof_method;
  state.percent = percent;
  state.title = std::string(failed_title);
  state.detail = std::string(product == UpdateProduct::desktop ? failed_desktop_detail : failed_cli_detail);
  state.current_version = std::move(current_version);
  state.latest_version = std::move(latest_version);
  state.product = product;
  state.error = std::move(error);
  return state;
}

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// the keys in the text.
nlohmann::ordered_json update_session_to_json(const UpdateSessionState& state) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[std::string(phase_key)] = wire_value(state.phase);
  object[std::string(channel_key)] = state.channel;
  if (const auto method = proof_method_wire_value(state.proof_method)) {
    object[std::string(proof_method_key)] = *method;
  } else {
    object[std::string(proof_method_key)] = nullptr;
  }
  object[std::string(percent_key)] = state.percent;
  object[std::string(title_key)] = state.title;
  object[std::string(detail_key)] = state.detail;
  object[std::string(current_version_key)] = text_or_null(state.current_version);
  object[std::string(latest_version_key)] = text_or_null(state.latest_version);
  object[std::string(product_key)] = wire_value(state.product);
  object[std::string(action_key)] = text_or_null(state.action);
  object[std::string(error_key)] = text_or_null(state.error);
  return object;
}

std::string serialize_update_session(const UpdateSessionState& state) {
  // With -1 there is no indentation. The replace handler puts U+FFFD in place of invalid UTF-8,
  // where the default handler would throw.
  return update_session_to_json(state).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------

SecretText::SecretText(std::string_view text)
    : bytes_(text.empty() ? nullptr : std::make_unique<char[]>(text.size())), size_(text.size()) {
  // An empty text allocates nothing and may have a null data pointer, which memcpy must not be
  // given.
  if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
}

// The buffer changes hands, so no second copy of the characters arises. The size must drop to 0
// with it, or view() of the moved-from object would pair a null pointer with the old length.
SecretText::SecretText(SecretText&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Assigning the pointer alone would free the old buffer with its secret still readable. The
    // self-check above keeps this wipe from destroying the object's own text.
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() noexcept {
  // A plain memset right before the release could be optimised away; sodium_memzero is not. It
  // needs size_, so the size is reset last.
  if (bytes_) sodium_memzero(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

void wipe_text(std::string& text) noexcept {
  // The overwrite must come before clear(), after which size() is 0 and nothing would be
  // overwritten.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

std::optional<std::string_view> validate_update_proof(ApprovalGateMode mode, const UpdateProof& proof) {
  const bool password = is_given(proof.password);
  const bool code = is_given(proof.totp_code);
  // Tested before the mode, so both together are refused even when no proof is needed. With mode
  // totp, a password alone passes this line and gets code_needed_text below.
  if (password && code) return both_proofs_text;
  switch (mode) {
    case ApprovalGateMode::none: return std::nullopt;
    case ApprovalGateMode::password:
      if (password) return std::nullopt;
      return password_needed_text;
    case ApprovalGateMode::totp:
      if (code) return std::nullopt;
      return code_needed_text;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

namespace proof_channel_detail {

// The mutex guards the queue and both flags. The flags start true because both ends are made
// together, and each only ever goes to false.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<UpdateProof> proofs;
  bool sender_connected = true;
  bool receiver_listening = true;
};

}  // namespace proof_channel_detail

std::pair<UpdateProofSender, UpdateProofReceiver> make_update_proof_channel() {
  auto shared = std::make_shared<proof_channel_detail::Shared>();
  return {UpdateProofSender(shared), UpdateProofReceiver(shared)};
}

UpdateProofSender& UpdateProofSender::operator=(UpdateProofSender&& other) noexcept {
  if (this != &other) {
    // The old channel must be closed explicitly: merely dropping the pointer would leave its
    // receiver waiting until the deadline.
    disconnect();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

UpdateProofSender::~UpdateProofSender() { disconnect(); }

void UpdateProofSender::disconnect() noexcept {
  // A moved-from sender has no block, so its destructor does not close the channel that now
  // belongs to another sender.
  if (!shared_) return;
  {
    // Changing the flag under the mutex keeps the wake-up from falling between the receiver's test
    // and its sleep. The block is given up only after the notification, which still uses it.
    std::scoped_lock lock(shared_->mutex);
    shared_->sender_connected = false;
  }
  shared_->changed.notify_all();
  shared_.reset();
}

bool UpdateProofSender::send(UpdateProof proof) {
  if (!shared_) return false;
  {
    std::scoped_lock lock(shared_->mutex);
    // Tested under the same lock as the push, so no proof can enter the queue after the receiver
    // has stopped listening and emptied it.
    if (!shared_->receiver_listening) return false;
    shared_->proofs.push_back(std::move(proof));
  }
  shared_->changed.notify_all();
  return true;
}

UpdateProofReceiver& UpdateProofReceiver::operator=(UpdateProofReceiver&& other) noexcept {
  if (this != &other) {
    disconnect();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

UpdateProofReceiver::~UpdateProofReceiver() { disconnect(); }

void UpdateProofReceiver::disconnect() noexcept {
  if (!shared_) return;
  // Unread proofs are swapped out so that overwriting them happens outside the lock. The lock's
  // scope must end before shared_.reset(), which may destroy the mutex.
  std::deque<UpdateProof> unread;
  {
    std::scoped_lock lock(shared_->mutex);
    shared_->receiver_listening = false;
    unread.swap(shared_->proofs);
  }
  shared_.reset();
  // `unread` is released here, which overwrites its texts.
}

std::expected<UpdateProof, ProofWaitEnd> UpdateProofReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  // A moved-from receiver has no channel to wait on.
  if (!shared_) return std::unexpected(ProofWaitEnd::closed);
  std::unique_lock lock(shared_->mutex);
  // The predicate absorbs spurious wake-ups and returns at once if a proof was sent before the
  // wait began. The result is ignored because the state itself is examined below, so a proof that
  // arrives right at the deadline still counts.
  shared_->changed.wait_until(lock, deadline,
                              [&] { return !shared_->proofs.empty() || !shared_->sender_connected; });
  std::expected<UpdateProof, ProofWaitEnd> result = std::unexpected(ProofWaitEnd::timed_out);
  // The queue is looked at first: a sender that sends and is destroyed at once makes both
  // conditions true, and the proof must win over closed.
  if (!shared_->proofs.empty()) {
    result = std::move(shared_->proofs.front());
    shared_->proofs.pop_front();
  } else if (!shared_->sender_connected) {
    result = std::unexpected(ProofWaitEnd::closed);
  }
  // One wait per prompt: from here on a send fails instead of leaving a proof nobody reads.
  shared_->receiver_listening = false;
  shared_->proofs.clear();
  return result;
}

// ---------------------------------------------------------------------------------------------

UpdateSessionController::UpdateSessionController() : session_(make_default_update_session()) {}

UpdateSessionController::UpdateSessionController(UpdateSessionState initial) : session_(std::move(initial)) {}

UpdateSessionState UpdateSessionController::read() const { return session_.read(); }

void UpdateSessionController::store(UpdateSessionState state) { session_.replace(std::move(state)); }

// If the abandoning side sets the flag before it stores its own state, a worker's state either
// lands earlier and is replaced, or meets the flag and is refused.
bool UpdateSessionController::store_unless_abandoned(UpdateSessionState state) {
  return session_.update([&](UpdateSessionState& session) {
    if (is_abandoned()) return false;
    session = std::move(state);
    return true;
  });
}

UpdateProofReceiver UpdateSessionController::open_proof_channel() {
  // The receiver is move-only, and a structured binding is not moved implicitly on return, hence
  // the explicit move at the end.
  auto [sender, receiver] = make_update_proof_channel();
  std::optional<UpdateProofSender> older;
  {
    std::scoped_lock lock(slot_mutex_);
    older = std::exchange(proof_sender_, std::move(sender));
  }
  // The older sender is dropped here, outside the slot lock.
  return std::move(receiver);
}

// The exchange under the lock gives the sender to one taker at most. A taker that destroys it
// without sending ends the wait as closed.
std::optional<UpdateProofSender> UpdateSessionController::take_proof_sender() {
  std::scoped_lock lock(slot_mutex_);
  return std::exchange(proof_sender_, std::nullopt);
}

// Only the winner of the exchange clears the abandoned mark, so a refused claim cannot revive a
// running session that was abandoned.
bool UpdateSessionController::try_claim_busy() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  abandoned_.store(false, std::memory_order_release);
  return true;
}

// The claim serves as the idle test and is given back at once, so the caller does not hold it
// afterwards.
bool UpdateSessionController::reopen_when_idle() {
  if (!try_claim_busy()) return false;  // the claim clears `abandoned`
  release_busy();
  return true;
}

std::shared_ptr<UpdateSessionController> get_update_session_controller_state(ApplicationHandle& app) {
  return app.controllers().get<UpdateSessionController>();
}

UpdateSessionState read_update_session(const UpdateSessionController& controller) { return controller.read(); }

void store_update_session(UpdateSessionController& controller, UpdateSessionState state) {
  controller.store(std::move(state));
}

bool emit_update_session(ApplicationHandle& app, const UpdateSessionState& state) {
  // Plain nlohmann::json sorts its keys, so the emitted object starts with action, not phase; only
  // the serialized text keeps the record's order.
  return app.emit(update_session_event, nlohmann::json(update_session_to_json(state)));
}

void publish_update_session(UpdateSessionController& controller, ApplicationHandle& app, UpdateSessionState state) {
  // The controller gets a copy because the state is still needed for the emit, which runs after
  // the session lock is released.
  if (!controller.store_unless_abandoned(state)) return;
  emit_update_session(app, state);
}

void report_update_session_progress(ApplicationHandle& app, std::uint8_t percent, std::string title,
                                    std::string detail) {
  const auto controller = get_update_session_controller_state(app);
  if (!controller) return;
  UpdateSessionState state = read_update_session(*controller);
  // A report that finds the session succeeded or failed must not replace its final text, nor may
  // one disturb a proof prompt.
  if (state.phase != UpdateSessionPhase::preparing && state.phase != UpdateSessionPhase::updating) return;
  // With 40 stored, a report of 30 keeps 40, 55 gives 55 and 250 gives 100. Title and detail
  // change even when the percent stays.
  state.percent = std::min(max_percent, std::max(state.percent, percent));
  state.title = std::move(title);
  state.detail = std::move(detail);
  publish_update_session(*controller, app, std::move(state));
}

bool is_update_session_active(ApplicationHandle& app) {
  const auto controller = get_update_session_controller_state(app);
  if (!controller) return false;
  const UpdateSessionPhase phase = read_update_session(*controller).phase;
  return phase == UpdateSessionPhase::preparing || phase == UpdateSessionPhase::awaiting_proof ||
         phase == UpdateSessionPhase::updating;
}

}  // namespace tavren
