/*
 * Turns a Core update error into text at two levels. The message is built from the kind together
 * with the detail and app name stored in the error, and the runtime selection logs it; the summary
 * is a fixed sentence chosen by the kind alone. Neither switch has a default case, so a new kind
 * needs a case in both, and compilers can warn about one left out.
 */
#include "updates/core_update/types.h"

namespace tavren {

// Kinds whose text has no detail drop whatever the error holds. Where it is used, the detail comes
// last: staging_failed with "missing parent directory" gives "The Core update could not be staged:
// missing parent directory".
std::string core_update_error_message(const CoreUpdateError& error) {
  using Kind = CoreUpdateErrorKind;
  switch (error.kind) {
    case Kind::unsupported_platform: return "Core updates are unavailable on this platform";
    case Kind::release_feed_unavailable: return "The Core release feed could not be loaded: " + error.detail;
    case Kind::release_assets_missing: return "The Core release is missing required assets";
    case Kind::untrusted_asset_url: return "The Core release asset URL is not trusted";
    case Kind::invalid_manifest: return "The Core update manifest is invalid: " + error.detail;
    case Kind::integrity_failed: return "The Core update artifact failed integrity verification";
    case Kind::staging_failed: return "The Core update could not be staged: " + error.detail;
    case Kind::daemon_stop_failed: return "The running Core daemon could not be stopped safely";
    case Kind::preflight_failed: return "The Core candidate failed its bootstrap preflight: " + error.detail;
    case Kind::rolled_back: return "The Core update failed after activation and was rolled back: " + error.detail;
    // This kind and the next also read `harness`, so whoever creates such an error has to fill in
    // both texts.
    case Kind::approval_required:
      return "Protected app " + error.harness + " needs a fresh approval before it can be reconnected: " +
             error.detail;
    case Kind::rebind_failed:
      return "Protected app " + error.harness + " could not be reconnected: " + error.detail;
    case Kind::update_failed: return "The Core update failed: " + error.detail;
  }
  // Reached only for a value outside the listed kinds; the empty text keeps the function from
  // ending without a return value.
  return {};
}

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view core_update_error_summary(CoreUpdateErrorKind kind) {
  using Kind = CoreUpdateErrorKind;
  switch (kind) {
    case Kind::unsupported_platform: return "Automatic Core updates are not available on this platform.";
    case Kind::release_feed_unavailable: return "The Core release service could not be reached.";
    case Kind::release_assets_missing:
      return "No signed Core sidecar is published for the installed release channel on this platform yet.";
    // Three kinds share one sentence here; only the full message tells them apart.
    case Kind::untrusted_asset_url:
    case Kind::invalid_manifest:
    case Kind::integrity_failed: return "Desktop could not verify the downloaded Core.";
    case Kind::staging_failed: return "The Core update could not be staged locally.";
    case Kind::daemon_stop_failed: return "The current Core daemon could not be stopped safely.";
    case Kind::preflight_failed: return "The new Core did not pass Desktop's local checks.";
    case Kind::rolled_back:
      return "The new Tavren CLI did not come online, so the previous version was restored.";
    case Kind::approval_required: return "Reconnecting a protected app needed a fresh approval.";
    case Kind::rebind_failed: return "A protected app could not be reconnected after the update.";
    case Kind::update_failed: return "The existing Core installation could not update itself.";
  }
  return {};
}

}  // namespace tavren
