#include "app/first_launch.h"

namespace tavren {

void NoFirstLaunchReport::report_first_launch(ApplicationHandle&) {}

std::shared_ptr<FirstLaunchReport> make_first_launch_report() { return std::make_shared<NoFirstLaunchReport>(); }

}  // namespace tavren
