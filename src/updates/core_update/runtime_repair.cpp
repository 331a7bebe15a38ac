/*
 * Returns the desktop app from its managed Core to the bundled one in two calls: selecting a
 * verified bundled path, then repairing with that path. The repair changes two pieces of state
 * that must move together, the cached managed path in memory and "current.json" on disk, and a
 * failed bootstrap rolls both back. The daemon is stopped before either is touched, because the
 * stop still needs the cached path. Once the bootstrap has succeeded, nothing later turns the
 * repair into an error.
 */
#include "updates/core_update/runtime_repair.h"

#include <optional>
#include <system_error>

#include "core/app_data_dir.h"
#include "core/core_bootstrap.h"
#include "core/core_executable.h"
#include "core/state_file.h"
#include "core/diagnostics.h"
#include "platform/environment.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using Kind = RuntimeRepairErrorKind;

constexpr std::string_view runtime_folder_name = "core";
constexpr std::string_view pointer_file_name = "current.json";

constexpr std::string_view started_status = "started";
constexpr std::string_view external_override_status = "external-override";
constexpr std::string_view bundled_status = "bundled";


// The default sink is an empty std::function, and calling one throws, hence the test.
void report(const RepairStatusSink& status, std::string_view word) {
  if (status) status(word);
}

// "unknown" stays apart from "missing" so that a path that can't be examined stops the repair
// instead of passing for an absent one.
enum class Entry { missing, file, directory, unknown };

// What lies at the path, links not followed (a link counts as a file: it is moved, never read).
Entry look_at(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // An absent path can come back with the error code set as well, so the type is tested first; in
  // the other order a missing pointer would end the repair as kind 2.
  if (status.type() == fs::file_type::not_found) return Entry::missing;
  if (error) return Entry::unknown;
  if (status.type() == fs::file_type::directory) return Entry::directory;
  return Entry::file;
}

// Sets "current.json" aside as the backup; whether it did, or kind 2.
RuntimeRepairResult<bool> set_pointer_aside(const fs::path& pointer, const fs::path& backup) {
  switch (look_at(pointer)) {
    // With no pointer to save, this returns before the backup is looked at, so a backup from an
    // earlier repair stays in place.
    case Entry::missing: return false;
    case Entry::file: break;
    case Entry::directory:
    case Entry::unknown: return std::unexpected(Kind::state_unavailable);
  }
  switch (look_at(backup)) {
    case Entry::missing: break;
    case Entry::file: {
      std::error_code error;
      fs::remove(backup, error);  // removes a link itself, never its target
      // Only the error code counts: a backup that vanished since the look makes remove return
      // false without an error, which is fine here.
      if (error) return std::unexpected(Kind::state_unavailable);
      break;
    }
    case Entry::directory:
    case Entry::unknown: return std::unexpected(Kind::state_unavailable);
  }
  std::error_code error;
  fs::rename(pointer, backup, error);
  if (error) return std::unexpected(Kind::state_unavailable);
  return true;
}

// Puts the backup back as "current.json" unless something took its place meanwhile.
RuntimeRepairResult<void> put_pointer_back(const fs::path& pointer, const fs::path& backup) {
  // A POSIX rename replaces an existing file silently, so without this test a pointer written
  // during the bootstrap would be lost.
  if (look_at(pointer) != Entry::missing) return std::unexpected(Kind::state_unavailable);
  std::error_code error;
  fs::rename(backup, pointer, error);
  if (error) return std::unexpected(Kind::state_unavailable);
  return {};
}

// Through the Core in use: the managed one when one is set, else the bundled one; no second try
// with the other.
bool stop_daemon(const fs::path& bundled) {
  return static_cast<bool>(stop_core_daemon(cached_managed_core_path().value_or(bundled)));
}

}  // namespace

std::string_view runtime_repair_error_code(RuntimeRepairErrorKind kind) {
  switch (kind) {
    case Kind::external_override: return "repair_external_override";
    case Kind::bundled_missing: return "repair_bundled_missing";
    case Kind::state_unavailable: return "repair_state_unavailable";
    case Kind::bootstrap_timeout: return "repair_bootstrap_timeout";
    case Kind::bootstrap_failed: return "repair_bootstrap_failed";
    case Kind::daemon_stop: return "repair_daemon_stop";
    case Kind::update_lock: return "repair_update_lock";
    // The one code without the "repair_" prefix, so the prefix can't be used to recognise these
    // codes.
    case Kind::session_changed: return "core_session_changed";
  }
  return {};
}

