/*
 * Resolves and bootstraps the Core once, then hands that one result to the warmup outcome, the
 * tray and the window in turn; the window step falls away when the bootstrap carries no session
 * address.
 */
#include "app/post_switch_renewal.h"

#include "app/dashboard_handoff.h"
#include "app/startup_warmup.h"
#include "app/tray_status.h"
#include "core/core_bootstrap.h"
#include "core/core_process.h"

namespace tavren {

void renew_core_after_switch(ApplicationHandle& app) {
  auto resolved = resolve_and_bootstrap_core(core_deadline::bootstrap);
  if (!resolved) return;
  publish_warmup_ready_for_app(app, resolved->bootstrap, resolved->selection.source);
  refresh_tray_from_snapshot(app, resolved->bootstrap);
  if (const auto& url = resolved->bootstrap.dashboard.session_url) {
    (void)open_dashboard_in_window(app, *url, DashboardRoute::home);
  }
}

}  // namespace tavren
