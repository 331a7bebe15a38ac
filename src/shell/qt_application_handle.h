#pragma once

#include <memory>

#include "core/application_handle.h"

namespace tavren {

struct ApplicationContext;
struct IpcShared;

// The application handle over Qt: events go to the page's events channel, main-thread tasks to
// the application's event loop.
class QtApplicationHandle : public ApplicationHandle {
 public:
  QtApplicationHandle(const ApplicationContext& context, std::shared_ptr<IpcShared> ipc);

  const ApplicationConfiguration& configuration() const override;
  std::optional<std::filesystem::path> roaming_data_folder() const override;
  ControllerStore& controllers() override { return controllers_; }
  bool emit(std::string_view event, const nlohmann::json& payload) override;
  bool run_on_main_thread(std::function<void()> task) override;
  void refresh_tray_update_item() override;
  NotificationFacility* notification_facility() const override { return notifications_; }
  // Notes the stable path to start again and asks the event loop to end; run_desktop_app then
  // starts it in place of this process (take_requested_restart).
  bool restart_application() override;

  // The system's notification service; it must outlive the handle's use (the process).
  void set_notification_facility(NotificationFacility* facility) { notifications_ = facility; }

 private:
  const ApplicationContext& context_;
  std::shared_ptr<IpcShared> ipc_;
  ControllerStore controllers_;
  NotificationFacility* notifications_ = nullptr;
};

// The executable a restart asked for starts (the stable path of an installed copy, else the
// running executable), or none when no restart was asked for.
std::optional<std::filesystem::path> take_requested_restart();

// The user's data folder: XDG_DATA_HOME when it is an absolute path, else ~/.local/share; none
// without a home directory.
std::optional<std::filesystem::path> xdg_data_home();

}  // namespace tavren
