#pragma once

// The "Check for Updates…" worker that the tray menu and the app menu start, and the hold on the
// tray-update-running flag that it is handed. make_tray_update_check() gives this build's check,
// CoreTrayUpdateCheck (tray_update_actions.h); tests also use NoTrayUpdateCheck.

#include <memory>
#include <optional>
#include <string_view>

namespace tavren {

class ApplicationHandle;
class TrayController;

// Holds the tray-update-running flag that start_update_check_from_menu set. While it lives the
// flag stays set (the status refresh skips its passes, the update item is left to its holder);
// destroying it clears the flag and refreshes the update item, so every road that drops it, a
// failed one included, gives the item back. Move it on to work that goes on elsewhere (a Desktop
// install) to keep the flag set until that work ends.
class TrayUpdateClaim {
 public:
  TrayUpdateClaim(ApplicationHandle& app, std::shared_ptr<TrayController> tray);
  TrayUpdateClaim(TrayUpdateClaim&& other) noexcept;
  TrayUpdateClaim& operator=(TrayUpdateClaim&& other) noexcept;
  TrayUpdateClaim(const TrayUpdateClaim&) = delete;
  TrayUpdateClaim& operator=(const TrayUpdateClaim&) = delete;
  ~TrayUpdateClaim();

  // Clears the flag and refreshes the update item now; nothing when released already.
  void release();

 private:
  ApplicationHandle* app_ = nullptr;
  std::shared_ptr<TrayController> tray_;
};

class TrayUpdateCheck {
 public:
  virtual ~TrayUpdateCheck() = default;
  // The Core update channel for the displayed Core version: true for stable, false for alpha.
  virtual bool select_core_update_channel(std::optional<std::string_view> core_version) = 0;
  // The worker's body, on its own thread, after the "preparing" session was published. Owns the
  // flag through `claim`.
  virtual void run_tray_update_check(ApplicationHandle& app, TrayUpdateClaim claim) = 0;
};

// A check that checks nothing: the session ends "failed" ("Checking for updates is not
// available in this build yet.") and the claim is released, so the item reads "Check for
// Updates…" again. The channel is stable for a managed or bundled Core, else the version's.
class NoTrayUpdateCheck final : public TrayUpdateCheck {
 public:
  bool select_core_update_channel(std::optional<std::string_view> core_version) override;
  void run_tray_update_check(ApplicationHandle& app, TrayUpdateClaim claim) override;
};

std::shared_ptr<TrayUpdateCheck> make_tray_update_check();

}  // namespace tavren
