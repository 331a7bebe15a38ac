#pragma once

#include <optional>
#include <string>

namespace tavren::platform {

// The system's stable identity of this computer: on Windows the MachineGuid of the cryptography
// key in the registry. None when the system names none (the caller then falls back to the host
// name).
std::optional<std::string> machine_identity();

}  // namespace tavren::platform
