#pragma once

// The outside pages the page links to: the Desktop download page, the Core's release pages and the
// Desktop's new-issue page on the code host. Only these fixed addresses (or a release page built
// from the known Core version) are ever opened; the commands take no argument.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_definition.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view fixed_https_only_text = "Only fixed HTTPS pages can be opened externally.";
inline constexpr std::string_view project_release_only_text = "Only project release pages can be opened externally.";
inline constexpr std::string_view release_address_invalid_text = "The release page address is not valid.";

// The addresses of this build: the maker's web site and the maker's organisation on the code host
// are build settings.
std::string desktop_download_page_url();
// "https://<code host>/<organisation>/".
std::string code_host_organisation_prefix();
std::string core_releases_url();
std::string desktop_new_issue_url();

// The release page of one Core version: "/tag/v<version>" (stable) or "/tag/alpha/v<version>"
// (alpha) under the releases list, for a version of 1 to 64 ASCII letters, digits, "-" and ".";
// the releases list itself for none or any other text.
std::string core_release_page_url(const std::optional<std::string>& latest_version);

// None when the address may be opened as a project release page, else the rejection text.
std::optional<std::string_view> check_project_release_address(std::string_view address);

// Opens the address in the default browser when it begins with "https://"; the failure text.
std::expected<void, std::string> open_fixed_https_page(ApplicationHandle& app, std::string_view address);

// desktop_open_release_page, desktop_open_desktop_release_notes, desktop_open_core_release_notes,
// desktop_open_issue_page.
std::span<const CommandDefinition> external_page_commands();

}  // namespace tavren
