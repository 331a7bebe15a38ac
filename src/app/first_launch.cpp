/*
 * Reports the first launch once and remembers that in a marker file. report() runs the steps in
 * order and stops at the first failure: find the data directory, look for the marker, read the
 * clock, send the signed report, write the marker. Its three results (an error, false, true)
 * become the failed, skipped and completed diagnostic events in report_first_launch. The marker is
 * the state that carries over between starts, and it is written after the service has accepted the
 * report.
 */
#include "app/first_launch.h"

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/device_identity.h"
#include "app/points_claim.h"
#include "core/app_data_dir.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "core/makers_web_service.h"
#include "platform/platform_facts.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view first_launch_event = "desktop_first_launch";
constexpr std::string_view skipped_outcome = "skipped";
constexpr std::string_view failed_outcome = "failed";
constexpr std::string_view completed_outcome = "completed";
constexpr std::string_view already_reported_code = "already_reported";
constexpr std::string_view first_launch_failed_code = "first_launch_failed";
constexpr std::string_view already_reported_detail = "First launch was already reported for this install.";
constexpr std::string_view completed_detail = "Desktop first launch was reported after Core was ready.";

constexpr std::string_view marker_not_regular_text = "The first-launch marker must be a regular file.";
constexpr std::string_view clock_before_epoch_text = "The system clock is set before 1970-01-01T00:00:00Z.";
constexpr std::string_view rejected_head = "first launch rejected (";
constexpr std::string_view rejected_tail = ")";

// This and report_line are the first two signed lines. They are not in the JSON body, so changing
// either one changes the MAC without any visible change in the request.
constexpr std::string_view signature_version = "v1";
constexpr std::string_view report_line = "first-launch";
constexpr std::string_view marker_content = "1";
constexpr long accepted_status = 200;

enum class MarkerState { missing, present };

// The marker as it is, without following a link.
std::expected<MarkerState, std::string> examine_marker(const fs::path& marker) {
  std::error_code error;
  const auto status = fs::symlink_status(marker, error);
  // Tested before the error code, because a missing file may set that code too, and a missing
  // marker is the normal case on a first launch.
  if (status.type() == fs::file_type::not_found) return MarkerState::missing;
  if (error) return std::unexpected(error.message());
  // A directory or a symbolic link at this path is a failure, not a sign that the report was sent.
  if (status.type() != fs::file_type::regular) return std::unexpected(std::string(marker_not_regular_text));
  return MarkerState::present;
}

