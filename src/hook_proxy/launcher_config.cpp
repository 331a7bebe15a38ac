/*
 * Reads the launcher configuration from JSON and decides whether it may be used. An object with
 * named members and a plain array are both accepted, and both pass their values through
 * read_field, which picks the target by its index in the field name table. Parsing settles only
 * types and completeness. Ranges, harness names, paths and the command line are judged afterwards
 * by is_accepted_proxy_config, so a parsed configuration is not yet an accepted one.
 */
#include "hook_proxy/launcher_config.h"

#include <array>
#include <charconv>
#include <cmath>

#include "hook_proxy/hook_json.h"

namespace tavren::hook_proxy {
namespace {

constexpr std::array<std::string_view, 8> harness_names = {"copilot", "grok",  "hermes", "openclaw",
                                                           "kimi",    "pi",    "omp",    "zcode"};

// A name's position here is the index that read_field switches on and also its place in the array
// form, so a change of order or a new name needs matching cases there.
constexpr std::array<std::string_view, 7> field_names = {
    "python_executable", "package_root", "tavren_home", "cli_args", "harness", "timeout_seconds", "frozen_launcher"};

constexpr double max_timeout_seconds = 120.0;

constexpr std::string_view cli_program = "tavren";
constexpr std::string_view cli_hook_command = "hook";
constexpr std::string_view cli_home_flag = "--tavren-home";
constexpr std::string_view cli_harness_flag = "--harness";
constexpr std::string_view cli_json_flag = "--json";
constexpr std::string_view cli_home_pair_flag = "--home";
constexpr std::string_view cli_workspace_pair_flag = "--workspace";

using NodeId = JsonDocument::NodeId;

bool read_string(const JsonDocument& document, NodeId node, std::string& out) {
  if (!document.is(node, JsonKind::string)) return false;
  out = document.string_value(node);
  return true;
}

// On a wrong item `out` keeps the strings read so far; both callers of read_field then drop the
// whole configuration.
bool read_string_list(const JsonDocument& document, NodeId node, std::vector<std::string>& out) {
  if (!document.is(node, JsonKind::array)) return false;
  out.clear();
  for (NodeId item = document.first_child(node); item != JsonDocument::no_node; item = document.next_sibling(item)) {
    if (!document.is(item, JsonKind::string)) return false;
    out.push_back(document.string_value(item));
  }
  return true;
}

bool read_number(const JsonDocument& document, NodeId node, double& out) {
  if (!document.is(node, JsonKind::number)) return false;
  const std::string_view text = document.number_text(node);
  // Out of a double's range (1e400, 1e-400) is refused: no such time budget is accepted anyway.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so the end is compared as well to be
  // sure the whole text was taken.
  return error == std::errc() && end == text.data() + text.size();
}

bool read_boolean(const JsonDocument& document, NodeId node, bool& out) {
  if (!document.is(node, JsonKind::boolean)) return false;
  out = document.boolean_value(node);
  return true;
}

bool read_field(const JsonDocument& document, std::size_t field, NodeId node, ProxyConfig& config) {
  switch (field) {
    case 0: return read_string(document, node, config.python_executable);
    case 1: return read_string(document, node, config.package_root);
    case 2: return read_string(document, node, config.tavren_home);
    case 3: return read_string_list(document, node, config.cli_args);
    case 4: return read_string(document, node, config.harness);
    case 5: return read_number(document, node, config.timeout_seconds);
    case 6: return read_boolean(document, node, config.frozen_launcher);
    default: return false;
  }
}

std::optional<ProxyConfig> read_object_form(const JsonDocument& document) {
  ProxyConfig config;
  std::array<bool, field_names.size()> seen{};
  for (NodeId member = document.first_child(document.root()); member != JsonDocument::no_node;
       member = document.next_sibling(member)) {
    const std::string key = document.member_key(member);
    std::size_t field = 0;
    while (field < field_names.size() && field_names[field] != key) ++field;
    // An unknown key and a repeated one are both refused, so a later duplicate cannot overwrite an
    // earlier value.
    if (field == field_names.size() || seen[field]) return std::nullopt;
    seen[field] = true;
    if (!read_field(document, field, member, config)) return std::nullopt;
  }
  // A missing key refuses the configuration, so the defaults of ProxyConfig do not stand in for
  // absent fields.
  for (const bool present : seen) {
    if (!present) return std::nullopt;
  }
  return config;
}

std::optional<ProxyConfig> read_array_form(const JsonDocument& document) {
  // The exact count keeps the index below within 0 to 6 and means that no field is left at its
  // default.
  if (document.child_count(document.root()) != field_names.size()) return std::nullopt;
  ProxyConfig config;
  std::size_t field = 0;
  for (NodeId item = document.first_child(document.root()); item != JsonDocument::no_node;
       item = document.next_sibling(item), ++field) {
    if (!read_field(document, field, item, config)) return std::nullopt;
  }
  return config;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<ProxyConfig> parse_proxy_config(std::string_view text) {
  const auto document = JsonDocument::parse(text);
  if (!document) return std::nullopt;
  if (document->is(document->root(), JsonKind::object)) return read_object_form(*document);
  if (document->is(document->root(), JsonKind::array)) return read_array_form(*document);
  return std::nullopt;
}

bool is_accepted_proxy_config(const ProxyConfig& config) {
  if (!config.frozen_launcher) return false;
  // Zero, negative, infinite and NaN budgets are refused. The upper bound is inclusive: 120 passes
  // and 120.5 does not.
  if (!std::isfinite(config.timeout_seconds) || !(config.timeout_seconds > 0) ||
      config.timeout_seconds > max_timeout_seconds) {
    return false;
  }
  if (!is_known_harness(config.harness)) return false;
  if (!is_absolute_path(config.python_executable) || !is_absolute_path(config.package_root) ||
      !is_absolute_path(config.tavren_home)) {
    return false;
  }
  return validate_cli_args(config);
}

bool is_known_harness(std::string_view harness) {
  for (const std::string_view name : harness_names) {
    // The match is exact and case-sensitive: "grok" is known, "Grok" is not.
    if (name == harness) return true;
  }
  return false;
}

// Accepts a fixed head of six items, then optional flag and path pairs, then an optional last
// --json. For example, `tavren hook --tavren-home /h --harness pi --workspace /w --json` has nine
// items: the head takes six, --json lowers `end` to 8, and the two left form one pair whose path
// must be absolute.
bool validate_cli_args(const ProxyConfig& config) {
  const std::vector<std::string>& args = config.cli_args;
  // The home and harness must repeat the configuration's own fields exactly, so the command line
  // cannot name a different home or harness. The views point into `config`, which outlives them.
  const std::array<std::string_view, 6> head = {cli_program,        cli_hook_command, cli_home_flag,
                                                config.tavren_home, cli_harness_flag, config.harness};
  // This must come before the loop, which indexes `args` by the length of the head.
  if (args.size() < head.size()) return false;
  for (std::size_t index = 0; index < head.size(); ++index) {
    if (args[index] != head[index]) return false;
  }
  std::size_t end = args.size();
  if (end > head.size() && args[end - 1] == cli_json_flag) --end;
  // An even remainder guarantees that each flag has a value, so `index + 1` below stays under
  // `end`.
  if ((end - head.size()) % 2 != 0) return false;
  bool home_seen = false;
  bool workspace_seen = false;
  for (std::size_t index = head.size(); index < end; index += 2) {
    const std::string& flag = args[index];
    // The two pair flags may come in either order, each at most once; any other flag gives a null
    // pointer and is refused.
    bool* seen = flag == cli_home_pair_flag ? &home_seen : flag == cli_workspace_pair_flag ? &workspace_seen : nullptr;
    if (seen == nullptr || *seen) return false;
    *seen = true;
    if (!is_absolute_path(args[index + 1])) return false;
  }
  return true;
}

bool is_absolute_path(std::string_view path) {
#ifdef _WIN32
  return is_absolute_windows_path(path);
#else
  return is_absolute_posix_path(path);
#endif
}

bool is_absolute_posix_path(std::string_view path) { return path.starts_with('/'); }

// Paths that depend on a current drive or directory are refused: "C:foo" lacks the separator after
// the colon, and "\foo" has only one leading separator.
bool is_absolute_windows_path(std::string_view path) {
  // "C:\..." or "C:/...": a drive with a root.
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
  // "\\server\share", "\\?\..." (verbatim) and "\\.\..." (device): two separators and a name.
  return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
}

}  // namespace tavren::hook_proxy
