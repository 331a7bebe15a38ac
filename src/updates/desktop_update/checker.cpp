#include "updates/desktop_update/checker.h"

namespace tavren {

void NoDesktopUpdateChecker::run_desktop_update_checker(ApplicationHandle&) {}

std::shared_ptr<DesktopUpdateChecker> make_desktop_update_checker() {
  return std::make_shared<NoDesktopUpdateChecker>();
}

}  // namespace tavren
