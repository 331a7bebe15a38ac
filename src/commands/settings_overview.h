#pragma once

// `desktop_get_settings_overview`: every fact the settings and diagnostics screens show, in one
// record. The window asks for it on every focus, so the collections are coalesced: one runs at a
// time, the calls that arrive meanwhile share the next one, and the Core's resolution and version
// probe are reused for a short time, so focus changes never stack Core runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_definition.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "core/core_error.h"
#include "core/core_executable.h"
#include "core/desktop_snapshot.h"
#include "core/notifications.h"
#include "core/preferences.h"
#include "updates/desktop_update/status.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view settings_overview_failed_text = "Desktop could not read its settings state.";

struct SettingsOverview {
  std::string app_version;
  std::string desktop_channel;  // "stable" or "beta"
  std::optional<std::string> core_version;
  std::string core_kind;  // "override", "managed", "bundled" or "unresolved"
  std::string core_channel;  // "stable" or "alpha"
  bool core_channel_follows_preference = false;
  std::string platform;
  std::string architecture;
  std::optional<std::string> last_support_code;
  DesktopPreferences preferences;
  std::optional<PolicyObservation> policy_observation;
  NotificationPermission notification_permission = NotificationPermission::unknown;
  CoreUpdateStatus core_update;
  DesktopUpdateStatus desktop_update;

  bool operator==(const SettingsOverview&) const = default;
};

// The fourteen keys in order; the optional texts and the observation as null when absent.
nlohmann::ordered_json settings_overview_to_json(const SettingsOverview& overview);

// The slow facts of an overview, the Core's resolution and its `--version` probe, kept for a
// short time. Thread-safe; a lookup that must run the Core holds the lock while it runs, so
// concurrent lookups wait for that one run instead of starting their own.
class CoreFactsCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Resolve = std::function<CoreResult<CoreRuntimeSelection>()>;
  using Probe = std::function<CoreResult<std::string>(const std::filesystem::path&)>;

  static constexpr std::chrono::seconds default_reuse{5};

  CoreFactsCache();  // the real resolution and probe, the steady clock, the default reuse
  CoreFactsCache(Resolve resolve, Probe probe, Now now, Clock::duration reuse = default_reuse);

  // The resolved Core, or none when no usable Core resolves (the error is dropped).
  std::optional<CoreRuntimeSelection> resolution();
  // The version the Core at that path prints, or none when the probe failed.
  std::optional<std::string> probed_version(const std::filesystem::path& executable);

 private:
  template <class Value>
  struct Kept {
    Value value;
    Clock::time_point at;
  };
  bool fresh(Clock::time_point at) const;

  Resolve resolve_;
  Probe probe_;
  Now now_;
  Clock::duration reuse_;
  std::mutex mutex_;
  std::optional<Kept<std::optional<CoreRuntimeSelection>>> resolution_;
  std::optional<Kept<std::pair<std::filesystem::path, std::optional<std::string>>>> probe_result_;
};

// The blocking body: reads every source, each falling back to a value of its own; never fails.
SettingsOverview collect_settings_overview(ApplicationHandle& app, CoreFactsCache& core_facts);

// One collection at a time: a call that arrives while one runs waits for it to end and is then
// answered by the next collection (which every call that waited shares), so each answer was read
// after its call arrived. A collection that ends without a result rejects its calls with
// "Desktop could not read its settings state.".
class SettingsOverviewCollector : public std::enable_shared_from_this<SettingsOverviewCollector> {
 public:
  // The overview written as compact JSON (a throw counts as no result).
  using Work = std::function<std::string()>;

  void request(const CommandRuntime& runtime, Responder responder, Work work);

  CoreFactsCache& core_facts() { return core_facts_; }

 private:
  void start(CommandRuntime runtime, std::vector<Responder> batch, Work work);

  std::mutex mutex_;
  bool running_ = false;
  std::vector<Responder> queued_;
  CoreFactsCache core_facts_;
};

// The application's collector, managed on first use.
std::shared_ptr<SettingsOverviewCollector> get_settings_overview_collector(ApplicationHandle& app);

// desktop_get_settings_overview.
std::span<const CommandDefinition> settings_overview_commands();

}  // namespace tavren
