#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/controller_store.h"

namespace tavren {

struct ApplicationConfiguration;
class NotificationFacility;

// What the plain C++ subsystems need of the running desktop application. The Qt shell implements
// it; tests use tests/support/fake_application.h. Grows with the operations later modules need
// (window, tray, notifications); keep each operation small and free of Qt types.
class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;

  virtual const ApplicationConfiguration& configuration() const = 0;

  // The user's roaming application-data folder (on Linux the XDG data home), or none when the
  // system cannot name it. The application data directory is this joined with the identifier.
  virtual std::optional<std::filesystem::path> roaming_data_folder() const = 0;

  virtual ControllerStore& controllers() = 0;

  // Sends an event with a JSON payload to every window of the application; false when it could
  // not be delivered.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Runs the task on the main thread and waits until it has run; false when it could not run.
  // Called on the main thread it runs the task at once.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;

  // Brings the tray's update item in line with the Desktop update status (its phase and
  // percent) after that status was published. The shell does it on the main thread and returns
  // when it is done; a missing tray is no failure. Without a tray this does nothing.
  virtual void refresh_tray_update_item() {}

  // The system's notification service (core/notifications.h), or none when the application has
  // none; without one every notification is refused and the permission reads "unavailable". It
  // lives as long as the application.
  virtual NotificationFacility* notification_facility() const { return nullptr; }

  // Ends the application and starts it again through its stable path with the same arguments
  // (after an installed Desktop update). False when the application cannot restart; on true the
  // caller returns and the process ends soon.
  virtual bool restart_application() { return false; }
};

}  // namespace tavren
