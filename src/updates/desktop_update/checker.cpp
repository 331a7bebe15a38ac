/*
 * Supplies the checker whose thread body is empty, so its thread finishes immediately.
 */
#include "updates/desktop_update/checker.h"

namespace tavren {

void NoDesktopUpdateChecker::run_desktop_update_checker(ApplicationHandle&) {}

}  // namespace tavren
