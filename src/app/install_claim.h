#pragma once

// The install claim as the desktop's start uses it: the claim deep link among the command-line
// arguments, the pending token, and its hand-off once the Core is ready. This build carries no
// claim yet: make_install_claim() gives NoInstallClaim; the claim's own module replaces it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

class ApplicationHandle;

class InstallClaim {
 public:
  virtual ~InstallClaim() = default;
  // Setup: the claim token that one command-line argument carries as the install-claim deep link.
  virtual std::optional<std::string> read_claim_deep_link(std::string_view argument) = 0;
  // Setup: keeps the first token found for the hand-off.
  virtual void store_pending_claim_token(std::string token) = 0;
  // Start-up worker, once the Core is ready.
  virtual void spawn_claim_handoff(ApplicationHandle& app) = 0;
};

// Recognises no deep link, stores nothing, hands nothing off.
class NoInstallClaim final : public InstallClaim {
 public:
  std::optional<std::string> read_claim_deep_link(std::string_view argument) override;
  void store_pending_claim_token(std::string token) override;
  void spawn_claim_handoff(ApplicationHandle& app) override;
};

// The install claim of this build.
std::shared_ptr<InstallClaim> make_install_claim();

}  // namespace tavren
