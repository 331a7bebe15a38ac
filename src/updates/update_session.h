#pragma once

// The visible update session: the record that the update screen shows while the Desktop updates
// the Core or itself, its shared holder, its publication, and the approval proof that travels
// once from the proof command to the waiting session.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/guarded.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view update_session_event = "desktop-update-session";
// The one follow-up action a session offers.
inline constexpr std::string_view open_desktop_release_action = "open_desktop_release";
// How long a Core session waits for the approval proof.
inline constexpr std::chrono::seconds update_proof_wait_limit{900};

enum class UpdateSessionPhase : std::uint8_t { idle, preparing, awaiting_proof, updating, succeeded, failed };
inline constexpr std::array<std::string_view, 6> update_session_phase_wire_values = {
    "idle", "preparing", "awaiting_proof", "updating", "succeeded", "failed"};
constexpr std::string_view wire_value(UpdateSessionPhase phase) {
  return update_session_phase_wire_values[static_cast<std::size_t>(phase)];
}

enum class UpdateProduct : std::uint8_t { cli, desktop };
constexpr std::string_view wire_value(UpdateProduct product) {
  return product == UpdateProduct::desktop ? "desktop" : "cli";
}

// What a Core update asks for before it goes on. As a session's `proofMethod`: none is null,
// password "password", totp (an authenticator code) "totp".
enum class ApprovalGateMode : std::uint8_t { none, password, totp };
std::optional<std::string_view> proof_method_wire_value(ApprovalGateMode mode);
// The mode a `proofMethod` text names: "password", "totp", anything else (none included) none.
ApprovalGateMode approval_gate_mode_of(std::optional<std::string_view> proof_method);

struct UpdateSessionState {
  UpdateSessionPhase phase = UpdateSessionPhase::idle;
  std::string channel = "stable";  // Core: "stable" or "alpha"; Desktop: "stable" or "beta"
  ApprovalGateMode proof_method = ApprovalGateMode::none;
  std::uint8_t percent = 0;  // 0 to 100
  std::string title;
  std::string detail;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  UpdateProduct product = UpdateProduct::cli;
  std::optional<std::string> action;  // only open_desktop_release_action
  std::optional<std::string> error;

  bool operator==(const UpdateSessionState&) const = default;
};

// Phase "idle", channel "stable", no proof method, percent 0, empty title and detail, no
// versions, product "cli", no action, no error.
UpdateSessionState make_default_update_session();

// Phase "failed" with the title "Your current version is still running" and the detail naming
// the product that stayed active; no action; the other fields as given.
UpdateSessionState make_failed_update_session(std::string channel, ApprovalGateMode proof_method, std::uint8_t percent,
                                              std::optional<std::string> current_version,
                                              std::optional<std::string> latest_version, UpdateProduct product,
                                              std::string error);

// The eleven keys phase, channel, proofMethod, percent, title, detail, currentVersion,
// latestVersion, product, action, error in this order, absent values as null, none left out.
nlohmann::ordered_json update_session_to_json(const UpdateSessionState& state);
// The same as compact JSON text.
std::string serialize_update_session(const UpdateSessionState& state);

// ---------------------------------------------------------------------------------------------
// The approval proof.

// A password or code: kept in memory it alone owns, overwritten when it is released or moved
// from, never copied.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  void wipe() noexcept;
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Overwrites the text's characters and empties it, for a plain string that held a secret.
void wipe_text(std::string& text) noexcept;

// The proof the user gives for one waiting session. Moved, never copied; its texts are
// overwritten when it is released.
struct UpdateProof {
  std::optional<SecretText> password;
  std::optional<SecretText> totp_code;
  std::chrono::steady_clock::time_point received_at;
};

// None when the proof fits the mode, else the sentence that tells the user what to give. A text
// that is empty or only Unicode white space counts as absent; a password and a code together are
// refused in every mode.
std::optional<std::string_view> validate_update_proof(ApprovalGateMode mode, const UpdateProof& proof);

// The channel that carries one proof from the proof command to the waiting session: one sender,
// one receiver. Sending never waits; it fails once the receiver has stopped waiting or is gone.
// The receiver's wait ends with the proof, at its deadline, or when the sender is gone.
namespace proof_channel_detail {
struct Shared;
}
class UpdateProofReceiver;

class UpdateProofSender {
 public:
  UpdateProofSender(UpdateProofSender&&) noexcept = default;
  UpdateProofSender& operator=(UpdateProofSender&& other) noexcept;
  UpdateProofSender(const UpdateProofSender&) = delete;
  UpdateProofSender& operator=(const UpdateProofSender&) = delete;
  ~UpdateProofSender();

