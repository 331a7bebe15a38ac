#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstring>

#include "shell_test_support.h"

// The binary doubles as a later launch of the application: "--second-launch <identifier> args...".
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--second-launch") == 0) return tavren::testing::run_second_launch(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
