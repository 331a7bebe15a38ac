#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook_proxy/daemon_endpoint.h"

namespace tavren::hook_proxy {

inline constexpr std::size_t max_hook_reply_bytes = 1024 * 1024 + 64 * 1024;
inline constexpr std::size_t max_hook_reply_body_bytes = 1024 * 1024;

// The request head, up to and including the empty line.
std::string build_hook_request_head(std::string_view host, std::uint16_t port, std::string_view harness,
                                    std::string_view token, std::size_t body_length);

// The body of a plain, complete "200 OK" reply, or nothing.
std::optional<std::string> parse_hook_response(std::string_view reply);

// Posts the hook event to the first address that accepts a connection and gives the reply's body,
// or nothing. Every step (connecting, writing, reading) ends by `exchange_timeout` after the start.
std::optional<std::string> post_hook_event(const std::vector<LoopbackAddress>& addresses, std::string_view host,
                                           std::uint16_t port, std::string_view harness, std::string_view token,
                                           std::string_view hook_event, std::chrono::nanoseconds exchange_timeout);

}  // namespace tavren::hook_proxy
