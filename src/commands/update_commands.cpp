#include "commands/update_commands.h"

#include "core/application_configuration.h"
#include "core/application_handle.h"

namespace tavren {

UpdateSessionState desktop_get_update_session(const UpdateSessionController& sessions) {
  return read_update_session(sessions);
}

DesktopUpdateStatus desktop_get_self_update(ApplicationHandle& app) {
  if (const auto controller = get_desktop_update_controller_state(app)) return read_desktop_update_status(*controller);
  return make_default_desktop_update_status(app.configuration().version);
}

}  // namespace tavren
