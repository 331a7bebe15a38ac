/*
 * Runs one Core update check from start to end and turns its result into a status for the user.
 * The check takes the controller's update lock, reads the previous status, and finds the current
 * version and the source of the Core. A shipped Core ends there with the packaged status;
 * otherwise an interim status is published, the releases are looked up at most twice, and the
 * outcome goes to the state file and then to the controller. Failures become status texts or are
 * passed over, so an error in the lookup still ends in a published status.
 */
#include "updates/core_update/core_update_check.h"

#include <mutex>
#include <thread>
#include <utility>

#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/support.h"
#include "updates/update_time.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view managed_externally_status = "managed_externally";
constexpr std::string_view packaged_status = "packaged";
constexpr std::string_view checking_status = "checking";
constexpr std::string_view current_status = "current";
constexpr std::string_view publishing_status = "publishing";
constexpr std::string_view failed_status = "failed";

constexpr std::string_view bundled_platform_message =
    "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.";
constexpr std::string_view checking_head = "Checking for the latest verified Tavren CLI ";
constexpr std::string_view checking_tail = " release.";
constexpr std::string_view on_latest_head = "Tavren CLI is on the latest ";
constexpr std::string_view on_latest_tail = " release.";
constexpr std::string_view available_head = "Tavren CLI ";
constexpr std::string_view available_tail = " is available. Use Install update to apply it.";
constexpr std::string_view available_listing_middle = " is available. A newer listing (";
constexpr std::string_view available_listing_apply = ") is still publishing. Use Install update to apply ";
constexpr std::string_view available_listing_tail = " now.";
constexpr std::string_view publishing_head = "Tavren CLI ";
constexpr std::string_view publishing_middle =
    " is still publishing. Check for updates again in a minute. This computer stays on ";
constexpr std::string_view publishing_tail = " until that release is installable.";
constexpr std::string_view failed_head =
    "The Core update check did not finish. The installed runtime was not changed. ";

std::string on_latest_message(CoreChannel channel) {
  return std::string(on_latest_head) + std::string(core_channel_name(channel)) + std::string(on_latest_tail);
}

std::string publishing_message(std::string_view listing, std::string_view current) {
  return std::string(publishing_head) + std::string(listing) + std::string(publishing_middle) + std::string(current) +
         std::string(publishing_tail);
}

// An empty text counts as missing, so the search for a version moves on to its next source instead
// of stopping at a blank one.
bool is_present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The first present and non-empty of the pointer's version, the previous status's and the
// resolved Core's own, probed within what is left of the budget.
std::optional<std::string> current_core_version(ApplicationHandle& app, const CoreUpdateStatus& previous,
                                                const CoreResult<CoreRuntimeSelection>& selection,
                                                Clock::time_point deadline) {
  // The two sources already at hand come first; the probe of the Core itself is the last resort,
  // because it may take time out of the check's budget.
  if (auto managed = read_managed_core_version(app); is_present(managed)) return managed;
  if (is_present(previous.current_version)) return previous.current_version;
  if (!selection) return std::nullopt;
  // The probe gets the smaller of the remaining budget and its own limit. With nothing left it is
  // skipped and the version stays unknown.
  const auto left = std::min<Clock::duration>(deadline - Clock::now(), core_deadline::version);
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto probed = probe_core_version(selection->path, left);
  if (!probed || probed->empty()) return std::nullopt;
  return std::move(*probed);
}

// Best effort: when the paths, the directories or the write fail, the check goes on and its status
// is still published. The caller holds the update lock, which keeps other checks from changing the
// file between the read and the write here.
void record_check_in_state_file(ApplicationHandle& app, const CoreUpdateStatus& final_status, const std::string& now) {
  auto paths = resolve_core_update_paths(app);
  if (!paths || !create_core_update_dirs(*paths)) return;
  // Starts from the stored state so that fields this check does not touch survive; a file that
  // cannot be read is replaced by a fresh state.
  PersistentUpdateState state = read_core_update_state(paths->state).value_or(PersistentUpdateState{});
  if (state.schema.empty()) state.schema = std::string(core_update_state_schema);
  state.last_checked_at = now;
  // An unknown version leaves the last recorded one in place.
  if (final_status.current_version) replace_text_if_changed(state.last_version, *final_status.current_version);
  (void)write_core_update_state(paths->state, state);
}

}  // namespace

std::string make_bundled_core_platform_message() { return std::string(bundled_platform_message); }

CoreUpdateStatus make_packaged_core_update_status(std::optional<std::string> current_version) {
  return {std::string(packaged_status), make_bundled_core_platform_message(), std::move(current_version),
          std::nullopt, std::nullopt, std::nullopt};
}

