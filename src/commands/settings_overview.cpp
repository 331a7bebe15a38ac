/*
 * Gathers the facts for the settings screens into one record and answers with it as JSON. A
 * request goes to the application's shared collector, which runs the collection on a blocking
 * worker, answers the whole batch, and then starts another round if calls queued up meanwhile. The
 * collection reads preferences, update controllers, warmup and platform, and takes the slow Core
 * facts from a cache owned by the collector. The collector's mutex guards its running flag and
 * queue; the cache has a mutex of its own.
 */
#include "commands/settings_overview.h"

#include <utility>

#include "app/startup_warmup.h"
#include "core/application_configuration.h"
#include "core/core_live_status.h"
#include "core/core_version.h"
#include "core/diagnostics.h"
#include "platform/platform_facts.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

constexpr std::string_view unresolved_kind = "unresolved";

// Turns an empty text into an absent one, so that a blank version counts as unknown and the next
// source gets its turn.
std::optional<std::string> nonempty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Step 12: the status reader's last merged read without waiting, else the warmup's ready one.
std::optional<PolicyObservation> observe_policy(ApplicationHandle& app) {
  // Taken once, so both possible sources are judged against the same moment.
  const auto now = std::chrono::system_clock::now();
  if (const auto reader = get_core_status_reader_state(app)) {
    if (const auto merged = reader->try_last_result()) {
      // A merged read that yields no observation does not end the search; the warmup is still
      // asked.
      if (auto observation = summarize_policy_observation(*merged, now)) return observation;
    }
  }
  if (const auto warmup = get_core_warmup_state(app)) {
    if (const auto ready = warmup->peek_warmup_bootstrap()) return summarize_policy_observation(*ready, now);
  }
  return std::nullopt;
}

void run_get_settings_overview(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  auto collector = get_settings_overview_collector(call.app);
  // The work holds the collector by shared pointer, since it uses the collector's cache on another
  // thread after this handler has returned.
  collector->request(call.runtime, std::move(call.responder), [&app = call.app, collector] {
    return settings_overview_to_json(collect_settings_overview(app, collector->core_facts())).dump();
  });
}

constexpr CommandDefinition commands[] = {
    {"desktop_get_settings_overview", CommandMode::async, ReplyKind::value, &run_get_settings_overview},
};

}  // namespace

nlohmann::ordered_json settings_overview_to_json(const SettingsOverview& overview) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the reply.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["appVersion"] = overview.app_version;
  json["desktopChannel"] = overview.desktop_channel;
  json["coreVersion"] = optional_text(overview.core_version);
  json["coreKind"] = overview.core_kind;
  json["coreChannel"] = overview.core_channel;
  json["coreChannelFollowsPreference"] = overview.core_channel_follows_preference;
  json["platform"] = overview.platform;
  json["architecture"] = overview.architecture;
  json["lastSupportCode"] = optional_text(overview.last_support_code);
  json["preferences"] = desktop_preferences_to_json(overview.preferences);
  json["policyObservation"] =
      overview.policy_observation ? policy_observation_to_json(*overview.policy_observation) : nullptr;
  json["notificationPermission"] = notification_permission_name(overview.notification_permission);
  json["coreUpdate"] = core_update_status_to_json(overview.core_update);
  json["desktopUpdate"] = desktop_update_status_to_json(overview.desktop_update);
  return json;
}

CoreFactsCache::CoreFactsCache()
    : CoreFactsCache([] { return resolve_core_executable(); },
                     [](const std::filesystem::path& executable) { return probe_core_version(executable); },
                     Clock::now) {}

CoreFactsCache::CoreFactsCache(Resolve resolve, Probe probe, Now now, Clock::duration reuse)
    : resolve_(std::move(resolve)), probe_(std::move(probe)), now_(std::move(now)), reuse_(reuse) {}

// With the default reuse of 5 s, a value aged 4.9 s is still used and one aged exactly 5 s is not.
// A negative age, possible with a supplied clock that steps back, counts as stale.
bool CoreFactsCache::fresh(Clock::time_point at) const {
  const auto age = now_() - at;
  return age >= Clock::duration::zero() && age < reuse_;
}

// A failed resolution is kept as an empty value too, so repeated calls within the reuse time do
// not resolve again. The lock is held while the resolver runs, so the resolver must not call back
// into this cache.
std::optional<CoreRuntimeSelection> CoreFactsCache::resolution() {
  std::scoped_lock lock(mutex_);
  if (resolution_ && fresh(resolution_->at)) return resolution_->value;
  auto resolved = resolve_();
  std::optional<CoreRuntimeSelection> selection;
  if (resolved) selection = std::move(*resolved);
  // Stamped after the resolver returns, so its own running time does not shorten the reuse.
  resolution_ = {selection, now_()};
  return selection;
}

