#pragma once

// The install claim as the desktop's start uses it: the claim deep link among the command-line
// arguments, the pending token, and its hand-off once the Core is ready. make_install_claim()
// gives this build's form (app/points_claim.h); tests put their own in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

class ApplicationHandle;

class InstallClaim {
 public:
  virtual ~InstallClaim() = default;
  // The claim token that one command-line argument carries as the install-claim deep link.
  virtual std::optional<std::string> read_claim_deep_link(std::string_view argument) = 0;
  // Keeps the token for the next hand-off, in place of one kept before.
  virtual void store_pending_claim_token(std::string token) = 0;
  // The hand-off of the kept token, on a thread of its own (startup's spawn_claim_handoff starts
  // it); blocks that thread until the hand-off has ended.
  virtual void run_claim_handoff(ApplicationHandle& app) = 0;
};

// The install claim of this build.
std::shared_ptr<InstallClaim> make_install_claim();

}  // namespace tavren
