/*
 * Sends one hook event as a plain HTTP POST to a loopback address and hands back the body of the
 * reply, or nothing on failure. The exchange tries the addresses in order until one connects,
 * writes the head and the body, reads until the peer closes and only then parses the reply as a
 * whole. Sockets are non-blocking, and one deadline taken at the start is passed to each step that
 * waits. A Windows build compiles just the head builder and the reply parser, which work on text
 * and touch no socket.
 */
#include "hook_proxy/hook_exchange.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#if !defined(_WIN32)
#include "hook_proxy/unique_descriptor.h"
#endif

namespace tavren::hook_proxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view hook_path_prefix = "POST /v1/hooks/";
constexpr std::string_view request_line_end = " HTTP/1.1\r\n";
constexpr std::string_view host_header = "Host: ";
constexpr std::string_view content_type_header = "Content-Type: application/json\r\n";
constexpr std::string_view token_header = "X-Tavren-Token: ";
constexpr std::string_view content_length_header = "Content-Length: ";
constexpr std::string_view connection_header = "Connection: close\r\n";
constexpr std::string_view line_end = "\r\n";
constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view ipv6_loopback_host = "::1";

// Compared as whole lines, so a different reason phrase or a trailing space is enough to refuse
// the reply.
constexpr std::string_view accepted_status_lines[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK"};
constexpr std::string_view transfer_encoding_name = "transfer-encoding";
constexpr std::string_view content_encoding_name = "content-encoding";
constexpr std::string_view content_length_name = "content-length";
constexpr std::string_view identity_encoding = "identity";

#if !defined(_WIN32)
using Socket = UniqueDescriptor;

// Milliseconds for poll until the deadline, rounded up so that the wait never ends early; -1 once
// the deadline has passed.
int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return -1;
  // Rounded down, a remaining 0.4 ms would become a time-out of 0 and the wait would spin; rounded
  // up it becomes 1.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int. A wait cut short by it returns 0 from poll, and wait_ready
  // goes round again.
  return static_cast<int>(std::min<long long>(milliseconds, 1'000'000));
}

// Waits until the socket is ready for `events`; false on a time-out or error.
bool wait_ready(int descriptor, short events, Clock::time_point deadline) {
  while (true) {
    // Worked out afresh on each round, so interrupted waits do not add up to more than the
    // deadline allows.
    const int timeout = poll_timeout_ms(deadline);
    if (timeout < 0) return false;
    pollfd entry{descriptor, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;  // checked against the deadline on the next round
    // A hang-up or socket error also counts as ready, so the caller's next socket call can report
    // what happened.
    return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// A non-blocking stream socket connected to the address, or an invalid one.
Socket connect_to(const LoopbackAddress& address, Clock::time_point deadline) {
  const int family = address.family == LoopbackFamily::ipv6 ? AF_INET6 : AF_INET;
  // Non-blocking mode is what makes the deadline hold: connect, sendmsg and recv return at once,
  // and waiting is left to wait_ready.
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Socket(-1);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.family == LoopbackFamily::ipv6) {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(address.port);
    // Only the family and port are taken from the address; the target is the fixed loopback
    // address of that family.
    ipv6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(address.port);
    ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return socket;
  // A connect interrupted by a signal carries on in the background, just like one in progress, so
  // both cases wait for the socket to become writable.
  if (errno != EINPROGRESS && errno != EINTR) return Socket(-1);
  if (!wait_ready(socket.get(), POLLOUT, deadline)) return Socket(-1);
  // A socket becomes writable when the connection fails too; SO_ERROR tells the two outcomes
  // apart.
  int error = 0;
  socklen_t error_length = sizeof(error);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
    return Socket(-1);
  }
  return socket;
}

// Sends the head and then the body, whole, never raising SIGPIPE.
bool send_request(int descriptor, std::string_view head, std::string_view body, Clock::time_point deadline) {
  // Each view shrinks from the front as bytes go out, and `part` is the first one with bytes left.
  // Head and body go to the kernel in one call without being joined in a copy.
  std::string_view parts[2] = {head, body};
  std::size_t part = 0;
  while (part < 2) {
    // Needed for an empty body: sending zero bytes makes no progress, so the loop would not end.
    if (parts[part].empty()) {
      ++part;
      continue;
    }
    iovec vectors[2];
    int vector_count = 0;
    for (std::size_t index = part; index < 2; ++index) {
      vectors[vector_count].iov_base = const_cast<char*>(parts[index].data());
      vectors[vector_count].iov_len = parts[index].size();
      ++vector_count;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(vector_count);
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(descriptor, POLLOUT, deadline)) continue;
      return false;
    }
    // One call may stop anywhere, even inside the body. With a head of 200 bytes, a body of 50 and
    // 220 sent, the head is used up, 20 bytes leave the body and the next round sends the last 30.
    auto left = static_cast<std::size_t>(sent);
    while (left > 0 && part < 2) {
      const std::size_t step = std::min(left, parts[part].size());
      parts[part].remove_prefix(step);
      left -= step;
      if (parts[part].empty()) ++part;
    }
  }
  return true;
}

// Reads until the peer closes, at most `cap` bytes; nothing on an error or time-out.
std::optional<std::string> read_until_closed(int descriptor, std::size_t cap, Clock::time_point deadline) {
  std::string reply;
  std::size_t filled = 0;
  while (filled < cap) {
    // Grows the buffer when less than 16 KiB is free: first to 64 KiB, then doubling up to `cap`.
    // As the loop runs only while `filled` is below `cap`, recv is not given a zero length, whose
    // result of 0 would look like a close.
    if (reply.size() - filled < 16 * 1024) reply.resize(std::min(cap, std::max<std::size_t>(reply.size() * 2, 64 * 1024)));
    const ssize_t count = ::recv(descriptor, reply.data() + filled, reply.size() - filled, 0);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(descriptor, POLLIN, deadline)) continue;
    return std::nullopt;
  }
  // Cuts off the unused tail of the buffer, which resize had filled with zero bytes.
  reply.resize(filled);
  return reply;
}
#endif

