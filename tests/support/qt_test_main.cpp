#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>

// The main of the end-to-end tests that drive the program from a Qt event loop of their own (its
// processes, D-Bus, timers): the application object lives for the whole run, and what the tests
// printed is out before the runner reads the exit code.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  return result;
}