  // Hands the proof over; false (and the proof overwritten) when nobody waits for it any more.
  bool send(UpdateProof proof);

 private:
  friend std::pair<UpdateProofSender, UpdateProofReceiver> make_update_proof_channel();
  explicit UpdateProofSender(std::shared_ptr<proof_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
  void disconnect() noexcept;
  std::shared_ptr<proof_channel_detail::Shared> shared_;
};

enum class ProofWaitEnd {
  timed_out,  // the deadline passed without a proof
  closed,     // the sender is gone without a proof
};

class UpdateProofReceiver {
 public:
  UpdateProofReceiver(UpdateProofReceiver&&) noexcept = default;
  UpdateProofReceiver& operator=(UpdateProofReceiver&& other) noexcept;
  UpdateProofReceiver(const UpdateProofReceiver&) = delete;
  UpdateProofReceiver& operator=(const UpdateProofReceiver&) = delete;
  ~UpdateProofReceiver();

  // Blocks without holding any lock of the caller until a proof arrives, the sender is gone or
  // the deadline of monotonic time passes. The wait is one-shot: when it returns, the receiver
  // stops listening, so a later send fails.
  std::expected<UpdateProof, ProofWaitEnd> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend std::pair<UpdateProofSender, UpdateProofReceiver> make_update_proof_channel();
  explicit UpdateProofReceiver(std::shared_ptr<proof_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
  void disconnect() noexcept;
  std::shared_ptr<proof_channel_detail::Shared> shared_;
};

std::pair<UpdateProofSender, UpdateProofReceiver> make_update_proof_channel();

// ---------------------------------------------------------------------------------------------
// The shared holder.

class UpdateSessionController {
 public:
  // Starts with the default session.
  UpdateSessionController();
  explicit UpdateSessionController(UpdateSessionState initial);
  UpdateSessionController(const UpdateSessionController&) = delete;
  UpdateSessionController& operator=(const UpdateSessionController&) = delete;

  // A copy of the session, taken under the session lock.
  UpdateSessionState read() const;
  // Replaces the session under the session lock.
  void store(UpdateSessionState state);
  // The same unless the session is abandoned, tested under the session lock, so that a worker's
  // state never replaces the one the abandon command stores after setting the flag. Whether it
  // was stored.
  bool store_unless_abandoned(UpdateSessionState state);

  // A session starts to wait for proof: a new channel whose sender goes into the slot (dropping
  // a sender still there, which ends an older wait as closed); the receiver is returned.
  UpdateProofReceiver open_proof_channel();
  // The proof command takes the sender out, leaving the slot empty; none when it is empty.
  std::optional<UpdateProofSender> take_proof_sender();

  // Set while one visible Core update session runs. A successful claim clears `abandoned`.
  bool try_claim_busy();
  void release_busy() { busy_.store(false, std::memory_order_release); }
  bool is_busy() const { return busy_.load(std::memory_order_acquire); }

  // While set, publish_update_session drops every new state. Cleared by the next claim.
  void mark_abandoned() { abandoned_.store(true, std::memory_order_release); }
  // For a session shown without the busy claim (the tray's check): clears `abandoned` when no
  // session runs, so the new session's states are shown; false, and nothing changed, while one runs.
  bool reopen_when_idle();
  bool is_abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  // The session lock and the slot lock are never held together, nor while serialising,
  // emitting or waiting.
  Guarded<UpdateSessionState> session_;
  std::mutex slot_mutex_;
  std::optional<UpdateProofSender> proof_sender_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> abandoned_{false};
};

// The controller the application manages, or null before it is managed.
std::shared_ptr<UpdateSessionController> get_update_session_controller_state(ApplicationHandle& app);

UpdateSessionState read_update_session(const UpdateSessionController& controller);
void store_update_session(UpdateSessionController& controller, UpdateSessionState state);
// Sends the session to every window as "desktop-update-session"; false when it was not delivered.
bool emit_update_session(ApplicationHandle& app, const UpdateSessionState& state);
// Drops the state while the session is abandoned; otherwise stores a copy and then emits it.
void publish_update_session(UpdateSessionController& controller, ApplicationHandle& app, UpdateSessionState state);

// Progress of a running Core update: only while the session is preparing or updating, raises its
// percent to the given one (never lowers it; at most 100), replaces title and detail, and
// publishes. Nothing when no controller is managed or in any other phase.
void report_update_session_progress(ApplicationHandle& app, std::uint8_t percent, std::string title,
                                    std::string detail);

// True while the managed session is preparing, awaiting proof or updating.
bool is_update_session_active(ApplicationHandle& app);

}  // namespace tavren
