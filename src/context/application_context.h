#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access_control.h"
#include "context/embedded_assets.h"
#include "core/application_configuration.h"

namespace tavren {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// A plain "X.Y.Z" version without pre-release or build parts; none when the text is not one.
std::expected<SemanticVersion, std::string> parse_package_version(std::string_view text);

// What the application reports as itself.
struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  std::string content_security_policy;              // the release policy, as configured
  std::string development_content_security_policy;  // a development build's policy
  bool freeze_prototype = true;    // Object.prototype is frozen before any page script runs
  bool asset_protocol_enabled = false;
};

struct DevelopmentSettings {
  std::string development_url;  // parsed when the context is built
  std::string frontend_dist;    // relative to the configuration's folder
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

inline constexpr int default_window_icon_size = 16;
using WindowIcon = std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4>;

// Everything the program carries and hands to the desktop framework when it is built. Built
// once, then read-only and shared without locking.
struct ApplicationContext {
  const ApplicationConfiguration* configuration = nullptr;
  PackageInfo package;
  SecuritySettings security;
  DevelopmentSettings development;
  PackagingSettings packaging;
  nlohmann::json plugin_settings;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  WindowIcon default_window_icon{};  // 16 x 16, 8-bit RGBA
  AccessRules access_rules;
  const AssetTable* assets = nullptr;
};

// Builds the context from the built-in values; the error names the value that did not parse.
std::expected<std::unique_ptr<ApplicationContext>, std::string> build_application_context(const AssetTable& assets);

// Builds the context on a thread of its own with a deep stack and waits for it. A thread that
// cannot start, or a context that cannot be built, ends the process with a fault report.
std::unique_ptr<ApplicationContext> run_context_creation_thread(const AssetTable& assets);

inline constexpr std::string_view context_thread_failed_text = "unable to create thread with 8MiB stack";
inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;
// The name of the thread that builds the generated context.
inline constexpr std::string_view context_thread_name = "context-builder";

}  // namespace tavren