std::optional<std::string> CoreFactsCache::probed_version(const std::filesystem::path& executable) {
  std::scoped_lock lock(mutex_);
  // There is one slot, keyed by path: asking for another executable replaces the earlier result
  // even if that was still fresh. Failed probes are kept as well.
  if (probe_result_ && probe_result_->value.first == executable && fresh(probe_result_->at)) {
    return probe_result_->value.second;
  }
  auto probed = probe_(executable);
  std::optional<std::string> version;
  if (probed) version = std::move(*probed);
  probe_result_ = {{executable, version}, now_()};
  return version;
}

SettingsOverview collect_settings_overview(ApplicationHandle& app, CoreFactsCache& core_facts) {
  SettingsOverview overview;
  const std::string& app_version = app.configuration().version;
  overview.preferences = load_preferences_or_default(app);
  const auto selection = core_facts.resolution();
  const auto core_updates = get_core_update_controller_state(app);
  overview.core_update = core_updates ? read_core_update_status(*core_updates) : make_default_core_update_status();

  // The version comes from the first source that has one: the managed install, then the update
  // status, then the executable itself. The probe is last because it may have to run the Core.
  overview.core_version = nonempty(read_managed_core_version(app));
  if (!overview.core_version) overview.core_version = nonempty(overview.core_update.current_version);
  if (!overview.core_version && selection) overview.core_version = core_facts.probed_version(selection->path);

  // Managed and bundled Cores are reported on the stable channel whatever their version says. With
  // another source, or no resolved Core, the channel is derived from the version found above, so
  // that lookup must come first.
  const bool follows = selection && (selection->source == CoreRuntimeSource::managed ||
                                     selection->source == CoreRuntimeSource::bundled);
  overview.core_kind = selection ? std::string(core_runtime_source_text(selection->source))
                                 : std::string(unresolved_kind);
  overview.core_channel = follows ? std::string(core_channel_name(CoreChannel::stable))
                                  : std::string(core_channel_name(core_channel_of_version(overview.core_version)));
  overview.core_channel_follows_preference = follows;
  overview.desktop_channel = std::string(
      desktop_update_channel_name(parse_desktop_update_channel(overview.preferences.update_channel, app_version)));
  overview.app_version = app_version;
  overview.platform = platform::operating_system_name();
  overview.architecture = platform::architecture_name();
  overview.last_support_code = last_support_code();
  overview.notification_permission = read_notification_permission(app);
  overview.policy_observation = observe_policy(app);
  const auto desktop_updates = get_desktop_update_controller_state(app);
  overview.desktop_update =
      desktop_updates ? read_desktop_update_status(*desktop_updates) : make_default_desktop_update_status(app_version);
  return overview;
}

void SettingsOverviewCollector::request(const CommandRuntime& runtime, Responder responder, Work work) {
  std::unique_lock lock(mutex_);
  // Only the responder is queued; this call's work is dropped and the running round's work is used
  // again. Callers must therefore pass equivalent work.
  if (running_) {
    queued_.push_back(std::move(responder));
    return;
  }
  running_ = true;
  // Released before starting, because the completion callback locks the same non-recursive mutex.
  lock.unlock();
  std::vector<Responder> batch;
  batch.push_back(std::move(responder));
  start(runtime, std::move(batch), std::move(work));
}

void SettingsOverviewCollector::start(CommandRuntime runtime, std::vector<Responder> batch, Work work) {
  // The callback keeps the collector alive until the round ends, which requires the collector to
  // be owned by a shared pointer. It also keeps a copy of the work for a following round.
  run_blocking(runtime, [work] { return work(); },
               [self = shared_from_this(), runtime, batch = std::move(batch),
                work](std::optional<std::string> json) mutable {
                 for (auto& responder : batch) {
                   if (json) {
                     responder.resolve_serialized(*json);
                   } else {
                     responder.reject(settings_overview_failed_text);
                   }
                 }
                 // Checking the queue and clearing the flag under one lock means that no call can
                 // queue itself just as the collector goes idle and then wait forever.
                 std::unique_lock lock(self->mutex_);
                 if (self->queued_.empty()) {
                   self->running_ = false;
                   return;
                 }
                 // The flag stays set while the queue is taken. If B and C arrived during A's
                 // round, both are answered by the next one, and a later D queues for the round
                 // after that.
                 std::vector<Responder> next = std::exchange(self->queued_, {});
                 lock.unlock();
                 self->start(std::move(runtime), std::move(next), std::move(work));
               });
}

std::shared_ptr<SettingsOverviewCollector> get_settings_overview_collector(ApplicationHandle& app) {
  auto& store = app.controllers();
  if (auto collector = store.get<SettingsOverviewCollector>()) return collector;
  store.manage(std::make_shared<SettingsOverviewCollector>());
  // Read back from the store, so the caller gets the instance the store holds.
  return store.get<SettingsOverviewCollector>();
}

std::span<const CommandDefinition> settings_overview_commands() { return commands; }

}  // namespace tavren
