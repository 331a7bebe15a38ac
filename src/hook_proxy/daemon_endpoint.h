#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::hook_proxy {

// What the Core daemon wrote about where it listens ("daemon-state.json").
struct DaemonState {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const DaemonState&) const = default;
};

enum class LoopbackFamily { ipv4, ipv6 };

// One loopback socket address: 127.0.0.1 or ::1, and a port.
struct LoopbackAddress {
  LoopbackFamily family = LoopbackFamily::ipv4;
  std::uint16_t port = 0;

  bool operator==(const LoopbackAddress&) const = default;
};

// Everything the hook exchange needs from the Core home.
struct DaemonEndpoint {
  std::string token;
  std::string host;
  std::uint16_t port = 0;
  std::vector<LoopbackAddress> addresses;
  std::chrono::nanoseconds exchange_timeout{};
};

inline constexpr std::size_t max_private_core_file_bytes = 64 * 1024;

// The whole text of a file in the Core home, or nothing. Neither the folder nor the file may be
// a link; the file must be a regular file of the current user that only its owner can write, of
// at most 64 KiB and valid UTF-8.
std::optional<std::string> read_private_core_file(const std::string& folder, std::string_view file_name);

// Not empty, ASCII only, no line feed or carriage return.
bool is_valid_daemon_token(std::string_view token);

std::optional<DaemonState> parse_daemon_state(std::string_view text);

// The loopback addresses for the daemon's host, in the order to try, or nothing for any host
// other than "::1", "127.0.0.1" and "localhost". No name is ever looked up.
std::optional<std::vector<LoopbackAddress>> daemon_addresses(std::string_view host, std::uint16_t port);

// Half the hook's time budget, kept between 50 ms and 5 s.
std::chrono::nanoseconds exchange_timeout(double timeout_seconds);

// The daemon's token, host, port, addresses and the exchange time-out, or nothing.
std::optional<DaemonEndpoint> obtain_daemon_endpoint(const std::string& tavren_home, double timeout_seconds);

}  // namespace tavren::hook_proxy
