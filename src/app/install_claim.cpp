#include "app/install_claim.h"

namespace tavren {

std::optional<std::string> NoInstallClaim::read_claim_deep_link(std::string_view) { return std::nullopt; }

void NoInstallClaim::store_pending_claim_token(std::string) {}

void NoInstallClaim::spawn_claim_handoff(ApplicationHandle&) {}

std::shared_ptr<InstallClaim> make_install_claim() { return std::make_shared<NoInstallClaim>(); }

}  // namespace tavren
