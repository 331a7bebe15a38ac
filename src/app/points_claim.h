#pragma once

// The install claim. The maker's web site starts the Desktop with a deep link
// "orvel-tavren-desktop://claim?token=<token>"; the Desktop keeps the token and, once its Core is
// ready, hands it back through the user's browser: it opens the site's hand-off page with the token
// and a loopback callback address, waits for the page to call that address with a challenge nonce
// and a ticket, confirms to the browser, and submits the claim, signed with the device identity, to
// the service. Every outcome is one "points_install_claim" diagnostic event; a failed hand-off puts
// its token back for the next one. The token is never logged.
//
// Only the page the Desktop opened can complete the claim: the callback address carries a secret
// made for each hand-off, and the callback must bring back the token the Desktop holds (both
// compared in constant time). Any other request to the listener is closed unanswered, and the
// listener waits on for the real one until its deadline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/install_claim.h"
#include "base/guarded.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view claim_deep_link_prefix = "orvel-tavren-desktop://claim";
// The shortest token, nonce and ticket, in bytes after decoding.
inline constexpr std::size_t claim_value_min_bytes = 16;

inline constexpr std::string_view claim_timed_out_text = "desktop claim handoff timed out";
inline constexpr std::string_view invalid_claim_callback_text = "invalid claim callback";
inline constexpr std::string_view claim_rejected_text = "claim rejected";

// The token of an install-claim deep link: the text, trimmed of Unicode white space, must begin
// with "orvel-tavren-desktop://claim" (exactly); after it one optional "?", then pieces split at
// "&", each split at its first "=". The first piece whose key is exactly "token" and whose value
// decodes (decode_form_component) to at least 16 bytes gives the token.
std::optional<std::string> read_claim_deep_link(std::string_view text);

// A form value decoded: "%" with two hexadecimal digits becomes that byte (any other "%" stays),
// "+" a space; the bytes are then read as UTF-8 with U+FFFD for invalid sequences. (The encoder
// that goes with it is base/url.h's percent_encode_component.)
std::string decode_form_component(std::string_view text);

// What the hand-off page sends back.
struct ClaimCallback {
  std::string token;
  std::string nonce;
  std::string ticket;

  bool operator==(const ClaimCallback&) const = default;
};

// The request target of an HTTP request: the second word (split at Unicode white space) of its
// first line (up to the first line feed, without a carriage return before it); empty when none.
std::string read_request_target(std::string_view request);

// The callback of a request target: its query (after the first "?") split at "&", each piece at
// its first "="; values decoded with decode_form_component; "token", "nonce" and "ticket" taken (a
// later piece replaces an earlier one). None unless all three are there with at least 16 bytes.
std::optional<ClaimCallback> parse_claim_callback(std::string_view target);

// The service's JSON answer to a completion or a report: an object with a boolean "success";
// other members are ignored.
struct CompleteResponse {
  bool success = false;
};

// The body read as a CompleteResponse, or the reader's error text.
std::expected<CompleteResponse, std::string> read_complete_response(std::string_view body);

// An answer of the maker's service below HTTP status 400.
struct ServiceReply {
  long status = 0;
  CompleteResponse response;
};

// POSTs a JSON body (content-type application/json) to the maker's service, bounded by `timeout`
// for the whole request. A request that fails, or an answer of status 400 or higher, gives the
// HTTPS client's text; a body that is not a CompleteResponse gives the reader's text.
std::expected<ServiceReply, std::string> post_to_makers_service(const std::string& url, const std::string& body,
                                                                std::chrono::milliseconds timeout);

// The process-wide slot of the pending claim token: at most one token, behind its own lock.
class PendingClaimToken {
 public:
  // Replaces the token held.
  void store(std::string token);
  // Puts the token back only into an empty slot: a token stored meanwhile wins.
  void restore(std::string token);
  // Takes the token out, leaving the slot empty.
  std::optional<std::string> take();

 private:
  Guarded<std::optional<std::string>> token_;
};

struct ClaimHandoffSettings {
  // How long the listener waits for the hand-off page's callback, from the browser's start.
  std::chrono::milliseconds callback_wait{std::chrono::seconds(90)};
  // How long one connection may take to send its request line.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
  // The whole completion request.
  std::chrono::milliseconds completion_timeout{std::chrono::seconds(15)};
  // The device identifier; compute_device_id when empty.
  std::function<std::string()> device_id{};
};

// One hand-off of the token in the slot (see the top of this file), on the calling thread, which
// it blocks: the browser opener, the wait for the callback, the completion request. Records its
// outcome: "skipped" / "no_pending_token" when the slot is empty (nothing opened), "failed" /
// "claim_failed" with the failure's text (the token goes back to the slot), or "completed".
void run_claim_handoff(ApplicationHandle& app, PendingClaimToken& slot, const ClaimHandoffSettings& settings = {});

// The install claim of the desktop: the deep-link reader, one pending-token slot, the hand-off.
class BrowserInstallClaim final : public InstallClaim {
 public:
  explicit BrowserInstallClaim(ClaimHandoffSettings settings = {}) : settings_(std::move(settings)) {}

  std::optional<std::string> read_claim_deep_link(std::string_view argument) override;
  void store_pending_claim_token(std::string token) override;
  void run_claim_handoff(ApplicationHandle& app) override;

  // The slot (tests look into it).
  PendingClaimToken& pending_token() { return pending_; }

 private:
  ClaimHandoffSettings settings_;
  PendingClaimToken pending_;
};

}  // namespace tavren
