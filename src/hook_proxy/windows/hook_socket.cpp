// The loopback exchange with the Core daemon through Winsock: one connection, one request, the
// reply until the daemon closes, every step within the one deadline of the exchange.
#include "hook_proxy/hook_exchange.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <utility>

namespace tavren::hook_proxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_step_bytes = 64 * 1024;

// Winsock for the time of one exchange.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data{};
    ready_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (ready_) ::WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// A socket, closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }

 private:
  SOCKET socket_;
};

enum class Readiness { read, write, connect };

// Waits until the socket is ready or the deadline has passed; false on a time-out, an error, or a
// connection that failed.
bool wait_ready(SOCKET socket, Readiness readiness, Clock::time_point deadline) {
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Rounded up, so that the wait never ends before the deadline.
    const auto microseconds = std::min<long long>(std::chrono::ceil<std::chrono::microseconds>(left).count(), 1'000'000);
    timeval timeout{static_cast<long>(microseconds / 1'000'000), static_cast<long>(microseconds % 1'000'000)};
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket, &wanted);
    FD_SET(socket, &failed);
    const int ready = readiness == Readiness::read
                          ? ::select(0, &wanted, nullptr, &failed, &timeout)
                          : ::select(0, nullptr, &wanted, &failed, &timeout);
    if (ready == SOCKET_ERROR) return false;
    if (ready == 0) continue;  // checked against the deadline on the next round
    // A refused or failed connection shows as an exception; for reads and writes the next call
    // gives the error.
    if (readiness == Readiness::connect && FD_ISSET(socket, &failed)) return false;
    return true;
  }
}

// A non-blocking stream socket connected to the address, or an invalid one. Never inherited by a
// child process.
Socket connect_to(const LoopbackAddress& address, Clock::time_point deadline) {
  const int family = address.family == LoopbackFamily::ipv6 ? AF_INET6 : AF_INET;
  Socket socket(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) return Socket();
  u_long non_blocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) return Socket();
  sockaddr_storage storage{};
  int length = 0;
  if (address.family == LoopbackFamily::ipv6) {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = ::htons(address.port);
    ipv6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = ::htons(address.port);
    ipv4->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return socket;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return Socket();
  if (!wait_ready(socket.get(), Readiness::connect, deadline)) return Socket();
  int error = 0;
  int error_length = sizeof(error);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) != 0 ||
      error != 0) {
    return Socket();
  }
  return socket;
}

// Sends the head and then the body, whole.
bool send_request(SOCKET socket, std::string_view head, std::string_view body, Clock::time_point deadline) {
  std::string_view parts[2] = {head, body};
  std::size_t part = 0;
  while (part < 2) {
    if (parts[part].empty()) {
      ++part;
      continue;
    }
    WSABUF buffers[2];
    DWORD buffer_count = 0;
    for (std::size_t index = part; index < 2; ++index) {
      buffers[buffer_count].buf = const_cast<char*>(parts[index].data());
      buffers[buffer_count].len = static_cast<ULONG>(parts[index].size());
      ++buffer_count;
    }
    DWORD sent = 0;
    if (::WSASend(socket, buffers, buffer_count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK && wait_ready(socket, Readiness::write, deadline)) continue;
      return false;
    }
    std::size_t left = sent;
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
std::optional<std::string> read_until_closed(SOCKET socket, std::size_t cap, Clock::time_point deadline) {
  std::string reply;
  std::size_t filled = 0;
  while (filled < cap) {
    if (reply.size() - filled < read_step_bytes / 4) {
      reply.resize(std::min(cap, std::max<std::size_t>(reply.size() * 2, read_step_bytes)));
    }
    const int count = ::recv(socket, reply.data() + filled, static_cast<int>(reply.size() - filled), 0);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) break;
    if (::WSAGetLastError() == WSAEWOULDBLOCK && wait_ready(socket, Readiness::read, deadline)) continue;
    return std::nullopt;
  }
  reply.resize(filled);
  return reply;
}

}  // namespace

std::optional<std::string> post_hook_event(const std::vector<LoopbackAddress>& addresses, std::string_view host,
                                           std::uint16_t port, std::string_view harness, std::string_view token,
                                           std::string_view hook_event, std::chrono::nanoseconds exchange_timeout) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(exchange_timeout);
  const WinsockSession winsock;
  if (!winsock.ready()) return std::nullopt;
  for (const LoopbackAddress& address : addresses) {
    if (Clock::now() > deadline) return std::nullopt;
    const Socket socket = connect_to(address, deadline);
    if (!socket.valid()) continue;
    // Only the first address that accepts is used, whatever happens next.
    if (Clock::now() > deadline) return std::nullopt;
    const std::string head = build_hook_request_head(host, port, harness, token, hook_event.size());
    if (!send_request(socket.get(), head, hook_event, deadline)) return std::nullopt;
    const auto reply = read_until_closed(socket.get(), max_hook_reply_bytes + 1, deadline);
    if (!reply || reply->size() > max_hook_reply_bytes) return std::nullopt;
    return parse_hook_response(*reply);
  }
  return std::nullopt;
}

}  // namespace tavren::hook_proxy
