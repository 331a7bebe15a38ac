/*
 * Makes a new BrowserInstallClaim each time an install claim is requested.
 */
#include "app/install_claim.h"

#include "app/points_claim.h"

namespace tavren {

std::shared_ptr<InstallClaim> make_install_claim() { return std::make_shared<BrowserInstallClaim>(); }

}  // namespace tavren
