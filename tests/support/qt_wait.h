#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace tavren::testing {

// Runs the event loop until `done` holds; false when it did not within the time.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 20'000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs the event loop for a while.
inline void spin_for(int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace tavren::testing
