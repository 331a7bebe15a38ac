#pragma once

#include <string>
#include <string_view>

namespace tavren {

// The maker's web service: a fixed https origin (a build setting, without a trailing "/") and the
// requests the Desktop sends to it. What each exchange carries and expects back belongs to the
// feature that makes it. Test builds take ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE in its place when
// it is set, read at every call, so that tests reach a loopback test service.
std::string claim_service_base();

// The Desktop update feed of one update channel ("stable" or "beta").
std::string desktop_update_feed_url(std::string_view channel);

// The install-claim hand-off page, opened in the user's browser: it calls `callback` with `token`.
// Both values are percent-encoded as query components, so neither can add or change a parameter.
std::string install_claim_handoff_url(std::string_view callback, std::string_view token);

// Where the signed install-claim completion is posted.
std::string install_claim_complete_url();

// Where the signed first-launch report is posted.
std::string first_launch_report_url();

}  // namespace tavren
