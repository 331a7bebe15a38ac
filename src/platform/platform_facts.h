#pragma once

#include <string>

namespace tavren::platform {

// The operating system's name as the Desktop reports it ("linux", "windows", "macos").
std::string operating_system_name();
// The machine architecture as the Desktop reports it ("x86_64", "aarch64", ...).
std::string architecture_name();

}  // namespace tavren::platform
