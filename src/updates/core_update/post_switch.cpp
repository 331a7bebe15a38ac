/*
 * Brings the daemon and the agents' hooks into line after the Core has changed. Retiring compares
 * the pointer's version with the one in the daemon's state file and stops the daemon unless they
 * match. Rebinding runs the Core's `install` for the harnesses, but only when the controller's
 * rebind flag is set, which it takes. The second launch's worker chains them: a retired daemon
 * raises that flag, the rebind consumes it at once, and the renewal comes last.
 */
#include "updates/core_update/post_switch.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/diagnostics.h"
#include "platform/file_reading.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/promotion.h"
#include "updates/core_update/release_discovery.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

constexpr std::string_view approval_gate_prefix = "approval_gate_";
constexpr std::string_view retire_event = "launch_update";
constexpr std::string_view retire_code = "stale_daemon_retired";
constexpr std::string_view retire_detail =
    "A background Orvel Tavren running a different version was stopped so the selected version can start.";
constexpr std::string_view rebind_event = "hook_rebind";
constexpr std::string_view rebind_code = "bundled_fallback_rebind_failed";

// The daemon's recorded version, when its state file is readable and names one.
std::optional<std::string> daemon_package_version(const std::filesystem::path& state_file) {
  // An unreadable file, bad UTF-8, bad JSON and a missing or non-text member all give none, which
  // retire_stale_daemon treats like a daemon of another version.
  auto text = platform::read_small_file(state_file, daemon_state_byte_limit);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find("package_version");
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

CoreUpdateResult<void> install_hooks(const std::filesystem::path& executable, std::string_view harness,
                                     std::vector<std::string> arguments) {
  auto output = run_core_install_command(executable, arguments);
  if (!output) {
    return std::unexpected(CoreUpdateError::for_harness(CoreUpdateErrorKind::rebind_failed, std::string(harness),
                                                        collapse_output_whitespace(core_error_message(output.error()))));
  }
  // Only a failing exit code is looked into; on 0 the reply is not read.
  if (output->exit_code != 0) {
    return std::unexpected(parse_core_json_error(harness, output->standard_output, output->standard_error));
  }
  return {};
}

bool takes_all_harnesses_at_once(std::string_view version) {
  // Compared as parsed versions, because as plain text "3.0.99" would sort after "3.0.101".
  // "3.0.101" itself qualifies, and text that does not parse gives false, which leads to one call
  // per harness.
  const auto parsed = parse_core_version(version);
  static const auto minimum = parse_core_version(single_install_min_version);
  return parsed && minimum && *parsed >= *minimum;
}

}  // namespace

CoreResult<CoreCommandOutput> run_core_install_command(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments) {
  return run_core_command(executable, arguments, core_deadline::install);
}

// Kind and detail are chosen independently: a reply whose `error` begins with the approval prefix
// but whose `message` is blank gives the approval kind with the standard error as its detail.
// Output that is not a JSON object names no code and so gives the rebind kind.
CoreUpdateError parse_core_json_error(std::string_view harness, std::string_view standard_output,
                                      std::string_view standard_error) {
  std::string code;
  std::optional<std::string> detail;
  const auto reply = nlohmann::json::parse(standard_output, nullptr, false);
  if (reply.is_object()) {
    if (const auto found = reply.find("error"); found != reply.end() && found->is_string()) code = *found;
    if (const auto found = reply.find("message"); found != reply.end() && found->is_string()) {
      if (!is_blank(found->get_ref<const std::string&>())) detail = found->get<std::string>();
    }
  }
  if (!detail) {
    detail = collapse_output_whitespace(standard_error);
    if (detail->empty()) detail = collapse_output_whitespace(standard_output);
  }
  const auto kind = std::string_view(code).starts_with(approval_gate_prefix) ? CoreUpdateErrorKind::approval_required
                                                                             : CoreUpdateErrorKind::rebind_failed;
  return CoreUpdateError::for_harness(kind, std::string(harness), std::move(*detail));
}

bool retire_stale_daemon(ApplicationHandle& app) {
  const auto selection = resolve_core_executable();
  // Only a managed Core has a pointer to compare with, so other sources leave the daemon alone.
  if (!selection || selection->source != CoreRuntimeSource::managed) return false;
  const auto paths = resolve_core_update_paths(app);
  if (!paths) return false;
  const auto pointer = read_managed_core_pointer(paths->pointer);
  // The outer test catches a pointer that failed its checks, the inner one a file that gave none.
  if (!pointer || !*pointer) return false;
  const std::string& version = (*pointer)->version;

  const std::filesystem::path state_file = core_home_dir() / std::string(daemon_state_file_name);
  const auto running = daemon_package_version(state_file);
  // With the pointer at "3.0.101", a daemon recorded as "3.0.101" stays; one recorded as
  // "3.0.100", or with no readable version, is stopped.
  if (running && !running->empty() && *running == version) return false;

  if (!stop_core_daemon(selection->path)) return false;
  record_diagnostic_event(app, {.event = retire_event,
                                .outcome = "completed",
                                .code = retire_code,
                                .core_version = version,
                                .detail = retire_detail});
  return true;
}

void rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller) {
  if (!controller.take_rebind_pending()) return;
  const auto selection = resolve_core_executable();
  if (!selection || selection->source == CoreRuntimeSource::override) return;

  const std::string version = read_core_update_status(controller).current_version.value_or(std::string());
  CoreUpdateResult<void> result;
  if (takes_all_harnesses_at_once(version)) {
    std::vector<std::string> arguments{"install"};
    for (const auto harness : rebind_harnesses) arguments.emplace_back(harness);
    arguments.emplace_back("--json");
    // The single call covers every harness, yet an error carries one name, so it gets the first.
    result = install_hooks(selection->path, rebind_harnesses[0], std::move(arguments));
  } else {
    for (const auto harness : rebind_harnesses) {
      result = install_hooks(selection->path, harness, {"install", std::string(harness), "--json"});
      // Stops at the first failure: when "cursor" fails, "omp" is not tried, and the one event
      // recorded below carries that error.
      if (!result) break;
    }
  }
  if (result) return;
  const std::string message = core_update_error_message(result.error());
  record_diagnostic_event(app, {.event = rebind_event, .outcome = "failed", .code = rebind_code, .detail = message});
}

void run_post_switch_worker(ApplicationHandle& app, const PostSwitchRenewal& renewal) {
  if (!retire_stale_daemon(app)) return;
  if (const auto controller = get_core_update_controller_state(app)) {
    // rebind_protected_apps does nothing unless the flag is set, so it is raised here first.
    controller->mark_rebind_pending();
    rebind_protected_apps(app, *controller);
  }
  // Runs even without a controller or after a failed rebind; only the retirement decides.
  if (renewal) renewal(app);
}

}  // namespace tavren
