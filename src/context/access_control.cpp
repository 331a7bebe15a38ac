/*
 * Decides which framework commands a page may call. Static tables describe each plugin group's
 * commands and default set, and a capability names the permissions given to a window. Resolver
 * expands those names, set by set, into maps keyed like "plugin:event|listen", and
 * is_framework_command_allowed looks a call up in them. The application's own rules are resolved
 * once and shared; a command with no entry is refused.
 */
#include "context/access_control.h"

#include <algorithm>
#include <set>

namespace tavren {
namespace {

using Names = std::string_view[];

constexpr std::string_view default_set_id = "default";
constexpr std::string_view allow_prefix = "allow-";
constexpr std::string_view deny_prefix = "deny-";
constexpr std::string_view core_prefix = "core:";

// The commands of each group. Where a group has more commands than its default set grants, the
// extra ones listed are those this program knows by name; none of them is granted.
constexpr Names autostart_commands = {"enable", "disable", "is_enabled"};
// Ids in a default set must be the command's name with hyphens for underscores: "allow-is-enabled"
// matches "is_enabled". An id that matches no command of its manifest grants nothing and raises no
// error, so a misspelling shows only as a refused call.
constexpr Names autostart_default = {"allow-enable", "allow-disable", "allow-is-enabled"};

// These are references to other manifests' sets, not permissions of "core" itself. Each must name
// a manifest in the table below, or its expansion stops without a grant.
constexpr Names core_default = {
    "core:path:default", "core:event:default", "core:window:default",
    "core:webview:default", "core:app:default", "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default"};

constexpr Names app_commands = {
    "version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
    "remove_listener", "supports_multiple_windows", "app_hide", "app_show", "default_window_icon",
    "fetch_data_store_identifiers", "remove_data_store", "set_app_theme", "set_dock_visibility"};
constexpr Names app_default = {
    "allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"};

constexpr Names event_commands = {"listen", "unlisten", "emit", "emit_to"};
constexpr Names event_default = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr Names image_commands = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr Names image_default = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

// Command names need be unique only within a group. "is_enabled" also appears under autostart and
// core:window, but the manifest's name is part of the key, so this one is granted as
// "plugin:menu|is_enabled" alone.
constexpr Names menu_commands = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked", "set_checked", "set_icon"};
constexpr Names menu_default = {
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled",
    "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon"};

constexpr Names path_commands = {"resolve_directory", "resolve", "normalize", "join",
                                 "dirname", "extname", "basename", "is_absolute"};
constexpr Names path_default = {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                "allow-join", "allow-dirname", "allow-extname", "allow-basename",
                                "allow-is-absolute"};

constexpr Names resources_commands = {"close"};
constexpr Names resources_default = {"allow-close"};

constexpr Names tray_commands = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click"};
constexpr Names tray_default = {
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click"};

constexpr Names webview_commands = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
    "create_webview", "create_webview_window", "webview_close", "webview_hide", "webview_show",
    "set_webview_zoom", "clear_all_browsing_data", "print", "reparent"};
constexpr Names webview_default = {"allow-get-all-webviews", "allow-webview-position",
                                   "allow-webview-size", "allow-internal-toggle-devtools"};

// The entries from "set_title" onward have no matching id in window_default. Listing them lets a
// capability name one explicitly, such as "core:window:allow-set-title", without granting it now.
constexpr Names window_commands = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
    "internal_toggle_maximize", "set_title", "center", "close", "create", "destroy", "hide",
    "maximize", "minimize", "request_user_attention", "show", "start_dragging",
    "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"};
constexpr Names window_default = {
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
    "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
    "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
    "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
    "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
    "allow-internal-toggle-maximize"};

constexpr Names notification_commands = {"notify"};
constexpr Names notification_default = {"allow-notify"};
constexpr Names updater_commands = {"check"};
constexpr Names updater_default = {"allow-check"};

// A group's name is both what references are matched against and the source of its command keys,
// so renaming one changes both. "core" has no commands of its own and serves only to gather the
// other core sets.
constexpr PermissionManifest manifests[] = {
    {"autostart", autostart_commands, autostart_default},
    {"core", {}, core_default},
    {"core:app", app_commands, app_default},
    {"core:event", event_commands, event_default},
    {"core:image", image_commands, image_default},
    {"core:menu", menu_commands, menu_default},
    {"core:path", path_commands, path_default},
    {"core:resources", resources_commands, resources_default},
    {"core:tray", tray_commands, tray_default},
    {"core:webview", webview_commands, webview_default},
    {"core:window", window_commands, window_default},
    {"notification", notification_commands, notification_default},
    {"updater", updater_commands, updater_default},
};

constexpr Names capability_windows = {"main"};
// From "core:default" the expansion reaches only the sets listed in core_default. The autostart,
// notification and updater manifests are not among them, so a page's "plugin:updater|check" finds
// no grant even though that group has a default set.
constexpr Names capability_permissions = {"core:default"};
constexpr Capability capability{"default", capability_windows, true, capability_permissions};

std::string hyphenated(std::string_view command) {
  std::string id(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// Drops a leading "core:" because the command names use the bare group: "core:event" with
// "emit_to" gives "plugin:event|emit_to", and "autostart" with "enable" gives
// "plugin:autostart|enable". The command keeps its underscores here, unlike in permission ids.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest.starts_with(core_prefix)) manifest.remove_prefix(core_prefix.size());
  return std::string(framework_command_prefix) + std::string(manifest) + "|" + std::string(command);
}

// The pointer refers into the given span and is valid only as long as its storage; null means that
// no manifest has exactly this name.
const PermissionManifest* find_manifest(std::span<const PermissionManifest> all, std::string_view name) {
  for (const auto& manifest : all) {
    if (manifest.name == name) return &manifest;
  }
  return nullptr;
}

// Holds the working state of one resolution. It refers to the capability and manifests without
// copying them, so both must outlive it.
class Resolver {
 public:
  Resolver(const Capability& capability, std::span<const PermissionManifest> manifests)
      : capability_(capability), manifests_(manifests) {}

  AccessRules resolve() {
    // Top-level references have no surrounding manifest, so a bare id here looks for a manifest
    // with an empty name; a capability's permissions should therefore carry their manifest.
    for (auto permission : capability_.permissions) expand_reference(permission, {});
    // The result is moved out and visited_ stays filled, so a Resolver serves for one call only.
    return std::move(rules_);
  }

 private:
  // "M:id" names permission or set id of manifest M; a bare id is looked up in `within`.
  void expand_reference(std::string_view reference, std::string_view within) {
    std::string_view manifest_name = within, id = reference;
    // The last colon divides the reference, since group names may contain one themselves:
    // "core:path:default" becomes manifest "core:path" and id "default", while "core:default"
    // becomes "core" and "default".
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_name = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    const PermissionManifest* manifest = find_manifest(manifests_, manifest_name);
    if (manifest == nullptr) return;
    std::string visit_key = std::string(manifest_name) + ":" + std::string(id);
    // Each manifest and id pair is expanded once. This ends the recursion if sets refer to each
    // other in a circle, and keeps a permission reached by two routes from adding its grant twice.
    if (!visited_.insert(visit_key).second) return;
    if (id == default_set_id) {
      // Passing the manifest's name lets bare members resolve within it: "allow-listen" in
      // core:event is looked up there, while a member with its own prefix, such as
      // "core:path:default", replaces it.
      for (auto member : manifest->default_set) expand_reference(member, manifest->name);
      return;
    }
    // Compares the id with both forms of each command rather than turning hyphens back into
    // underscores. For "allow-emit-to" the command "emit_to" becomes "emit-to", matches with the
    // allow prefix and is recorded under its original spelling.
    for (auto command : manifest->commands) {
      std::string name = hyphenated(command);
      if (id == std::string(allow_prefix) + name) add(rules_.allowed, *manifest, command);
      if (id == std::string(deny_prefix) + name) add(rules_.denied, *manifest, command);
    }
  }

  void add(std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
           const PermissionManifest& manifest, std::string_view command) {
    // Copies the window labels into owned strings, so the finished rules do not depend on the
    // capability's storage. Grants for one key are appended, letting several of them cover
    // different windows.
    CommandGrant grant{capability_.local_pages_only, {capability_.windows.begin(), capability_.windows.end()}};
    table[command_key(manifest.name, command)].push_back(std::move(grant));
  }

  const Capability& capability_;
  std::span<const PermissionManifest> manifests_;
  std::set<std::string> visited_;
  AccessRules rules_;
};

}  // namespace

AccessRules resolve_access_rules(const Capability& capability, std::span<const PermissionManifest> all) {
  return Resolver(capability, all).resolve();
}

std::span<const PermissionManifest> application_permission_manifests() { return manifests; }
const Capability& application_capability() { return capability; }

const AccessRules& application_access_rules() {
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even if threads arrive together. The inputs are constants, so the result never needs
  // refreshing.
  static const AccessRules rules = resolve_access_rules(capability, manifests);
  return rules;
}

bool is_framework_command_allowed(const AccessRules& rules, std::string_view command,
                                  std::string_view window_label, bool local_page) {
  // A denial is checked first and by key alone, so it outweighs any grant for the same command,
  // whatever the window or page.
  if (rules.denied.contains(command)) return false;
  auto found = rules.allowed.find(command);
  if (found == rules.allowed.end()) return false;
  // One grant has to satisfy both conditions by itself. With a local-only grant for "main", a
  // local page in "main" passes, while a remote page in "main" or a local page in another window
  // is refused.
  return std::any_of(found->second.begin(), found->second.end(), [&](const CommandGrant& grant) {
    bool window_matches = std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end();
    return window_matches && (local_page || !grant.local);
  });
}

}  // namespace tavren
