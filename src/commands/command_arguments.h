#pragma once

// One call of a "desktop_" command and the arguments it declares, read in their declared order.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/responder.h"
#include "core/preferences.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class CoreStatusReader;
class CoreUpdateController;
class CoreWarmup;
class DesktopUpdateController;
class NavigationController;
class ShellViewController;
class SnapshotCache;
class UpdateSessionController;

// One call: the command's name, its arguments object, the application it reached, its responder
// and the runtime its asynchronous work runs on. The application outlives every call.
struct CommandCall {
  std::string_view command;  // the table's own name
  nlohmann::json args;
  ApplicationHandle& app;
  Responder responder;
  const CommandRuntime& runtime;
};

enum class ArgumentKind {
  controller,     // a managed controller, named by its key; not read from the arguments object
  text,           // a JSON string, required
  optional_text,  // a JSON string; a missing key and null both give none
  whole_number,   // a non-negative whole JSON number that fits 64 bits, required
  preferences,    // a JSON object that the preferences reader accepts, required
};

struct DeclaredArgument {
  std::string_view key;
  ArgumentKind kind;
};

// Controller keys of the commands and what they name.
inline constexpr std::string_view cache_key = "cache";                  // SnapshotCache
inline constexpr std::string_view updates_key = "updates";              // CoreUpdateController
inline constexpr std::string_view warmup_key = "warmup";                // CoreWarmup
inline constexpr std::string_view status_reader_key = "statusReader";   // CoreStatusReader
inline constexpr std::string_view controller_key = "controller";        // DesktopUpdateController
inline constexpr std::string_view sessions_key = "sessions";            // UpdateSessionController
inline constexpr std::string_view navigation_key = "navigation";        // NavigationController
inline constexpr std::string_view shell_key = "shell";                  // ShellViewController

// What the reader found, by key.
struct CommandArguments {
  std::shared_ptr<SnapshotCache> cache;
  std::shared_ptr<CoreUpdateController> updates;
  std::shared_ptr<CoreWarmup> warmup;
  std::shared_ptr<CoreStatusReader> status_reader;
  std::shared_ptr<DesktopUpdateController> controller;
  std::shared_ptr<UpdateSessionController> sessions;
  std::shared_ptr<NavigationController> navigation;
  std::shared_ptr<ShellViewController> shell;

  std::optional<std::string> url;
  std::optional<std::string> view;
  std::optional<std::string> password;
  std::optional<std::string> totp_code;
  std::optional<std::string> reason;
  std::optional<std::string> status;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<DesktopPreferences> preferences;
};

// Reads the declared arguments in order. The first one that is missing, of the wrong type or not
// managed rejects the call (naming the key and the command) and gives none; the command's body
// must then not run. Keys that are not declared are ignored.
std::optional<CommandArguments> read_command_arguments(CommandCall& call, std::span<const DeclaredArgument> declared);

}  // namespace tavren
