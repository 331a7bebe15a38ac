#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::platform {

// The request-signing secret of this process. The executable's entry takes it out of the
// environment before anything else runs (no thread, no child) and hands it here; from then on it
// lives only in this holder, never in the environment of this process or of a child.

// Replaces the held secret (none forgets it); the bytes of the one held before are wiped.
void hold_attestation_secret(std::optional<std::string_view> secret);

// A copy of the held secret; none when the process was started without one.
std::optional<std::string> held_attestation_secret();

// Wipes and forgets the held secret (at the end of the process).
void wipe_attestation_secret();

// This process's environment as "NAME=value" entries with the held secret added back, for the
// program to start itself again in place of this process (an installed update).
std::vector<std::string> own_environment_with_attestation_secret();

}  // namespace tavren::platform
