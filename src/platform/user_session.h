#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

using UserId = std::uint32_t;

// The user this process runs as.
UserId current_user_id();

// The user at the other end of a connected local socket, or none when the system does not say.
std::optional<UserId> peer_user_id(int socket_descriptor);

// A directory only this user can enter, for the program's sockets and locks: the session's
// runtime directory when it is private to the user, else the folder "instance" in the
// application data directory (<data folder>/<identifier>), created with mode 0700. An existing
// one must be a real directory of this user that nobody else can enter; another one (a link, a
// folder of another user, one with wider modes) is refused with the reason, never repaired.
std::expected<std::filesystem::path, std::string> private_runtime_directory(std::string_view identifier);

}  // namespace tavren
