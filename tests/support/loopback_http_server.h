/*
 * Serves one canned reply to every client that connects, and keeps what each of them sent. The
 * constructor binds and listens on the caller's thread, so the port is known and clients can
 * connect as soon as it returns; a second thread then accepts a client, reads its request, waits
 * out the delay, writes the bytes and closes. The connection count is atomic and the recorded
 * requests sit behind a mutex, so a test may look at both while the server runs. Polls and sleeps
 * are short and check the stop token, which lets the destructor end a delayed or held reply.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavren::testing {

// How the server answers each connection.
struct LoopbackReply {
  std::string bytes;                        // written after the request was read
  // With false the connection is counted but adds no entry to requests().
  bool read_request = true;                 // false: answer (or close) without reading anything
  std::chrono::milliseconds delay{0};       // wait before writing
  bool keep_open = false;                   // after writing, hold the connection until the server stops
};

// A real TCP server on 127.0.0.1 or ::1 (an ephemeral port unless one is given), served on its own
// thread, one connection at a time. It records every request it read (head and Content-Length body).
class LoopbackHttpServer {
 public:
  enum class Family { ipv4, ipv6 };

  explicit LoopbackHttpServer(LoopbackReply reply, Family family = Family::ipv4, std::uint16_t port = 0)
      : reply_(std::move(reply)) {
    const int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Big enough and aligned for both address families, so bind and getsockname below can share
    // it.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == Family::ipv6) {
      ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      address->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    }
    // A throwing constructor never reaches the destructor, so the descriptor has to be closed by
    // hand here.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("bind or listen failed");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
    // getsockname has overwritten the storage with the bound address, so a requested port of 0
    // turns into the port the kernel chose.
    port_ = ntohs(family == Family::ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started last, since the thread uses the listener at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  // The thread is joined before the listener closes, so it cannot poll or accept on a descriptor
  // that is gone.
  ~LoopbackHttpServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int connection_count() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Polls in 20 ms steps; timeouts and poll errors just go round again, so false means that a stop
  // was requested.
  static bool wait_for(int descriptor, short events, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd entry{descriptor, events, 0};
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve(const std::stop_token& stop) {
    while (wait_for(listener_, POLLIN, stop)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      answer(client, stop);
      ::close(client);
    }
  }

  void answer(int client, const std::stop_token& stop) {
    if (reply_.read_request) {
      // Reading happens before the lock is taken, so a slow client does not block requests().
      std::string request = read_request(client, stop);
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const auto until = std::chrono::steady_clock::now() + reply_.delay;
    while (std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // send may take only a part, so the rest is offered again. MSG_NOSIGNAL makes a client that
    // has left an error here, not a SIGPIPE.
    std::string_view left = reply_.bytes;
    while (!left.empty() && !stop.stop_requested()) {
      const ssize_t sent = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(sent));
    }
    if (reply_.keep_open) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The head up to the empty line and as many body bytes as its Content-Length names.
  static std::string read_request(int client, const std::stop_token& stop) {
    std::string request;
    // npos stands for "head not complete yet": any size is below it, so the loop keeps reading.
    std::size_t wanted = std::string::npos;
    char buffer[65536];
    while (request.size() < wanted && wait_for(client, POLLIN, stop)) {
      const ssize_t count = ::recv(client, buffer, sizeof(buffer), 0);
      // A client that closes early ends the loop, and what it sent so far is still recorded.
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        std::size_t body_length = 0;
        const std::size_t field = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", matched in exactly this spelling and only within
        // the head. With the head's end found at 60 and a length of 5, wanted becomes 60 + 4 + 5 =
        // 69.
        if (field != std::string::npos && field < head_end) body_length = std::stoul(request.substr(field + 16));
        wanted = head_end + 4 + body_length;
      }
    }
    return request;
  }

  LoopbackReply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// A reply of status line, headers and body as the daemon would send it.
inline std::string http_reply(std::string_view body, std::string_view status_line = "HTTP/1.1 200 OK",
                              std::string_view extra_headers = "") {
  std::string reply(status_line);
  reply += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header must bring its own "\r\n", because the empty line that ends the head follows
  // directly.
  reply += extra_headers;
  reply += "\r\n";
  reply += body;
  return reply;
}

}  // namespace tavren::testing
