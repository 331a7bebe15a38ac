/*
 * Gives the rest of the program its access to the Qt application: configuration, data folder, page
 * events, main-thread tasks and restart. Most calls are passed straight on to another module. A
 * restart takes two steps: restart_application stores the path and queues the end of the event
 * loop, and take_requested_restart collects the path once the loop has ended. The path sits in a
 * process-wide variable under a mutex, so the collector needs no handle.
 */
#include "shell/qt_application_handle.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>
#include <mutex>

#include "app/tray_status.h"
#include "context/application_context.h"
#include "shell/ipc_transport.h"
#include "platform/paths.h"
#include "shell/main_thread.h"
#include "updates/desktop_update/updater.h"

namespace tavren {
namespace {

constexpr const char* data_home_variable = "XDG_DATA_HOME";
constexpr const char* home_variable = "HOME";
constexpr const char* default_data_home = ".local/share";

std::mutex restart_mutex;
std::optional<std::filesystem::path> restart_target;

}  // namespace

// A relative or empty value counts as unset. With XDG_DATA_HOME empty and HOME=/home/u the result
// is /home/u/.local/share.
std::optional<std::filesystem::path> xdg_data_home() {
  if (const char* data_home = std::getenv(data_home_variable); data_home != nullptr && data_home[0] == '/') {
    return std::filesystem::path(data_home);
  }
  if (const char* home = std::getenv(home_variable); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / default_data_home;
  }
  return std::nullopt;
}

// The context is kept by reference and must outlive the handle, while the IPC state is shared.
QtApplicationHandle::QtApplicationHandle(const ApplicationContext& context, std::shared_ptr<IpcShared> ipc)
    : context_(context), ipc_(std::move(ipc)) {}

const ApplicationConfiguration& QtApplicationHandle::configuration() const { return *context_.configuration; }

std::optional<std::filesystem::path> QtApplicationHandle::roaming_data_folder() const { return xdg_data_home(); }

bool QtApplicationHandle::emit(std::string_view event, const nlohmann::json& payload) {
  return IpcTransport::emit_event(ipc_, event, payload);
}

bool QtApplicationHandle::run_on_main_thread(std::function<void()> task) {
  return run_on_main_thread_and_wait(std::move(task));
}

bool QtApplicationHandle::restart_application() {
  const auto executable = platform::current_executable_path();
  if (!executable) return false;
  {
    std::scoped_lock lock(restart_mutex);
    // The path is stored before the exit is queued, so it is already there when the event loop
    // returns.
    restart_target = desktop_restart_executable(*executable);
  }
  // Queued, so the caller returns first and the exit runs on the application's own thread,
  // whichever thread asked.
  return QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

std::optional<std::filesystem::path> take_requested_restart() {
  std::scoped_lock lock(restart_mutex);
  // The exchange empties the request, so a second call gives none.
  return std::exchange(restart_target, std::nullopt);
}

// The namespace is needed: the plain name would find this method, which hides the free function.
void QtApplicationHandle::refresh_tray_update_item() { tavren::refresh_tray_update_item(*this); }

}  // namespace tavren
