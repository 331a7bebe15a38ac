#pragma once

#include <cstddef>

// The desktop library's entry, looked up by name by the process entry (src/main.cpp).
extern "C" __attribute__((visibility("default"))) int run_desktop_app(int argc, char** argv);

// Keeps the request-signing secret that the process entry took out of the environment; called
// before run_desktop_app, when the process was started with one. The caller wipes its own copy.
extern "C" __attribute__((visibility("default"))) void hold_attestation_secret(const char* secret, std::size_t size);
