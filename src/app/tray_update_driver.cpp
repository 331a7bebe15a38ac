#include "app/tray_update_driver.h"

namespace tavren {

void NoTrayUpdateDriver::drive_e2e_tray_update(ApplicationHandle&) {}

std::shared_ptr<TrayUpdateDriver> make_tray_update_driver() { return std::make_shared<NoTrayUpdateDriver>(); }

}  // namespace tavren
