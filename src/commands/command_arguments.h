#pragma once

// One call of a "desktop_" command, and the typed readers with which the command's body reads its
// arguments at its top: the first argument that fails rejects the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/responder.h"
#include "core/application_handle.h"
#include "core/preferences.h"

namespace tavren {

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
  std::string_view command;  // the command's own name
  nlohmann::json args;
  ApplicationHandle& app;
  Responder responder;
  const CommandRuntime& runtime;
  // For the checks of the argument reading (tests, fuzz targets): the body stops once it has read
  // its arguments, before it does anything, and `arguments_read` tells that it got that far.
  bool stop_after_arguments = false;
  bool arguments_read = false;
};

// A managed controller as the commands name it: its key (in the rejection texts) and its type.
template <class Controller>
struct ControllerKey {
  std::string_view key;
};

inline constexpr ControllerKey<SnapshotCache> cache_key{"cache"};
inline constexpr ControllerKey<CoreUpdateController> updates_key{"updates"};
inline constexpr ControllerKey<CoreWarmup> warmup_key{"warmup"};
inline constexpr ControllerKey<CoreStatusReader> status_reader_key{"statusReader"};
inline constexpr ControllerKey<DesktopUpdateController> controller_key{"controller"};
inline constexpr ControllerKey<UpdateSessionController> sessions_key{"sessions"};
inline constexpr ControllerKey<NavigationController> navigation_key{"navigation"};
inline constexpr ControllerKey<ShellViewController> shell_key{"shell"};

// Reads the arguments of one call in the order the body asks for them. The first one that is
// missing, of the wrong type or not managed rejects the call (naming the key and the command);
// every read after it gives none without looking, and ok() is false: the body then returns.
// Keys that are not read are ignored.
//
//   ArgumentReader read(call);
//   const auto navigation = read.controller(navigation_key);
//   const auto url = read.text("url");
//   if (!read.ok()) return;
class ArgumentReader {
 public:
  explicit ArgumentReader(CommandCall& call) : call_(call) {}
  ArgumentReader(const ArgumentReader&) = delete;
  ArgumentReader& operator=(const ArgumentReader&) = delete;

  // The managed controller; not read from the arguments object.
  template <class Controller>
  std::shared_ptr<Controller> controller(ControllerKey<Controller> key) {
    if (failed_) return nullptr;
    auto managed = call_.app.controllers().get<Controller>();
    if (!managed) reject_not_managed(key.key);
    return managed;
  }
  // A JSON string, required.
  std::optional<std::string> text(std::string_view key);
  // A JSON string; a missing key and null both give none.
  std::optional<std::string> optional_text(std::string_view key);
  // A non-negative whole JSON number that fits 64 bits, required.
  std::optional<std::uint64_t> whole_number(std::string_view key);
  // A JSON object that the preferences reader accepts, required.
  std::optional<DesktopPreferences> preferences(std::string_view key);

  // True while no argument has failed. In a call that stops after its arguments, it records that
  // they were read and gives false.
  bool ok();

 private:
  const nlohmann::json* find(std::string_view key) const;
  void reject(std::string_view key, std::string_view reason);
  void reject_missing(std::string_view key);
  void reject_not_managed(std::string_view key);

  CommandCall& call_;
  bool failed_ = false;
};

}  // namespace tavren