std::expected<std::uint64_t, std::string> launch_seconds(const FirstLaunchSettings& settings) {
  const auto since_epoch = settings.clock().time_since_epoch();
  // Checked before the conversion: duration_cast rounds toward zero, so half a second before the
  // epoch would pass as 0, and a larger negative value would wrap to a huge unsigned number.
  if (since_epoch.count() < 0) return std::unexpected(std::string(clock_before_epoch_text));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Creates the marker only when it is not there yet; one that appeared meanwhile counts as written.
std::expected<void, std::string> write_marker(const fs::path& marker) {
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(marker.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // File streams report no reason for a failed open, so it is taken from errno. Clearing it first
  // keeps an older error from being reported, and a value still at 0 becomes EIO.
  errno = 0;
  std::ofstream out(marker, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!out.is_open()) {
    // Saved at once, since the lookup on the next line may change errno.
    const int open_error = errno;
    if (fs::symlink_status(marker, error).type() != fs::file_type::not_found) return {};
    return std::unexpected(std::error_code(open_error != 0 ? open_error : EIO, std::generic_category()).message());
  }
  out << marker_content;
  // Closing flushes the buffered byte, so a write error such as a full disk may show up only here;
  // the stream is therefore tested after the close.
  out.close();
  if (!out) return std::unexpected(std::error_code(EIO, std::generic_category()).message());
  return {};
}

// Signs and posts one report, and succeeds only when the service accepts it. The device identifier
// is computed before the key is read; without a key the function returns before any request is
// made.
std::expected<void, std::string> send_report(ApplicationHandle& app, std::uint64_t launched_at,
                                             const FirstLaunchSettings& settings) {
  const std::string device_id = settings.device_id ? settings.device_id() : compute_device_id();
  const std::string& version = app.configuration().version;
  const std::string platform = platform::operating_system_name();
  // The same seconds appear twice: as decimal text in the signed lines and as a number in the
  // JSON. 1700000000 is written with the same digits in both.
  const std::string launched_text = std::to_string(launched_at);
  auto key = read_attestation_key();
  if (!key) return std::unexpected(std::string(key.error()));
  // The order of these six lines is part of what is signed: swapping two of them gives another MAC
  // for the same data.
  const std::string mac = sign_attestation(
      signing_payload({signature_version, report_line, device_id, version, platform, launched_text}), *key);

  // ordered_json keeps the keys in the order written here.
  const nlohmann::ordered_json body = {
      {"appVersion", version}, {"deviceId", device_id}, {"launchedAt", launched_at}, {"mac", mac},
      {"platform", platform},
  };
  auto reply = post_to_makers_service(first_launch_report_url(),
                                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                      settings.request_timeout);
  if (!reply) return std::unexpected(reply.error());
  // Both conditions must hold. A 503 reply gives "first launch rejected (503)", and a 200 reply
  // without success gives "first launch rejected (200)".
  if (reply->status != accepted_status || !reply->response.success) {
    return std::unexpected(std::string(rejected_head) + std::to_string(reply->status) + std::string(rejected_tail));
  }
  return {};
}

// Steps 1 to 8; true when the report was sent and the marker written, false when it was already
// reported, or the failure's text.
std::expected<bool, std::string> report(ApplicationHandle& app, const FirstLaunchSettings& settings) {
  auto directory = resolve_app_data_dir(app);
  if (!directory) return std::unexpected(directory.error());
  const fs::path marker = *directory / first_launch_marker_name;
  auto state = examine_marker(marker);
  if (!state) return std::unexpected(state.error());
  // Leaves before the clock, the device identifier and the key are touched, so later starts cost
  // little more than this lookup.
  if (*state == MarkerState::present) return false;
  auto launched_at = launch_seconds(settings);
  if (!launched_at) return std::unexpected(launched_at.error());
  if (auto sent = send_report(app, *launched_at, settings); !sent) return std::unexpected(sent.error());
  // Comes after the send on purpose: a marker written earlier would keep a failed report from
  // being tried again at the next start. If this write fails, the outcome is a failure although
  // the service took the report.
  if (auto written = write_marker(marker); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace

void report_first_launch(ApplicationHandle& app, const FirstLaunchSettings& settings) {
  // This local holds the error text for the whole function, so it is still alive while the event's
  // detail refers to it.
  const auto reported = report(app, settings);
  if (!reported) {
    record_diagnostic_event(app, {.event = first_launch_event,
                                  .outcome = failed_outcome,
                                  .code = first_launch_failed_code,
                                  .detail = reported.error()});
  } else if (!*reported) {
    record_diagnostic_event(app, {.event = first_launch_event,
                                  .outcome = skipped_outcome,
                                  .code = already_reported_code,
                                  .detail = already_reported_detail});
  } else {
    record_diagnostic_event(app,
                            {.event = first_launch_event, .outcome = completed_outcome, .detail = completed_detail});
  }
}

void ServiceFirstLaunchReport::report_first_launch(ApplicationHandle& app) {
  // The qualified name is needed: inside the class, the plain name finds this one-argument member
  // and hides the free function.
  tavren::report_first_launch(app, settings_);
}

std::shared_ptr<FirstLaunchReport> make_first_launch_report() { return std::make_shared<ServiceFirstLaunchReport>(); }

}  // namespace tavren
