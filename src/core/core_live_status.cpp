#include "core/core_live_status.h"

#include <vector>

#include "core/core_executable.h"
#include "core/core_process.h"
#include "core/core_version.h"
#include "core/rfc3339.h"

namespace tavren {
namespace {

const std::vector<std::string> status_arguments = {"desktop", "status", "--json"};

constexpr std::string_view unchecked_protection_detail = "Local protection state could not be checked.";
constexpr std::string_view unrefreshed_message = "Core status could not be refreshed. Open Orvel Tavren to retry.";
constexpr std::string_view unchecked_cloud_status = "unknown";
constexpr std::string_view unchecked_cloud_detail =
    "Cloud state could not be checked. Last known policy details may be out of date.";

// A result is reused while this much has not yet passed since its read.
constexpr auto reuse_window = std::chrono::seconds(1);

// The live status, when the Core answered it in full: a status document of the contract with a
// valid observation time, no dashboard session (the status command never hands one out) and a
// supported Core version.
std::optional<CoreBootstrap> read_live_status() {
  auto selection = resolve_core_executable();
  if (!selection) return std::nullopt;
  auto output = run_core_command(selection->path, status_arguments, core_deadline::status);
  if (!output || output->exit_code != 0) return std::nullopt;
  auto status = parse_core_bootstrap(output->standard_output);
  if (!status) return std::nullopt;
  const bool accepted = status->schema == core_bootstrap_schema && status->status_read_supported &&
                        status->observed_at && parse_rfc3339(*status->observed_at) &&
                        !status->dashboard.session_url && check_supported_core_version(status->core_version);
  if (!accepted) return std::nullopt;
  return std::move(*status);
}

// The live status with the base's dashboard while the daemon that serves the dashboard runs;
// with the daemon stopped the status's own dashboard block (never with a session) stays.
CoreBootstrap merge_live_status(CoreBootstrap status, const CoreBootstrap& base) {
  if (status.daemon.running) status.dashboard = base.dashboard;
  return status;
}

// The last known state, marked as not checked: nothing of it is claimed as current.
CoreBootstrap unchecked_status(CoreBootstrap last_known) {
  last_known.status = RuntimeStatus::runtime_unavailable;
  last_known.daemon.running = false;
  last_known.protection.state = ProtectionState::unknown;
  last_known.protection.detail = std::string(unchecked_protection_detail);
  last_known.message = std::string(unrefreshed_message);
  last_known.cloud.status = std::string(unchecked_cloud_status);
  last_known.cloud.detail = std::string(unchecked_cloud_detail);
  last_known.dashboard.available = false;
  last_known.dashboard.session_url.reset();
  return last_known;
}

}  // namespace

CoreBootstrap CoreStatusReader::read(const CoreBootstrap& base) {
  if (!base.status_read_supported) return base;

  std::scoped_lock lock(mutex_);
  BaseKey key{base.core_version, base.observed_at, base.dashboard.session_url};
  const auto now = now_();
  if (key_ == key && read_at_ && now - *read_at_ < reuse_window) return last_result_ ? *last_result_ : base;
  if (key_ != key || !last_result_) {
    // A new bootstrap: what was known of the previous one no longer counts.
    key_ = std::move(key);
    last_result_ = base;
    read_at_.reset();
  }

  auto status = read_live_status();
  CoreBootstrap result = status ? merge_live_status(std::move(*status), base) : unchecked_status(*last_result_);
  last_result_ = result;
  read_at_ = now_();
  return result;
}

std::optional<CoreBootstrap> CoreStatusReader::try_last_result() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return last_result_;
}

CoreBootstrap read_core_status(CoreStatusReader& reader, const CoreBootstrap& base) { return reader.read(base); }

std::shared_ptr<CoreStatusReader> get_core_status_reader_state(ApplicationHandle& app) {
  return app.controllers().get<CoreStatusReader>();
}

}  // namespace tavren
