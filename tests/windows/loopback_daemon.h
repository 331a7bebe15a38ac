/*
 * Gives a test a scripted HTTP peer that runs on its own thread. The constructor opens the
 * listening socket and starts the thread. The thread then takes one connection at a time through
 * reading, recording and replying, so a second client waits in the backlog until the first is
 * finished. The test and the thread share the stop flag, which each waiting loop polls, and the
 * recorded requests, which a mutex guards.
 */
#pragma once

// A stand-in for the Core daemon's loopback hook API, through Winsock: it accepts connections on
// 127.0.0.1 or ::1, reads each request (its head and the body of its Content-Length), records it,
// and then answers as scripted. It stops by itself when it is dropped; no connection is held
// longer than the hold time.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavren::testing {

struct DaemonScript {
  std::string reply;                        // written after the request was read
  bool close_after_reply = true;            // false: the connection stays open until the hold ends
  std::chrono::milliseconds delay{0};       // before the reply
  // Counted from the accept and covering reading, delay and any open time after the reply. With a
  // delay of 30000 and a hold of 20000, the connection closes without a reply.
  std::chrono::milliseconds hold{20000};    // the longest a connection is kept
};

inline std::string http_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class LoopbackDaemon {
 public:
  explicit LoopbackDaemon(DaemonScript script, int family = AF_INET) : script_(std::move(script)) {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
    listener_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) throw std::runtime_error("socket");
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET6) {
      auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
      ipv4->sin_family = AF_INET;
      ipv4->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    // The port is still zero here, so the system picks a free one; getsockname then reads it back
    // for port().
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("bind");
    }
    port_ = ::ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Started last, because serve() uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds this object's address, so the object must stay where it was built.
  LoopbackDaemon(const LoopbackDaemon&) = delete;
  LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;
  ~LoopbackDaemon() {
    stop_ = true;
    // The join comes before the listener is closed, since serve() may still be waiting on it.
    thread_.join();
    ::closesocket(listener_);
    ::WSACleanup();
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can read it while the thread adds more.
  std::vector<std::string> requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  bool wait_readable(SOCKET socket, std::chrono::milliseconds wait) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    // Splits the wait into seconds and microseconds: 1500 ms becomes 1 and 500000. A timeout and a
    // select error both give false.
    timeval timeout{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
    return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_, std::chrono::milliseconds(50))) continue;
      const SOCKET connection = ::accept(listener_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) continue;
      answer(connection);
      ::closesocket(connection);
    }
  }

  void answer(SOCKET connection) {
    const auto until = std::chrono::steady_clock::now() + script_.hold;
    std::string request;
    char buffer[65536];
    while (!stop_ && std::chrono::steady_clock::now() < until && !complete(request)) {
      if (!wait_readable(connection, std::chrono::milliseconds(50))) continue;
      const int count = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero means the peer closed its sending side, negative an error; what has arrived so far is
      // still recorded.
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    {
      // Recorded before the reply is sent, so a client that has its reply can count on finding its
      // request in requests().
      std::scoped_lock lock(mutex_);
      requests_.push_back(request);
    }
    const auto reply_at = std::chrono::steady_clock::now() + script_.delay;
    while (!stop_ && std::chrono::steady_clock::now() < reply_at && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop_ || std::chrono::steady_clock::now() >= until) return;
    ::send(connection, script_.reply.data(), static_cast<int>(script_.reply.size()), 0);
    if (script_.close_after_reply) {
      ::shutdown(connection, SD_SEND);
      return;
    }
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static bool complete(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto length_at = request.find("Content-Length: ");
    // Without a length in the head, the request ends at the blank line; a match beyond it belongs
    // to the body.
    if (length_at == std::string::npos || length_at > end) return true;
    const auto length = std::stoul(request.substr(length_at + 16));
    // With the blank line found at 60 and a length of 5, the request is complete at 60 + 4 + 5 =
    // 69 bytes.
    return request.size() >= end + 4 + length;
  }

  DaemonScript script_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tavren::testing