// Gives at least one line, even for an empty head, so the caller may use front() unchecked. The
// text after the last line end is a line as well.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = head.find(line_end);
    lines.push_back(head.substr(0, end));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + line_end.size());
  }
  return lines;
}

// Accepts decimal digits with at most one leading plus sign: "+12" gives 12, while "++12", "-1",
// "12a", an empty value and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

bool is_accepted_status_line(std::string_view line) {
  for (const std::string_view accepted : accepted_status_lines) {
    if (line == accepted) return true;
  }
  return false;
}

}  // namespace

// Host, harness and token are copied as given, without escaping. `body_length` must be the exact
// size of the body sent afterwards, since the peer relies on it to find the end.
std::string build_hook_request_head(std::string_view host, std::uint16_t port, std::string_view harness,
                                    std::string_view token, std::size_t body_length) {
  const std::string port_text = std::to_string(port);
  std::string head;
  head.reserve(256 + token.size());
  head.append(hook_path_prefix).append(harness).append(request_line_end);
  head.append(host_header);
  // An IPv6 address needs brackets in a Host header, otherwise its colons would run into the one
  // before the port.
  if (host == ipv6_loopback_host) {
    head.append("[::1]:");
  } else {
    head.append(host).append(":");
  }
  head.append(port_text).append(line_end);
  head.append(content_type_header);
  head.append(token_header).append(token).append(line_end);
  head.append(content_length_header).append(std::to_string(body_length)).append(line_end);
  head.append(connection_header);
  head.append(line_end);
  return head;
}

std::optional<std::string> parse_hook_response(std::string_view reply) {
  // The first empty line ends the head; a later one belongs to the body.
  const std::size_t split = reply.find(head_end);
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view head = reply.substr(0, split);
  const std::string_view body = reply.substr(split + head_end.size());
  if (body.size() > max_hook_reply_body_bytes) return std::nullopt;
  if (!is_valid_utf8(head)) return std::nullopt;

  const std::vector<std::string_view> lines = split_lines(head);
  if (!is_accepted_status_line(lines.front())) return std::nullopt;
  // A reply without Content-Length is accepted, and its body is then whatever arrived before the
  // close. Two such headers are refused even when they agree.
  bool content_length_seen = false;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string name = ascii_lower(trim_unicode_white_space(line.substr(0, colon)));
    const std::string_view value = trim_unicode_white_space(line.substr(colon + 1));
    // The body is returned as received, with no chunk or compression decoding, so an encoding
    // other than identity has to be refused.
    if (name == transfer_encoding_name || name == content_encoding_name) {
      if (!equals_ignoring_ascii_case(value, identity_encoding)) return std::nullopt;
    } else if (name == content_length_name) {
      if (content_length_seen) return std::nullopt;
      content_length_seen = true;
      const auto length = parse_content_length(value);
      // A mismatch means that the body was cut short or has extra bytes after it.
      if (!length || *length != body.size()) return std::nullopt;
    }
  }
  return std::string(body);
}

#if !defined(_WIN32)
std::optional<std::string> post_hook_event(const std::vector<LoopbackAddress>& addresses, std::string_view host,
                                           std::uint16_t port, std::string_view harness, std::string_view token,
                                           std::string_view hook_event, std::chrono::nanoseconds exchange_timeout) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(exchange_timeout);
  for (const LoopbackAddress& address : addresses) {
    if (Clock::now() > deadline) return std::nullopt;
    const Socket socket = connect_to(address, deadline);
    // A failed connection moves on to the next address, but with the same deadline, so a slow
    // failure leaves less time for the others.
    if (!socket.valid()) continue;
    // Only the first address that accepts is used, whatever happens next.
    if (Clock::now() > deadline) return std::nullopt;
    const std::string head = build_hook_request_head(host, port, harness, token, hook_event.size());
    // From here on a failure ends the exchange. The peer may already have the event, and trying
    // another address could deliver it twice.
    if (!send_request(socket.get(), head, hook_event, deadline)) return std::nullopt;
    // The extra byte tells a reply of exactly the limit, which is allowed, from a longer one,
    // which fills the cap and is refused.
    const auto reply = read_until_closed(socket.get(), max_hook_reply_bytes + 1, deadline);
    if (!reply || reply->size() > max_hook_reply_bytes) return std::nullopt;
    return parse_hook_response(*reply);
  }
  return std::nullopt;
}
#endif

}  // namespace tavren::hook_proxy
