/*
 * Carries a release that is "ready" through download, installation and the request to restart.
 * start_desktop_install is the gate: it takes the coordinator's install claim, then the
 * controller's busy flag, and hands both to a detached worker along with any tray claim. The
 * worker asks the feed again, installs while publishing percentages, and asks for a restart. Its
 * failures meet in finish_failed_install, which publishes the failure and gives the claims back in
 * a fixed order. After the next start, settle_desktop_restart reports a switch that was rolled
 * back.
 */
#include "app/desktop_update_install.h"

#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "app/dashboard_handoff.h"
#include "app/desktop_update_check.h"
#include "app/tray_update_check.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "platform/paths.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/pending_switch.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"
#include "updates/update_session_run.h"

namespace tavren {
namespace {

// For an executable at root/1.4.0/app, `root` is the directory that holds the version folders and
// the current link, and `folder` is "1.4.0".
struct RunningCopy {
  std::filesystem::path root;
  std::string folder;
};

// The install root and version folder of the executable, when it runs in the install form.
std::optional<RunningCopy> running_copy_of(const std::filesystem::path& executable) {
  std::error_code error;
  // Resolves links first, so a copy started through the current link yields its real version
  // folder and not the name of the link.
  const auto resolved = std::filesystem::canonical(executable, error);
  if (error) return std::nullopt;
  RunningCopy copy{resolved.parent_path().parent_path(), resolved.parent_path().filename().string()};
  // symlink_status looks at the link itself instead of following it. A missing entry or an error
  // gives another file type, so `error` needs no test of its own here.
  if (std::filesystem::symlink_status(copy.root / desktop_install_current_link_name, error).type() !=
      std::filesystem::file_type::symlink) {
    return std::nullopt;
  }
  return copy;
}

void record_failed_install(ApplicationHandle& app, std::optional<std::string_view> version, std::string_view failure) {
  record_diagnostic_event(app, {.event = desktop_self_update_diagnostic,
                                .outcome = "failed",
                                .code = desktop_update_install_failed_code,
                                .core_version = version,
                                .detail = failure});
}

// The failure road's releases, in their order, on every way out of it.
void finish_failed_install(ApplicationHandle& app, DesktopUpdateController& controller, UpdateCoordinator* coordinator,
                           const DesktopUpdateStatus& kept, std::string_view failure,
                           std::unique_ptr<TrayUpdateClaim> tray_claim) {
  const std::optional<std::string_view> latest =
      kept.latest_version ? std::optional<std::string_view>(*kept.latest_version) : std::nullopt;
  record_failed_install(app, latest, failure);
  if (coordinator) coordinator->set_desktop_update_ready(false);
  // Starts from the status as it was before "installing" was published, so the failed status still
  // names the offered version.
  auto failed = kept;
  failed.phase = DesktopUpdatePhase::failed;
  failed.message = std::string(desktop_install_failed_message);
  failed.percent.reset();
  publish_desktop_update_status(controller, app, std::move(failed));
  // Released only after the failed status is out, so a check that claims the flag next cannot have
  // its own status overwritten by this one.
  controller.release_busy();
  if (const auto sessions = get_update_session_controller_state(app)) {
    publish_update_session(*sessions, app,
                           make_failed_update_session("app", ApprovalGateMode::none, 12, app.configuration().version,
                                                      kept.latest_version, UpdateProduct::desktop,
                                                      std::string(desktop_install_failed_message)));
    restore_native_frontend(app);
  }
  // An install that the tray's update hand-off started gives the tray's update claim back, so the
  // tray's update item reads as usual again.
  tray_claim.reset();  // dropping the claim gives it back
  // Comes last: a new check may already have published "ready" again, but start_desktop_install
  // keeps refusing until this claim is back.
  if (coordinator) coordinator->release_desktop_install();
}

}  // namespace

// With 150 of 200 bytes the result is 15000 / 200 = 75. A complete download would give 100 and is
// cut to 99, since the installation itself is still to come. An unknown or zero total gives none,
// which also avoids a division by zero.
std::optional<std::uint8_t> desktop_install_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The limit is tested before multiplying, because an unsigned product that overflows would wrap
  // round to a small percentage.
  const std::uint64_t scaled = received > max / 100 ? max : received * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(99, scaled / *total));
}

std::expected<void, std::string> start_desktop_install(ApplicationHandle& app, DesktopUpdateController& controller) {
  return start_desktop_install(app, controller, nullptr);
}

std::expected<void, std::string> start_desktop_install(ApplicationHandle& app, DesktopUpdateController& controller,
                                                       TrayUpdateClaim* tray_claim, bool show_session) {
  if (controller.read_status().phase != DesktopUpdatePhase::ready) {
    return std::unexpected(std::string(desktop_install_not_ready_text));
  }
  const auto coordinator = get_update_coordinator_state(app);
  // Without a coordinator this step is skipped, and the busy flag alone keeps installs apart.
  if (coordinator && !coordinator->try_claim_desktop_install()) {
    // Only the message of a status that is still "ready" changes: the install that holds the claim
    // may have published its "installing" since the phase was read.
    publish_desktop_update_change(controller, app, [](DesktopUpdateStatus& status) {
      if (status.phase == DesktopUpdatePhase::ready) status.message = std::string(desktop_install_other_update_text);
    });
    return std::unexpected(std::string(desktop_install_other_update_text));
  }
  if (!controller.try_claim_busy()) {
    // Gives back the claim taken just above. Otherwise this refusal would leave later installs
    // blocked by an install that never started.
    if (coordinator) coordinator->release_desktop_install();
    return std::unexpected(std::string(desktop_install_in_progress_text));
  }
  const auto shared_controller = get_desktop_update_controller_state(app);
  std::unique_ptr<TrayUpdateClaim> claim;
  // The caller's claim is moved only here, after the last refusal, which is what leaves it with
  // the caller when the gate says no.
  if (tray_claim) claim = std::make_unique<TrayUpdateClaim>(std::move(*tray_claim));
  // The worker keeps the controller alive; a controller that is not the managed one (tests) is
  // lent without ownership.
  std::shared_ptr<DesktopUpdateController> worker_controller =
      shared_controller.get() == &controller ? shared_controller
                                             : std::shared_ptr<DesktopUpdateController>(&controller, [](auto*) {});
  // The lambda is mutable so that the claim can be moved on into the worker. The application is
  // captured by reference and must outlive this detached thread.
  std::thread([&app, worker_controller, coordinator, claim = std::move(claim), show_session]() mutable {
    run_desktop_install_worker(app, worker_controller, coordinator, std::move(claim), show_session);
  }).detach();
  return {};
}

