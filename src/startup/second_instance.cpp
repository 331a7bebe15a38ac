/*
 * Handles a later launch inside the instance that is already running. Claim tokens are stored
 * first, then the window is shown, and slower work goes to threads that share ownership of the
 * services and refer to the application. The launch is recorded last, by whether a window existed
 * when it arrived.
 */
#include "startup/second_instance.h"

#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "core/diagnostics.h"
#include "startup/startup_services.h"
#include "startup/startup_threads.h"

namespace tavren {
namespace {

constexpr std::string_view second_instance_event = "desktop_second_instance";
constexpr std::string_view second_instance_phase = "native_setup";
constexpr std::string_view focused_outcome = "focused";
constexpr std::string_view focused_detail = "A second Desktop launch focused the already running window.";
constexpr std::string_view skipped_outcome = "skipped";
constexpr std::string_view window_missing_code = "window_missing";
constexpr std::string_view window_missing_detail = "A second Desktop launch arrived before the main window existed.";

// Arguments that yield no token are passed over, so ordinary switches and paths need no filtering
// beforehand.
void store_claim_tokens(const std::vector<std::string>& arguments, InstallClaim& claim) {
  for (const auto& argument : arguments) {
    if (auto token = claim.read_claim_deep_link(argument)) claim.store_pending_claim_token(std::move(*token));
  }
}

// False both without a warmup record and while that record has no bootstrap to show.
bool core_is_ready(ApplicationHandle& app) {
  const auto warmup = get_core_warmup_state(app);
  return warmup && warmup->peek_warmup_bootstrap().has_value();
}

}  // namespace

void handle_second_instance(ApplicationHandle& app, const std::vector<std::string>& arguments, const std::string&,
                            const std::shared_ptr<const StartupServices>& services) {
  // Stored before the hand-off thread can start, so that thread finds the new token.
  store_claim_tokens(arguments, *services->install_claim);
  // Read before the window is shown, so the event describes the state the launch met.
  const bool window_present = get_main_window(app) != nullptr;
  show_main_window(app);
  start_required_thread(services->start_thread, {}, [&app, services] {
    // Its daemon stop must not cut into the first warmup while that brings the daemon up.
    if (const auto warmup = get_core_warmup_state(app)) (void)warmup->wait_for_warmup_outcome();
    services->core_updates->run_post_switch_worker(app);
  });
  // Without a ready Core the token stays stored; run_startup_followup starts the same hand-off if
  // the warmup ends Ready.
  if (core_is_ready(app)) spawn_claim_handoff(app, services);
  if (window_present) {
    record_diagnostic_event(app, {.event = second_instance_event,
                                  .outcome = focused_outcome,
                                  .phase = second_instance_phase,
                                  .detail = focused_detail});
  } else {
    record_diagnostic_event(app, {.event = second_instance_event,
                                  .outcome = skipped_outcome,
                                  .code = window_missing_code,
                                  .phase = second_instance_phase,
                                  .detail = window_missing_detail});
  }
}

}  // namespace tavren
