#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// The permissions one plugin group declares: for each command C, "allow-C" and "deny-C" (with
// underscores written as hyphens), and a default set "default".
struct PermissionManifest {
  std::string_view name;                        // e.g. "core:window"
  std::span<const std::string_view> commands;   // every command of the group
  std::span<const std::string_view> default_set;  // permission ids of this manifest, or "M:default" sets
};

// The application's capability: which windows and pages get which permissions.
struct Capability {
  std::string_view identifier;
  std::span<const std::string_view> windows;      // window label patterns (exact labels)
  bool local_pages_only = true;                   // the application's own embedded pages
  std::span<const std::string_view> permissions;  // e.g. "core:default"
};

struct CommandGrant {
  bool local = true;
  std::vector<std::string> windows;
};

// The resolved authority: grants keyed by "plugin:<group>|<command>".
struct AccessRules {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// The framework's permission resolution of a capability against the manifests.
AccessRules resolve_access_rules(const Capability& capability, std::span<const PermissionManifest> manifests);

// The rules this application is built with: its one capability ("core:default" for the window
// "main", local pages) resolved against the manifests the program carries.
const AccessRules& application_access_rules();
std::span<const PermissionManifest> application_permission_manifests();
const Capability& application_capability();

// Whether a framework command (a name beginning with "plugin:") may run for a page: only with a
// grant whose window pattern matches the calling window's label and whose context matches the page.
bool is_framework_command_allowed(const AccessRules& rules, std::string_view command,
                                  std::string_view window_label, bool local_page);

// "plugin:event|listen": what a page's event subscription is checked as.
inline constexpr std::string_view event_listen_command = "plugin:event|listen";
inline constexpr std::string_view event_unlisten_command = "plugin:event|unlisten";
inline constexpr std::string_view framework_command_prefix = "plugin:";

}  // namespace tavren
