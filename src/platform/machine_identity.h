#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tavren::platform {

// The system's stable identity of this computer: on Windows the MachineGuid of the cryptography
// key in the registry; on Linux the machine id of /etc/machine-id, else of
// /var/lib/dbus/machine-id. None when the system names none (the caller then falls back to the
// host name).
std::optional<std::string> machine_identity();

// The computer's host name, or none when the system gives none (or none that is UTF-8 text).
std::optional<std::string> host_name();

#ifndef _WIN32
// The machine id of the first of the files that holds one: its text without surrounding white
// space, valid UTF-8 and not empty. Files that are missing, not regular files, larger than 4 KiB
// or unreadable are passed over.
std::optional<std::string> machine_identity_from_files(std::span<const std::filesystem::path> files);
#endif

}  // namespace tavren::platform