std::expected<void, std::string> download_and_install_desktop_update(DesktopUpdater& updater,
                                                                     DesktopInstallProgress& progress,
                                                                     ApplicationHandle& app,
                                                                     DesktopUpdateController& controller) {
  // The status holds only a version text, while the installation needs the release itself, so the
  // feed is asked once more. The offer may have gone or changed since the check.
  auto offered = updater.check();
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (!*offered) return std::unexpected(std::string(desktop_update_gone_text));
  const auto step = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    // fetch_add returns the count before this piece, so the piece is added again to get the bytes
    // received so far.
    const auto received = progress.received.fetch_add(piece, std::memory_order_acq_rel) + piece;
    const auto percent = desktop_install_percent(received, total);
    if (!percent) return;
    // Publishes only when the whole percent changes. With a total of 1000 bytes in pieces of 4,
    // the first two give 0, which matches the starting value, and the third gives 12 * 100 / 1000
    // = 1 and is published.
    if (progress.last_percent.exchange(*percent, std::memory_order_acq_rel) == *percent) return;
    auto status = controller.read_status();
    // A percentage belongs only to an "installing" status; if another phase has been published
    // meanwhile, it is left untouched.
    if (status.phase != DesktopUpdatePhase::installing) return;
    status.percent = *percent;
    publish_desktop_update_status(controller, app, std::move(status));
  };
  return updater.download_and_install(**offered, step);
}

void run_desktop_install_worker(ApplicationHandle& app, std::shared_ptr<DesktopUpdateController> controller,
                                std::shared_ptr<UpdateCoordinator> coordinator,
                                std::unique_ptr<TrayUpdateClaim> tray_claim, bool show_session) {
  // Taken before "installing" is published. The failure road builds its status from this copy, and
  // both roads take the version for the diagnostic from it.
  const auto kept = controller->read_status();
  auto installing = kept;
  installing.phase = DesktopUpdatePhase::installing;
  installing.message = std::string(desktop_installing_message);
  installing.percent = 0;
  publish_desktop_update_status(*controller, app, std::move(installing));
  if (show_session) publish_desktop_install_session(app);

  DesktopInstallProgress progress;
  // A default std::expected<void, ...> counts as success, so a new road through the block below
  // must assign a result when it fails.
  std::expected<void, std::string> result;
  try {
    if (auto updater = build_desktop_updater(app); !updater) {
      result = std::unexpected(std::move(updater.error()));
    } else {
      result = download_and_install_desktop_update(**updater, progress, app, *controller);
    }
  } catch (const std::exception& error) {
    // The install thread ends through the failure road, never by ending the process.
    result = std::unexpected(std::string("The install stopped: ") + error.what());
  }

  if (result) {
    const std::optional<std::string_view> latest =
        kept.latest_version ? std::optional<std::string_view>(*kept.latest_version) : std::nullopt;
    record_diagnostic_event(app, {.event = desktop_self_update_diagnostic,
                                  .outcome = "installed",
                                  .core_version = latest,
                                  .detail = desktop_installed_detail});
    // The busy flag is held until the restart is asked for, so that no check starts in between.
    if (app.restart_application()) {
      controller->release_busy();
      return;
    }
    // The restart could not even be asked for: the switch is undone, and the install failed.
    if (const auto executable = platform::current_executable_path()) {
      // Undoing the switch needs the install root and version folder. When the executable does not
      // run in the install form there is neither, and only the failure is reported.
      if (const auto copy = running_copy_of(*executable)) abandon_pending_desktop_switch(copy->root, copy->folder);
    }
    // Turns the successful installation into a failure, so that control runs on into the common
    // failure road below.
    result = std::unexpected(std::string(desktop_restart_refused_text));
  }
  finish_failed_install(app, *controller, coordinator.get(), kept, result.error(), std::move(tray_claim));
}

void settle_desktop_restart(ApplicationHandle& app, const std::filesystem::path& executable, std::uint64_t process_id) {
  const auto copy = running_copy_of(executable);
  // A copy that does not run in the install form has no switch to settle.
  if (!copy) return;
  const auto outcome = settle_desktop_switch(copy->root, copy->folder, process_id);
  if (outcome.kind != DesktopSwitchOutcome::Kind::rolled_back) return;
  // Recorded before the controller is looked up, so the diagnostic is kept even when no controller
  // is managed to show the failed status.
  record_failed_install(app, outcome.version, outcome.reason);
  const auto controller = get_desktop_update_controller_state(app);
  if (!controller) return;
  publish_desktop_update_change(*controller, app, [&](DesktopUpdateStatus& status) {
    status.phase = DesktopUpdatePhase::failed;
    status.latest_version = outcome.version;
    status.message = std::string(desktop_install_failed_message);
    status.percent.reset();
  });
}

}  // namespace tavren
