/*
 * Implements the hold on the tray-update-running flag and the check that reports itself
 * unavailable. A claim is live while its tray pointer is set; moving empties the source, so the
 * flag is cleared once, by the last holder.
 */
#include "app/tray_update_check.h"

#include <utility>

#include "app/tray_controller.h"
#include "app/tray_status.h"
#include "app/tray_update_actions.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr std::string_view unfinished_title = "The update check did not finish";
constexpr std::string_view unfinished_detail = "Nothing was changed. Your current Tavren CLI is still running.";
constexpr std::string_view unavailable_error = "Checking for updates is not available in this build yet.";

}  // namespace

// Does not set the flag; the caller must have claimed it already. The application must outlive the
// claim.
TrayUpdateClaim::TrayUpdateClaim(ApplicationHandle& app, std::shared_ptr<TrayController> tray)
    : app_(&app), tray_(std::move(tray)) {}

TrayUpdateClaim::TrayUpdateClaim(TrayUpdateClaim&& other) noexcept
    : app_(other.app_), tray_(std::exchange(other.tray_, nullptr)) {}

TrayUpdateClaim& TrayUpdateClaim::operator=(TrayUpdateClaim&& other) noexcept {
  // Self-assignment must not reach release(), which would clear the flag still in use. Otherwise
  // the claim held so far is dropped before the new one is taken.
  if (this != &other) {
    release();
    app_ = other.app_;
    tray_ = std::exchange(other.tray_, nullptr);
  }
  return *this;
}

TrayUpdateClaim::~TrayUpdateClaim() { release(); }

void TrayUpdateClaim::release() {
  // Emptied first, so a second call does nothing. The flag is cleared before the refresh because a
  // set flag leaves the item to its holder.
  const auto tray = std::exchange(tray_, nullptr);
  if (!tray) return;
  tray->clear_tray_update();
  refresh_tray_update_item(*app_);
}

bool NoTrayUpdateCheck::select_core_update_channel(std::optional<std::string_view> core_version) {
  const auto selection = resolve_core_executable();
  if (selection && selection->source != CoreRuntimeSource::override) return true;
  return core_channel_of_version(core_version) == CoreChannel::stable;
}

void NoTrayUpdateCheck::run_tray_update_check(ApplicationHandle& app, TrayUpdateClaim claim) {
  if (auto sessions = get_update_session_controller_state(app)) {
    // Starts from the current session, so fields not set here, such as the channel, keep their
    // values.
    UpdateSessionState session = read_update_session(*sessions);
    session.phase = UpdateSessionPhase::failed;
    session.percent = 100;
    session.title = std::string(unfinished_title);
    session.detail = std::string(unfinished_detail);
    session.error = std::string(unavailable_error);
    publish_update_session(*sessions, app, std::move(session));
  }
  claim.release();
}

std::shared_ptr<TrayUpdateCheck> make_tray_update_check() { return std::make_shared<CoreTrayUpdateCheck>(); }

}  // namespace tavren
