// Stands in for the desktop library: shows the command line it was handed and exits with 42.
#include <cstdio>

extern "C" __declspec(dllexport) int run_desktop_app(int argc, char** argv) {
  std::printf("fake desktop argc=%d", argc);
  for (int index = 1; index < argc; ++index) std::printf(" [%s]", argv[index]);
  std::fflush(stdout);
  return 42;
}