std::string_view runtime_repair_error_message(RuntimeRepairErrorKind kind) {
  switch (kind) {
    case Kind::external_override:
      return "Desktop is using a Core runtime chosen outside the usual update path, so it will not replace that "
             "runtime. Relaunch Orvel Tavren Desktop from Applications to use the reviewed runtime.";
    case Kind::bundled_missing:
      return "The verified Orvel Tavren Core bundled with this app is unavailable. Reinstall Orvel Tavren Desktop.";
    case Kind::state_unavailable: return "Desktop could not prepare its local Core recovery state.";
    case Kind::bootstrap_timeout:
      return "The verified bundled Orvel Tavren Core did not answer before the fast-startup timeout.";
    case Kind::bootstrap_failed: return "The verified bundled Orvel Tavren Core could not start its local dashboard.";
    case Kind::daemon_stop:
      return "Desktop could not stop the current Core daemon before repairing to the bundled runtime.";
    case Kind::update_lock: return "Desktop could not serialize Core repair with an in-flight managed update.";
    case Kind::session_changed: return "The Core session changed before its queued repair could run.";
  }
  return {};
}

RuntimeRepairResult<fs::path> select_bundled_core_for_repair(
    const RepairStatusSink& status, const std::function<CoreResult<fs::path>()>& verify_bundled) {
  // Reported ahead of the checks, so a refused repair gives "started" then "external-override",
  // while a failed verification gives "started" alone.
  report(status, started_status);
  if (platform::environment_variable(core_override_variable)) {
    report(status, external_override_status);
    return std::unexpected(Kind::external_override);
  }
  auto bundled = verify_bundled();
  // The verifier's own error is dropped here; whatever went wrong becomes kind 1.
  if (!bundled) return std::unexpected(Kind::bundled_missing);
  return std::move(*bundled);
}

RuntimeRepairResult<fs::path> select_bundled_core_for_repair(const RepairStatusSink& status) {
  return select_bundled_core_for_repair(status, [] { return verify_bundled_core(); });
}

RuntimeRepairResult<RepairOutcome> repair_to_bundled(ApplicationHandle& app, const fs::path& bundled,
                                                     const RepairSettings& settings) {
  if (!stop_daemon(bundled)) return std::unexpected(Kind::daemon_stop);

  auto app_data = resolve_app_data_dir(app);
  if (!app_data) return std::unexpected(Kind::state_unavailable);
  const fs::path root = *app_data / runtime_folder_name;
  if (!create_folders(root)) return std::unexpected(Kind::state_unavailable);

  // Read before the cache is cleared below, as the rollback needs the old value.
  const auto previous_managed = cached_managed_core_path();
  const fs::path pointer = root / pointer_file_name;
  const fs::path backup = root / repair_backup_file_name;
  auto backup_made = set_pointer_aside(pointer, backup);
  if (!backup_made) return std::unexpected(backup_made.error());

  // Cleared only after the pointer was set aside, so the earlier error returns leave the cached
  // path as it was.
  set_cached_managed_core_path(std::nullopt);
  auto bootstrap = run_core_bootstrap(bundled, settings.bootstrap_budget);
  if (!bootstrap) {
    set_cached_managed_core_path(previous_managed);
    if (*backup_made) {
      // A failed put-back hides the bootstrap's error: if the bootstrap times out but a new
      // "current.json" has appeared, the caller gets kind 2, not kind 3, and the backup stays on
      // disk with the cached path already restored.
      if (auto restored = put_pointer_back(pointer, backup); !restored) return std::unexpected(restored.error());
    }
    return std::unexpected(bootstrap.error().kind == CoreErrorKind::timeout ? Kind::bootstrap_timeout
                                                                              : Kind::bootstrap_failed);
  }

  RepairOutcome outcome{std::move(*bootstrap), bundled, *backup_made, false};
  // Unresolved update paths count like a failed promotion: the step is skipped and the outcome is
  // returned with promoted still false.
  if (auto paths = resolve_core_update_paths(app)) {
    // A given promote replaces the whole step, so promotion_inputs and promotion_deadline are then
    // not used.
    auto installed = settings.promote
                         ? settings.promote(*paths)
                         : install_bundled_as_managed_within(
                               *paths,
                               settings.promotion_inputs ? settings.promotion_inputs() : build_bundled_promotion_inputs(),
                               settings.promotion_deadline);
    // A failed promotion leaves the bundled Core in use; its reason is not reported.
    if (installed) {
      set_cached_managed_core_path(installed->path);
      outcome.promoted = true;
    }
  }
  // Sent whether or not the promotion worked; only outcome.promoted tells the two apart.
  report(settings.status, bundled_status);
  return outcome;
}

}  // namespace tavren
