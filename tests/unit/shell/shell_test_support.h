#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace tavren::testing {

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10'000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A later launch: claims the instance and hands its arguments over; the exit code tells how it went.
int run_second_launch(int argc, char** argv);

}  // namespace tavren::testing
