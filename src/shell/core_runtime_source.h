#pragma once

// The source of a Core executable (override, managed or bundled) as the warmup outcome records it.
// Core executable resolution defines `CoreRuntimeSource`; until that module is part of the build,
// the same three sources are declared here.

#if __has_include("core/core_executable.h")
#include "core/core_executable.h"
#else
#include <string_view>

namespace tavren {

enum class CoreRuntimeSource {
  override,  // the path forced through ORVEL_TAVREN_DESKTOP_CORE
  managed,   // the managed runtime under the application data directory
  bundled,   // the reviewed Core that ships beside the Desktop
};

}  // namespace tavren
#endif
