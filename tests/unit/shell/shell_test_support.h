#pragma once

#include "support/qt_wait.h"

namespace tavren::testing {

// A later launch: claims the instance and hands its arguments over; the exit code tells how it went.
int run_second_launch(int argc, char** argv);

}  // namespace tavren::testing
