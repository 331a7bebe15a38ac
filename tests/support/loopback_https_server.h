#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificate_authority.h"

namespace tavren::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// How the server answers one path.
struct HttpsRoute {
  int status = 200;
  HeaderFields headers{};  // sent as given; Content-Length (or Transfer-Encoding) is added unless given
  std::string body{};
  // A body of this many bytes made while it is sent (generated_body_byte), never held whole:
  // for large downloads. Takes the place of `body`.
  std::optional<std::uint64_t> generated_body_size{};
  // A body read from this file while it is sent (a real package, say). Takes the place of `body`.
  std::optional<std::filesystem::path> body_file{};
  bool chunked = false;                 // Transfer-Encoding: chunked instead of Content-Length
  std::chrono::milliseconds delay{0};   // wait before the status line
  // After this many body bytes the server sends nothing more and holds the connection until the
  // client leaves or the server stops.
  std::optional<std::uint64_t> stall_after_bytes{};
  // Close the connection right after the request head, without an answer or reading the body.
  bool drop_connection = false;
};

// A redirect answer to `location`.
HttpsRoute redirect_route(std::string location, int status = 302);

// Byte `offset` of every generated body: a pattern that does not repeat with any power-of-two
// period a buffer could have.
char generated_body_byte(std::uint64_t offset);

// One request as the server read it.
struct RecordedRequest {
  std::string scheme;  // "https" or "http"
  std::string method;
  std::string target;  // path and query, as on the request line
  HeaderFields headers;
  std::string body;
  // Body bytes the server wrote before the answer ended or the client left; with
  // generated bodies, how far the client really read (plus what socket buffers held).
  std::uint64_t body_bytes_sent = 0;
  bool answered = false;  // the server is done with this request
  std::size_t sequence = 0;  // 0 for the first request the server read, then 1, ...

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct LoopbackHttpsOptions {
  std::uint16_t https_port = 0;  // 0: an ephemeral port
  bool plain_http = false;       // also serve the same routes over plain http
  std::uint16_t http_port = 0;
  // When set, consulted for every request in place of the routes given with set_route (the
  // standalone service reads its route file here), once its head is read (the body is not read
  // yet). No value: 404.
  std::function<std::optional<HttpsRoute>(const RecordedRequest&)> resolve_route{};
  // When set, called once per request when the server is done with it.
  std::function<void(const RecordedRequest&)> on_answered{};
};

// A real HTTPS server (OpenSSL) on 127.0.0.1 with scripted routes, for tests of the HTTPS client
// and of everything built on it. Each connection is served on its own thread, one request per
// connection ("Connection: close"); answers are recorded when written, so requests on separate
// connections may complete in another order than they arrived (see `sequence`); every wait polls the stop request, so destruction ends stalled
// answers at once. Routes are matched on the whole target first, then on its path without the
// query; anything else gets 404. Every request is recorded.
class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const ServerIdentity& identity, LoopbackHttpsOptions options = {});
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;
  ~LoopbackHttpsServer();

  std::uint16_t https_port() const;
  std::uint16_t http_port() const;  // 0 unless plain http was asked for
  std::string https_base() const;   // "https://127.0.0.1:<port>"
  std::string http_base() const;

  void set_route(std::string target, HttpsRoute route);

  // Connections accepted so far on each listener (also those that never sent a request).
  int https_connections() const;
  int http_connections() const;
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests are answered (or given up); false on time-out.
  bool wait_for_answered(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The base64 SHA-256 digest of a certificate's public key (what Chromium's
// --ignore-certificate-errors-spki-list takes).
std::string public_key_digest(const std::filesystem::path& certificate);

}  // namespace tavren::testing
