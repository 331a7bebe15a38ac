#pragma once

// The desktop library's entry, looked up by name by the process entry (src/main.cpp).
extern "C" __attribute__((visibility("default"))) int run_desktop_app(int argc, char** argv);
