/*
 * Chooses the driver at compile time: the test-hook build gets the real Core update, others a
 * driver that does nothing.
 */
#include "app/tray_update_driver.h"

#include "app/tray_update_actions.h"

namespace tavren {

void NoTrayUpdateDriver::drive_e2e_tray_update(ApplicationHandle&) {}

std::shared_ptr<TrayUpdateDriver> make_tray_update_driver() {
#ifdef TAVREN_TEST_HOOKS
  return std::make_shared<CoreTrayUpdateDriver>();
#else
  return std::make_shared<NoTrayUpdateDriver>();
#endif
}

}  // namespace tavren