// Works only from its arguments, without clock, file or lock. The time of the last update is
// carried over on each path, since a check installs nothing.
CoreUpdateStatus core_update_status_after_discovery(const CoreUpdateResult<DiscoveredCoreRelease>& discovery,
                                                    CoreChannel channel,
                                                    const std::optional<std::string>& current_version,
                                                    const CoreUpdateStatus& previous, const std::string& now) {
  CoreUpdateStatus status;
  status.current_version = current_version;
  status.last_checked_at = now;
  status.last_updated_at = previous.last_updated_at;
  if (!discovery) {
    // A failed lookup learned nothing new, so the latest version known before stays on show.
    status.latest_version = previous.latest_version;
    // A release without its assets cannot be installed yet, so it is reported as being up to date
    // and not as a failed check.
    if (discovery.error().kind == CoreUpdateErrorKind::release_assets_missing) {
      status.status = std::string(current_status);
      status.message = on_latest_message(channel);
    } else {
      status.status = std::string(failed_status);
      status.message = std::string(failed_head) + std::string(core_update_error_summary(discovery.error()));
    }
    return status;
  }
  const std::string& release = discovery->candidate.version_text;
  const std::optional<std::string>& listing = discovery->candidate.newer_listing;
  const auto current = current_version ? parse_core_version(*current_version) : std::nullopt;
  const auto release_version = parse_core_version(release);
  // An unknown or unparsable current version makes the release the latest. If the current version
  // parses, the release must parse too and be strictly newer. The false case thus implies that
  // current_version holds a value, which the next line relies on.
  const bool release_is_latest = !current || (release_version && *release_version > *current);
  const std::string latest = release_is_latest ? release : *current_version;
  status.latest_version = latest;

  // The texts are compared from here on. With current 1.5.0 and release 1.4.0, latest is 1.5.0 and
  // the status says up to date; with current 1.4.0 and release 1.5.0, latest is 1.5.0 and equals
  // the release, so it is offered.
  const bool latest_is_release = latest == release;
  const bool latest_is_current = current_version && latest == *current_version;
  // Nothing installable is newer than the current version, but a newer listing exists, so the user
  // is told to wait for it.
  if (latest_is_current && listing) {
    status.status = std::string(publishing_status);
    status.message = publishing_message(*listing, *current_version);
  } else if (latest_is_current || !latest_is_release) {
    status.status = std::string(current_status);
    status.message = on_latest_message(channel);
  } else if (listing) {
    // An available update keeps the status "current"; the message and the differing latest_version
    // are what tell it apart from being up to date.
    status.status = std::string(current_status);
    status.message = std::string(available_head) + release + std::string(available_listing_middle) + *listing +
                     std::string(available_listing_apply) + release + std::string(available_listing_tail);
  } else {
    status.status = std::string(current_status);
    status.message = std::string(available_head) + release + std::string(available_tail);
  }
  return status;
}

CoreUpdateResult<DiscoveredCoreRelease> discover_with_retry(CoreChannel channel, const CoreUpdateCheckSettings& settings,
                                                            Clock::time_point deadline) {
  const CoreReleaseDiscovery discover = settings.discover ? settings.discover
                                                          : CoreReleaseDiscovery([](CoreChannel channel, Clock::time_point deadline) {
                                                              ReleaseDiscoverySettings discovery;
                                                              discovery.deadline = deadline;
                                                              return discover_core_releases(channel, discovery);
                                                            });
  auto first = discover(channel, deadline);
  // Only a success without a newer listing ends the search at once; a listing still publishing may
  // have become installable after the pause.
  if (first && !first->candidate.newer_listing) return first;
  if (settings.sleep_for) {
    settings.sleep_for(core_discovery_retry_pause);
  } else {
    std::this_thread::sleep_for(core_discovery_retry_pause);
  }
  // The same deadline applies again, so the second attempt gets only what the first one and the
  // pause have left.
  auto second = discover(channel, deadline);
  if (second) return second;
  // The first result may be a success with a newer listing; returning it keeps that release when
  // the second attempt fails.
  return first;
}

CoreUpdateStatus check_core_update(ApplicationHandle& app, CoreUpdateController& controller,
                                   const CoreUpdateCheckSettings& settings) {
  // 1. Left to the user's own setup: no lock, no file, no publication.
  if (const CoreUpdateStatus found = read_core_update_status(controller); found.status == managed_externally_status) {
    return found;
  }
  // 2. The lock first, then the status: a check that waited works from what the last one published.
  std::unique_lock lock(controller.update_lock());
  // The budget starts once the lock is held, so time spent waiting for another check does not
  // shorten this one.
  const auto deadline = Clock::now() + settings.budget;
  const CoreUpdateStatus previous = read_core_update_status(controller);
  // Tested again because the status may have changed while this thread waited for the lock.
  if (previous.status == managed_externally_status) return previous;

  // 3.-5.
  const auto selection = settings.resolve ? settings.resolve() : resolve_core_executable();
  const std::optional<std::string> current = current_core_version(app, previous, selection, deadline);
  // A Core that could not be resolved is not shipped either, so it takes the release road, as an
  // override does.
  const bool shipped = selection && selection->source != CoreRuntimeSource::override;
  const CoreChannel channel = shipped ? CoreChannel::stable : core_channel_of_version(current);

  // 6. A Core the Desktop ships comes with a newer Desktop.
  if (shipped) {
    CoreUpdateStatus packaged = make_packaged_core_update_status(current);
    // This road ends before the state file is touched, so a packaged Core records no check time.
    set_core_update_status(controller, packaged);
    return packaged;
  }

  // 7. The interim status.
  set_core_update_status(controller, {std::string(checking_status),
                                      std::string(checking_head) + std::string(core_channel_name(channel)) +
                                          std::string(checking_tail),
                                      current, previous.latest_version, previous.last_checked_at,
                                      previous.last_updated_at});
  // Taken before the lookup, so the recorded time is when the search began. Unlike the other hooks
  // in the settings, `now` has no fallback and must be callable.
  const std::string now = format_update_timestamp(settings.now());

  // 8.-11.
  const auto discovery = discover_with_retry(channel, settings, deadline);
  CoreUpdateStatus final_status = core_update_status_after_discovery(discovery, channel, current, previous, now);
  // The file is written before the status is published, so whoever sees the final status finds the
  // attempt to record it already made.
  record_check_in_state_file(app, final_status, now);
  set_core_update_status(controller, final_status);
  return final_status;
}

}  // namespace tavren
