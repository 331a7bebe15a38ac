#include "shell/run_desktop_app.h"

#include <cstdio>

// Placeholder until the Qt shell lands.
int run_desktop_app(int, char**) {
  std::fputs("Orvel Tavren Desktop failed to start\n", stderr);
  return 1;
}
