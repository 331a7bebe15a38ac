#pragma once

// The install of a Desktop update that a check found: the gate that refuses while another update
// runs, and the worker that downloads, verifies and installs the package while it publishes the
// progress, then restarts into the new version or reports the failure.

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updates/desktop_update/updater.h"

namespace tavren {

class ApplicationHandle;
class DesktopUpdateController;
class TrayUpdateClaim;
class UpdateCoordinator;

inline constexpr std::string_view desktop_install_not_ready_text = "No Desktop update is ready to install.";
inline constexpr std::string_view desktop_install_other_update_text = "Finishing another update first. Try again in a moment.";
inline constexpr std::string_view desktop_install_in_progress_text = "A Desktop update is already in progress.";
inline constexpr std::string_view desktop_installing_message =
    "Installing the new version. Orvel Tavren restarts when it finishes.";
inline constexpr std::string_view desktop_update_gone_text = "The update is no longer available.";
inline constexpr std::string_view desktop_install_failed_message =
    "The update could not be installed, so the current version is still running. You can get the latest "
    "version from the Desktop download page.";
inline constexpr std::string_view desktop_installed_detail = "The verified Desktop update was installed; restarting into it.";
inline constexpr std::string_view desktop_update_install_failed_code = "desktop_update_install_failed";
inline constexpr std::string_view desktop_restart_refused_text = "The application could not be restarted into the new version.";

// The gate: none when the install worker was started on its own thread, else the refusal text
// ("No Desktop update is ready to install.", "Finishing another update first. Try again in a
// moment." or "A Desktop update is already in progress."). With `tray_claim`, the worker holds
// the tray's update claim and releases it when the install fails; a refused install leaves it
// with the caller. With `show_session` (the tray's hand-overs), the worker publishes the install's
// update session right after its "installing" status, so the session names the version and never
// covers the failure the worker may publish next.
std::expected<void, std::string> start_desktop_install(ApplicationHandle& app, DesktopUpdateController& controller);
std::expected<void, std::string> start_desktop_install(ApplicationHandle& app, DesktopUpdateController& controller,
                                                       TrayUpdateClaim* tray_claim, bool show_session = false);

// The download's progress: the bytes received and the last published percent.
struct DesktopInstallProgress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint8_t> last_percent{0};
};

// min(99, received × 100 / total), the product saturating; none without a known, non-zero total.
std::optional<std::uint8_t> desktop_install_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// The worker's body. `coordinator` is the one whose install claim the gate made (null when none is
// managed); `tray_claim` the tray's claim it was handed, if any; `show_session` as above.
// Returns only after a failure; after a success it asks the application to restart.
void run_desktop_install_worker(ApplicationHandle& app, std::shared_ptr<DesktopUpdateController> controller,
                                std::shared_ptr<UpdateCoordinator> coordinator,
                                std::unique_ptr<TrayUpdateClaim> tray_claim, bool show_session = false);

// Asks the feed again, downloads with progress, verifies and installs; a failure's display text
// otherwise ("The update is no longer available." when the feed offers nothing now).
std::expected<void, std::string> download_and_install_desktop_update(DesktopUpdater& updater,
                                                                     DesktopInstallProgress& progress,
                                                                     ApplicationHandle& app,
                                                                     DesktopUpdateController& controller);

// Run once by every copy when it has started: settles a switch of its install root to a new
// version (updates/desktop_update/pending_switch.h). The new copy confirms its start; the previous
// copy, started again after the new one failed, records the install's failure ("desktop_self_update",
// "failed", with the reason) and shows the failed status. `executable` is the running executable.
void settle_desktop_restart(ApplicationHandle& app, const std::filesystem::path& executable, std::uint64_t process_id);

}  // namespace tavren
