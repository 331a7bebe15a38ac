/*
 * Builds the few outside addresses this build knows and opens them in the default browser. The
 * commands differ in how they treat failure: opening the release page records a diagnostic event
 * and still resolves, while the others reject the call with the failure text. Fixed pages pass a
 * check of the scheme; the Core release page, whose address depends on a version learned at run
 * time, passes a stricter check of prefix and characters.
 */
#include "commands/external_page_commands.h"

#include <algorithm>

#include "app/navigation.h"
#include "core/core_version.h"
#include "core/diagnostics.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

// The maker's web site and its organisation on the code host; build settings.
#ifndef TAVREN_WEBSITE_BASE
#define TAVREN_WEBSITE_BASE "https://orvel.example"
#endif
#ifndef TAVREN_CODE_HOST
// A bare host: code_host_organisation_prefix adds the scheme before it and the slash after it.
#define TAVREN_CODE_HOST "code.orvel.example"
#endif
#ifndef TAVREN_CODE_HOST_ORGANISATION
#define TAVREN_CODE_HOST_ORGANISATION "orvel"
#endif

constexpr std::string_view https_prefix = "https://";
// Starts with a slash because desktop_download_page_url strips those at the end of the base. The
// repository paths below have none, since their prefix ends in one.
constexpr std::string_view download_path = "/tavren/download";
constexpr std::string_view core_repository_releases = "orvel-tavren/releases";
constexpr std::string_view desktop_repository_new_issue = "orvel-tavren-desktop/issues/new/choose";
constexpr std::string_view stable_tag_prefix = "/tag/v";
constexpr std::string_view alpha_tag_prefix = "/tag/alpha/v";

constexpr std::size_t max_version_length = 64;
// Counted after the organisation prefix. The longest path built here is 97 characters: 21 for the
// releases list, 12 for the alpha tag prefix and 64 for the version.
constexpr std::size_t max_release_path_length = 200;

constexpr std::string_view release_page_event = "desktop_self_update";
constexpr std::string_view release_page_failed_code = "desktop_update_release_page_failed";
constexpr std::string_view release_page_failed_detail = "The Desktop download page could not be opened in a browser.";

// Plain ASCII ranges, independent of the locale; bytes of non-ASCII letters are refused.
constexpr bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Neither "/" nor "+" is accepted, so a version adds no path segment, and "1.2.0+7" leads to the
// releases list.
bool is_tag_version(std::string_view version) {
  return !version.empty() && version.size() <= max_version_length &&
         std::ranges::all_of(version, [](char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.'; });
}

// Adds "/" and "_" to the version's characters. "?", "#", "%" and ":" stay out, so the path can
// carry no query, fragment or escape.
bool is_release_path(std::string_view path) {
  return !path.empty() && path.size() <= max_release_path_length && std::ranges::all_of(path, [](char c) {
    return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

// None when there is no update controller; core_release_page_url then falls back to the releases
// list.
std::optional<std::string> latest_core_version(ApplicationHandle& app) {
  const auto controller = get_core_update_controller_state(app);
  if (!controller) return std::nullopt;
  return read_core_update_status(*controller).latest_version;
}

void answer_nothing_or_rejection(CommandCall& call, const std::expected<void, std::string>& opened) {
  if (opened) {
    call.responder.resolve(nullptr);
  } else {
    call.responder.reject(opened.error());
  }
}

void run_open_release_page(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  // A failure is only recorded, and the call resolves with null either way. The release notes
  // command opens the same address but rejects on failure.
  if (!open_fixed_https_page(call.app, desktop_download_page_url())) {
    record_diagnostic_event(call.app, {.event = release_page_event,
                                       .outcome = "failed",
                                       .code = release_page_failed_code,
                                       .detail = release_page_failed_detail});
  }
  call.responder.resolve(nullptr);
}

void run_open_desktop_release_notes(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  answer_nothing_or_rejection(call, open_fixed_https_page(call.app, desktop_download_page_url()));
}

void run_open_core_release_notes(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  const std::string address = core_release_page_url(latest_core_version(call.app));
  // Guards the agreement between builder and check: if the address format changes in one of them
  // only, the call is rejected here instead of opening the page.
  if (const auto rejection = check_project_release_address(address)) {
    call.responder.reject(*rejection);
    return;
  }
  answer_nothing_or_rejection(call, open_in_default_browser(call.app, address));
}

void run_open_issue_page(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  answer_nothing_or_rejection(call, open_fixed_https_page(call.app, desktop_new_issue_url()));
}

using enum CommandMode;
using enum ReplyKind;

constexpr CommandDefinition commands[] = {
    {"desktop_open_release_page", sync, value, &run_open_release_page},
    {"desktop_open_desktop_release_notes", sync, value, &run_open_desktop_release_notes},
    {"desktop_open_core_release_notes", sync, value, &run_open_core_release_notes},
    {"desktop_open_issue_page", sync, value, &run_open_issue_page},
};

}  // namespace

std::string desktop_download_page_url() {
  std::string base = TAVREN_WEBSITE_BASE;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(download_path);
}

// The final slash matters to check_project_release_address: without it, an organisation whose name
// merely begins with this one would match too.
std::string code_host_organisation_prefix() {
  return std::string(https_prefix) + TAVREN_CODE_HOST + "/" + TAVREN_CODE_HOST_ORGANISATION + "/";
}

std::string core_releases_url() { return code_host_organisation_prefix() + std::string(core_repository_releases); }

std::string desktop_new_issue_url() {
  return code_host_organisation_prefix() + std::string(desktop_repository_new_issue);
}

std::string core_release_page_url(const std::optional<std::string>& latest_version) {
  if (!latest_version || !is_tag_version(*latest_version)) return core_releases_url();
  // Reached only with an accepted version. Any channel other than alpha takes the stable form,
  // such as "/tag/v1.4.0" after the releases list.
  const bool alpha = core_channel_of_version(*latest_version) == CoreChannel::alpha;
  return core_releases_url() + std::string(alpha ? alpha_tag_prefix : stable_tag_prefix) + *latest_version;
}

std::optional<std::string_view> check_project_release_address(std::string_view address) {
  const std::string prefix = code_host_organisation_prefix();
  if (!address.starts_with(prefix)) return project_release_only_text;
  // The prefix has to be checked first, because substr throws when the address is shorter than the
  // prefix. An address that is the prefix alone leaves an empty path and is refused here.
  if (!is_release_path(address.substr(prefix.size()))) return release_address_invalid_text;
  return std::nullopt;
}

std::expected<void, std::string> open_fixed_https_page(ApplicationHandle& app, std::string_view address) {
  if (!address.starts_with(https_prefix)) return std::unexpected(std::string(fixed_https_only_text));
  return open_in_default_browser(app, address);
}

std::span<const CommandDefinition> external_page_commands() { return commands; }

}  // namespace tavren
