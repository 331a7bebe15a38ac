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
// runtime directory when it is private to the user, else "<temp>/<identifier>-<uid>", created
// with mode 0700 and checked to be a real directory of this user that nobody else can enter.
std::expected<std::filesystem::path, std::string> private_runtime_directory(std::string_view identifier);

}  // namespace tavren
