/*
 * Gathers what a hook needs to reach the local daemon: the token and the state text are read from
 * the Core home and checked, then the host and port become loopback addresses and the time budget
 * becomes an exchange time-out. obtain_daemon_endpoint runs these steps in order and returns
 * nothing at the first that fails, so its caller never gets a partly filled endpoint. The file
 * reading here is built only outside Windows, while the parsing and checking serve both. No state
 * is kept between calls.
 */
#include "hook_proxy/daemon_endpoint.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

#include "base/utf8.h"
#include "hook_proxy/hook_json.h"
#if !defined(_WIN32)
#include "hook_proxy/unique_descriptor.h"
#endif

namespace tavren::hook_proxy {
namespace {

constexpr std::string_view token_file_name = "daemon-auth-token";
constexpr std::string_view state_file_name = "daemon-state.json";

constexpr std::string_view ipv6_loopback_host = "::1";
constexpr std::string_view ipv4_loopback_host = "127.0.0.1";
constexpr std::string_view localhost_host = "localhost";

constexpr std::chrono::milliseconds shortest_exchange_timeout{50};
constexpr std::chrono::seconds longest_exchange_timeout{5};

#if !defined(_WIN32)
// Only write permission for group and others is refused: mode 0644 passes, 0664 does not. The size
// is tested for being negative before the cast, which would turn a negative value into a huge one.
bool is_private_regular_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         status.st_size >= 0 && static_cast<std::size_t>(status.st_size) <= max_private_core_file_bytes;
}

std::optional<std::string> read_all(int descriptor) {
  // One byte more than allowed, so a file that grew after fstat is seen.
  std::string text(max_private_core_file_bytes + 1, '\0');
  std::size_t filled = 0;
  // One read may return less than was asked for, so reading goes on until the end of the file or a
  // full buffer.
  while (filled < text.size()) {
    const ssize_t count = ::read(descriptor, text.data() + filled, text.size() - filled);
    if (count < 0) {
      // A signal interrupted the read before any data came; this is no failure, so the same read
      // is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // Exactly 65,536 bytes are accepted; a filled count of 65,537 means the file is too long, and
  // nothing is returned rather than a cut text.
  if (filled > max_private_core_file_bytes) return std::nullopt;
  text.resize(filled);
  return text;
}
#endif

std::optional<std::uint16_t> read_port(const JsonDocument& document, JsonDocument::NodeId node) {
  // An unsigned integer as written: no sign, fraction or exponent.
  if (!document.is(node, JsonKind::number)) return std::nullopt;
  const std::string_view text = document.number_text(node);
  // Five digits give at most 99999, so the sum below cannot overflow; "65536" passes here and is
  // refused by the range check after the loop. Port 0 is accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Shared by the array and object forms. It checks only that the host is a string; which hosts are
// acceptable is decided later by daemon_addresses.
std::optional<DaemonState> read_state_fields(const JsonDocument& document, std::optional<JsonDocument::NodeId> host,
                                             std::optional<JsonDocument::NodeId> port) {
  if (!host || !port || !document.is(*host, JsonKind::string)) return std::nullopt;
  const auto port_value = read_port(document, *port);
  if (!port_value) return std::nullopt;
  return DaemonState{document.string_value(*host), *port_value};
}

}  // namespace

#if !defined(_WIN32)
std::optional<std::string> read_private_core_file(const std::string& folder, std::string_view file_name) {
  // The folder is held open and the file is opened relative to it, so a folder swapped in under
  // the same path in between has no effect.
  const UniqueDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return std::nullopt;
  struct stat directory_status {};
  if (::fstat(directory.get(), &directory_status) != 0 || !S_ISDIR(directory_status.st_mode)) return std::nullopt;

  // Non-blocking, so that opening a FIFO placed under the name never waits for a writer.
  const std::string name(file_name);
  const UniqueDescriptor file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat file_status {};
  // The status comes from the open descriptor, not from the name, so the file that was checked is
  // the very one that is read.
  if (::fstat(file.get(), &file_status) != 0 || !is_private_regular_file(file_status)) return std::nullopt;

  auto text = read_all(file.get());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}
#endif

bool is_valid_daemon_token(std::string_view token) {
  if (token.empty()) return false;
  // Nothing is trimmed, so a token file that ends in a line feed is refused as a whole. The cast
  // matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison.
  return std::none_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r';
  });
}

std::optional<DaemonState> parse_daemon_state(std::string_view text) {
  const auto document = JsonDocument::parse(text);
  if (!document) return std::nullopt;
  const JsonDocument::NodeId root = document->root();
  if (document->is(root, JsonKind::array)) {
    // With exactly two elements, the sibling of the first is certain to exist and to be the port.
    if (document->child_count(root) != 2) return std::nullopt;
    const JsonDocument::NodeId host = document->first_child(root);
    return read_state_fields(*document, host, document->next_sibling(host));
  }
  if (!document->is(root, JsonKind::object)) return std::nullopt;
  std::optional<JsonDocument::NodeId> host;
  std::optional<JsonDocument::NodeId> port;
  for (JsonDocument::NodeId member = document->first_child(root); member != JsonDocument::no_node;
       member = document->next_sibling(member)) {
    const std::string key = document->member_key(member);
    auto* slot = key == "host" ? &host : key == "port" ? &port : nullptr;
    if (slot == nullptr) continue;  // other keys are the daemon's own business
    // A second "host" or "port" makes the whole state invalid, so the result never depends on
    // which of the two would win.
    if (*slot) return std::nullopt;
    *slot = member;
  }
  return read_state_fields(*document, host, port);
}

// The host must match exactly: "LOCALHOST" or "[::1]" gives nothing.
std::optional<std::vector<LoopbackAddress>> daemon_addresses(std::string_view host, std::uint16_t port) {
  if (host == ipv6_loopback_host) return std::vector<LoopbackAddress>{{LoopbackFamily::ipv6, port}};
  if (host == ipv4_loopback_host) return std::vector<LoopbackAddress>{{LoopbackFamily::ipv4, port}};
  if (host == localhost_host) {
    return std::vector<LoopbackAddress>{{LoopbackFamily::ipv4, port}, {LoopbackFamily::ipv6, port}};
  }
  return std::nullopt;
}

std::chrono::nanoseconds exchange_timeout(double timeout_seconds) {
  // The limits are applied while the value is still floating point, so a huge budget cannot
  // overflow the nanosecond count. A budget of 3 gives 1.5 s, 0.06 gives 30 ms and so 50 ms, and
  // 20 gives 5 s.
  const std::chrono::duration<double> half(timeout_seconds / 2);
  if (half < shortest_exchange_timeout) return shortest_exchange_timeout;
  if (half > longest_exchange_timeout) return longest_exchange_timeout;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(half);
}

std::optional<DaemonEndpoint> obtain_daemon_endpoint(const std::string& tavren_home, double timeout_seconds) {
  auto token = read_private_core_file(tavren_home, token_file_name);
  if (!token || !is_valid_daemon_token(*token)) return std::nullopt;
  const auto state_text = read_private_core_file(tavren_home, state_file_name);
  if (!state_text) return std::nullopt;
  auto state = parse_daemon_state(*state_text);
  if (!state) return std::nullopt;
  // The addresses must be worked out before the host is moved into the result below.
  auto addresses = daemon_addresses(state->host, state->port);
  if (!addresses) return std::nullopt;
  return DaemonEndpoint{std::move(*token), std::move(state->host), state->port, std::move(*addresses),
                        exchange_timeout(timeout_seconds)};
}

}  // namespace tavren::hook_proxy
