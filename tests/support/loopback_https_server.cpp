/*
 * Answers HTTPS, and if asked plain HTTP, on loopback from a route table or a resolver callback,
 * and records what clients asked and how far each answer got. One acceptor thread per listener
 * gives every connection its own worker, which shakes hands, reads the head, picks a route, reads
 * the body, records the request, answers and records the outcome. These threads share one State: a
 * mutex guards routes, requests and the answered count, another the worker list. A single stop
 * source ends their waits, so the destructor can join acceptors and then workers. Apart from that,
 * a helper digests a certificate's public key.
 */
#include "support/loopback_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "platform/posix/unique_fd.h"

namespace tavren::testing {
namespace {

using platform::posix::UniqueFd;
using namespace std::chrono_literals;

// Also the longest a single poll or sleep runs before the stop token is looked at again, so it
// sets how quickly shutdown is noticed.
constexpr auto poll_interval = 20ms;
// Tested before each read of up to 16384 bytes, so a head that completes in the last read can
// reach 65536 + 16384 = 81920 bytes.
constexpr std::size_t head_limit = 64 * 1024;
// Request bodies are kept whole in memory; a larger declared length is refused before more of the
// body is read.
constexpr std::uint64_t request_body_limit = 256ull * 1024 * 1024;
// Answer bodies are made or read and then written in pieces of this size, so a huge generated or
// file body never sits in memory at once.
constexpr std::size_t piece_size = 64 * 1024;
constexpr auto lingering_close_limit = 2s;

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Used for header names, which HTTP compares without case. The casts matter because tolower is
// undefined for negative char values.
bool equal_ignoring_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view reason_phrase(int status) {
  // Built once and then only read, so the worker threads can share it without a lock. A status not
  // listed, say 418, goes out as "418 Status".
  static const std::map<int, std::string_view> phrases = {
      {200, "OK"},          {201, "Created"},           {204, "No Content"},       {301, "Moved Permanently"},
      {302, "Found"},       {303, "See Other"},         {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},        {404, "Not Found"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {503, "Service Unavailable"}};
  const auto found = phrases.find(status);
  return found == phrases.end() ? std::string_view("Status") : found->second;
}

// Writes through a broken connection give EPIPE on this thread instead of ending the process.
void ignore_broken_pipes_on_this_thread() {
  // SSL_write reaches the socket without a MSG_NOSIGNAL flag, so the signal itself has to be
  // blocked. The mask belongs to a thread, hence the call at the start of each acceptor and
  // worker.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Waits until `descriptor` is ready for `events` or the stop is requested (false).
bool wait_ready(int descriptor, short events, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd entry{descriptor, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(poll_interval.count()));
    // A hang-up or socket error also counts as ready; the read or write that follows then reports
    // it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// One accepted connection, TLS or plain, on a non-blocking socket.
class Connection {
 public:
  // A null context makes a plain connection. SSL_set_fd leaves ownership of the descriptor with
  // socket_.
  Connection(UniqueFd socket, SSL_CTX* context, std::stop_token stop)
      : socket_(std::move(socket)), ssl_(context ? SSL_new(context) : nullptr, SSL_free), stop_(std::move(stop)) {
    if (ssl_) SSL_set_fd(ssl_.get(), socket_.get());
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A plain connection has nothing to negotiate and succeeds at once.
  bool handshake() {
    if (!ssl_) return true;
    return ssl_operation([this] { return SSL_accept(ssl_.get()); }) > 0;
  }

  // Bytes read, 0 at the client's end, -1 on an error or a stop.
  long read_some(char* buffer, std::size_t capacity) {
    if (ssl_) {
      return ssl_operation([&] { return SSL_read(ssl_.get(), buffer, static_cast<int>(capacity)); });
    }
    // Tries first and polls only when nothing is there; an interrupted call takes the same way
    // round.
    while (true) {
      const ssize_t count = ::recv(socket_.get(), buffer, capacity, 0);
      if (count >= 0) return count;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!wait_ready(socket_.get(), POLLIN, stop_)) return -1;
    }
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      long written = 0;
      if (ssl_) {
        written = ssl_operation([&] { return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())); });
      } else {
        written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A full send buffer is no failure: wait for room and offer the same bytes again, before
        // the check below would give up.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!wait_ready(socket_.get(), POLLOUT, stop_)) return false;
          continue;
        }
      }
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // Holds the connection until the client closes it (or the stop).
  void wait_until_client_leaves() {
    // What arrives is thrown away; only the end, an error or a stop leaves the loop.
    char scratch[4096];
    while (read_some(scratch, sizeof scratch) > 0) {
    }
  }

  // Ends the answer so that the client reads all of it: close_notify, no more writes, then what the
  // client still sends is read away for a short while before the socket closes.
  void finish() {
    if (ssl_) {
      ERR_clear_error();
      // Called once: it sends close_notify and does not wait for the client's own.
      SSL_shutdown(ssl_.get());
    }
    ::shutdown(socket_.get(), SHUT_WR);
    // Closing a socket with unread input makes TCP send a reset, which can cost the client the
    // tail of the answer. Reading the input away first avoids that, and the limit keeps a client
    // that stays connected from holding the worker.
    const auto until = std::chrono::steady_clock::now() + lingering_close_limit;
    char scratch[4096];
    while (std::chrono::steady_clock::now() < until && !stop_.stop_requested()) {
      pollfd entry{socket_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(poll_interval.count())) <= 0) continue;
      // Reads the raw socket even under TLS, since the bytes are discarded and need no decrypting.
      if (::recv(socket_.get(), scratch, sizeof scratch, 0) <= 0) break;
    }
  }

 private:
  // Repeats a non-blocking OpenSSL call until it gets somewhere. The result is positive on
  // success, 0 when the client closed the TLS session in order, and -1 on an error or a stop,
  // which matches what read_some promises for plain sockets.
  template <class Operation>
  long ssl_operation(Operation operation) {
    while (!stop_.stop_requested()) {
      // SSL_get_error also looks at this thread's error queue, so an old entry could make a mere
      // "try again" look fatal.
      ERR_clear_error();
      const int result = operation();
      if (result > 0) return result;
      // The direction to wait for comes from OpenSSL and not from the operation, because a TLS
      // read may need to write and a write may need to read.
      switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
          if (!wait_ready(socket_.get(), POLLIN, stop_)) return -1;
          break;
        case SSL_ERROR_WANT_WRITE:
          if (!wait_ready(socket_.get(), POLLOUT, stop_)) return -1;
          break;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        default:
          return -1;
      }
    }
    return -1;
  }

  // Declared before ssl_, so the SSL object is freed while its descriptor is still open.
  UniqueFd socket_;
  Ssl ssl_;
  std::stop_token stop_;
};

// The port stays 0 until open_listener fills it in, so http_port() gives 0 when plain HTTP is off.
// The count is atomic because the acceptor raises it while tests read it.
struct Listener {
  UniqueFd socket;
  std::uint16_t port = 0;
  std::atomic<int> connections{0};
};

void open_listener(Listener& listener, std::uint16_t port) {
  // Non-blocking, so a client that vanishes between poll and accept4 cannot leave the acceptor
  // stuck in accept4, deaf to a stop.
  listener.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.socket) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(listener.socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.socket.get(), 64) != 0 ||
      ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // getsockname has replaced the requested port in `address` with the real one, which matters when
  // 0 was asked for.
  listener.port = ntohs(address.sin_port);
}

// Throws when a file cannot be loaded or the key does not belong to the certificate, so a bad
// identity shows up at construction and not as a failed handshake later.
SslContext make_context(const ServerIdentity& identity) {
  SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(context.get(), identity.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), identity.private_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    throw std::runtime_error("cannot load the server identity " + identity.certificate.string());
  }
  // Lets a repeated SSL_write pass the same bytes from another address, which OpenSSL otherwise
  // rejects as a bad retry.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// The request line and header fields of a head (without its final empty line); false when it is
// not one.
bool parse_head(std::string_view head, RecordedRequest& request) {
  const std::size_t line_end = head.find("\r\n");
  // Without a line end the count is npos and the whole head is the request line, as in a request
  // with no header fields.
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  // If the first space is missing, npos + 1 wraps to 0 and the search is still well defined; the
  // check below catches both cases.
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return false;
  request.method = request_line.substr(0, first_space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
  // "/a".
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t position = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    std::size_t end = head.find("\r\n", position);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(position, end - position);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Fields keep their order, and repeated names stay separate entries.
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    position = end + 2;
  }
  return true;
}

bool has_header(const HeaderFields& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return equal_ignoring_case(field.first, name); });
}

std::string response_head(const HttpsRoute& route, std::uint64_t body_size) {
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + std::string(reason_phrase(route.status)) + "\r\n";
  for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
  // A route that names its own length or encoding keeps it, even where it disagrees with the body;
  // that lets a test send a misleading head.
  if (!has_header(route.headers, "Content-Length") && !has_header(route.headers, "Transfer-Encoding")) {
    head += route.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  // A worker serves a single request per connection, so the client is told not to reuse it.
  head += "Connection: close\r\n\r\n";
  return head;
}

// Works from the absolute offset in the body, so the content does not depend on how it is cut into
// pieces.
void fill_generated(std::string& buffer, std::uint64_t offset, std::size_t length) {
  buffer.resize(length);
  for (std::size_t index = 0; index < length; ++index) buffer[index] = generated_body_byte(offset + index);
}

}  // namespace

HttpsRoute redirect_route(std::string location, int status) {
  HttpsRoute route;
  route.status = status;
  route.headers.emplace_back("Location", std::move(location));
  return route;
}

// Gives the same byte for the same offset, so a client's copy can be checked without storing the
// body. The first term alone repeats every 256 bytes; the shifted terms set later blocks apart:
// offset 0 gives 0, while 4096 gives 0 + 1 * 7 + 0 = 7.
char generated_body_byte(std::uint64_t offset) {
  return static_cast<char>((offset * 131 + (offset >> 12) * 7 + (offset >> 20)) & 0xff);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // With a repeated field the first one wins.
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_case(field, name)) return value;
  }
  return std::nullopt;
}

// What the server object and its threads share. The threads hold plain references to it, so they
// must all be joined before it goes. Options, context and listening sockets are set up before the
// first thread starts and need no lock afterwards.
struct LoopbackHttpsServer::State {
  struct Worker {
    std::thread thread;
    // Shared by the list entry and the thread; it tells the acceptor which workers it can join
    // without waiting for a running answer.
    std::shared_ptr<std::atomic<bool>> done;
  };

  LoopbackHttpsOptions options;
  SslContext context{nullptr, SSL_CTX_free};
  Listener https;
  Listener http;
  std::stop_source stop;

  // Lock order: workers_mutex, then mutex; neither is held while calling out.
  mutable std::mutex mutex;
  mutable std::condition_variable answers_changed;
  std::map<std::string, HttpsRoute> routes;
  std::vector<RecordedRequest> requests;
  // Kept apart from requests.size(), because a request is listed before its answer has ended.
  std::size_t answered = 0;

  std::mutex workers_mutex;
  std::list<Worker> workers;
  // Filled by the constructor alone, so no lock guards it.
  std::vector<std::thread> acceptors;

  void accept_on(Listener& listener, SSL_CTX* tls, std::string scheme) {
    ignore_broken_pipes_on_this_thread();
    const std::stop_token token = stop.get_token();
    while (wait_ready(listener.socket.get(), POLLIN, token)) {
      UniqueFd client(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // The client may be gone again by now; that is not counted as a connection.
      if (!client) continue;
      ++listener.connections;
      std::lock_guard lock(workers_mutex);
      // Finished workers are cleared out whenever a new connection arrives, so a long test does
      // not pile up ended threads. The join is brief, since setting `done` is the last step of a
      // worker's function.
      workers.remove_if([](Worker& worker) {
        if (!worker.done->load()) return false;
        worker.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      // After this iteration the worker's lambda holds the only reference, so the connection ends
      // with the worker.
      auto connection = std::make_shared<Connection>(std::move(client), tls, token);
      workers.push_back({std::thread([this, connection, scheme, done] {
                           ignore_broken_pipes_on_this_thread();
                           serve(*connection, scheme);
                           done->store(true);
                         }),
                         done});
    }
  }

  std::optional<HttpsRoute> route_for(const RecordedRequest& request) {
    // A resolver replaces the table completely: when it returns nothing, the client gets the 404
    // and set_route has no effect. It runs on the worker's thread without the mutex.
    if (options.resolve_route) return options.resolve_route(request);
    std::lock_guard lock(mutex);
    // The full target goes first, so "/a?x=1" can have its own route while "/a?x=2" falls back to
    // the one for "/a".
    if (const auto exact = routes.find(request.target); exact != routes.end()) return exact->second;
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (const auto by_path = routes.find(path); by_path != routes.end()) return by_path->second;
    return std::nullopt;
  }

  // The returned index stays valid for record_answer, because entries are only ever added at the
  // end.
  std::size_t record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    request.sequence = requests.size();
    requests.push_back(std::move(request));
    return requests.size() - 1;
  }

  // Closes the entry made by record(); dropped and incomplete requests pass through here too, with
  // 0 bytes, and count as answered.
  void record_answer(std::size_t index, std::uint64_t body_bytes_sent) {
    RecordedRequest copy;
    {
      std::lock_guard lock(mutex);
      requests[index].body_bytes_sent = body_bytes_sent;
      requests[index].answered = true;
      ++answered;
      // Copied under the lock so that the callback can run without it.
      copy = requests[index];
    }
    // Waiters wake before the callback runs, so a test returning from wait_for_answered cannot
    // rely on on_answered having finished.
    answers_changed.notify_all();
    if (options.on_answered) options.on_answered(copy);
  }

  // Reads the head (and then the body its Content-Length names) into `request`; the bytes after
  // the head that were read with it are left in `rest`.
  static bool read_head(Connection& connection, RecordedRequest& request, std::string& rest) {
    std::string received;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
      if (received.size() > head_limit) return false;
      const long count = connection.read_some(buffer, sizeof buffer);
      if (count <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    if (!parse_head(std::string_view(received).substr(0, head_end), request)) return false;
    // Skips the 4 bytes of the empty line; what remains is the start of the body.
    rest = received.substr(head_end + 4);
    return true;
  }

  // Without a Content-Length the body is taken as empty. On false, whatever part had been read
  // stays in request.body and is recorded with it.
  static bool read_body(Connection& connection, RecordedRequest& request, std::string rest) {
    std::uint64_t wanted = 0;
    if (const auto length = request.header("Content-Length")) {
      try {
        // Throws on text that is no number and on one too large for the type; both make the
        // request incomplete.
        wanted = std::stoull(*length);
      } catch (const std::exception&) {
        return false;
      }
    }
    if (wanted > request_body_limit) return false;
    request.body = std::move(rest);
    char buffer[16384];
    while (request.body.size() < wanted) {
      const long count = connection.read_some(buffer, sizeof buffer);
      if (count <= 0) return false;
      request.body.append(buffer, static_cast<std::size_t>(count));
    }
    // Cuts off bytes beyond the declared length: with 4 bytes in `rest`, a length of 10 and a read
    // of 9, the 13 bytes become 10.
    request.body.resize(static_cast<std::size_t>(wanted));
    return true;
  }

  // Writes the answer (the connection is closed after it is recorded); gives the body bytes written.
  std::uint64_t answer(Connection& connection, const HttpsRoute& route) {
    const auto until = std::chrono::steady_clock::now() + route.delay;
    const std::stop_token token = stop.get_token();
    while (std::chrono::steady_clock::now() < until && !token.stop_requested()) std::this_thread::sleep_for(poll_interval);
    // A stop during the delay sends nothing, not even a head.
    if (token.stop_requested()) return 0;

    std::ifstream file;
    std::uint64_t size = route.generated_body_size.value_or(route.body.size());
    if (route.body_file) {
      std::error_code error;
      size = std::filesystem::file_size(*route.body_file, error);
      file.open(*route.body_file, std::ios::binary);
      if (error || !file) {
        // An unreadable file still gives the client a proper 500 naming the path, but none of that
        // text is counted as body bytes.
        const HttpsRoute missing{.status = 500, .body = "cannot read " + route.body_file->string() + "\n"};
        if (connection.write_all(response_head(missing, missing.body.size()))) connection.write_all(missing.body);
        return 0;
      }
    }
    if (!connection.write_all(response_head(route, size))) return 0;
    // Where the body pauses, never beyond its end. With a size of 100000 and a stall after 70000,
    // pieces of 65536 and 4464 go out and then nothing.
    const std::uint64_t stall_at = std::min(size, route.stall_after_bytes.value_or(size));
    std::uint64_t sent = 0;
    std::string piece;
    std::string framed;
    while (sent < stall_at) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, stall_at - sent));
      std::string_view bytes;
      if (route.generated_body_size) {
        fill_generated(piece, sent, length);
        bytes = piece;
      } else if (route.body_file) {
        piece.resize(length);
        // A file that became shorter after its size was taken ends the answer early, with the head
        // already sent.
        if (!file.read(piece.data(), static_cast<std::streamsize>(length))) return sent;
        bytes = piece;
      } else {
        bytes = std::string_view(route.body).substr(static_cast<std::size_t>(sent), length);
      }
      if (route.chunked) {
        char size_line[32];
        // The chunk size is hexadecimal and leaves out the framing: a full piece of 65536 bytes
        // starts with "10000".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", length);
        framed.assign(size_line);
        framed.append(bytes);
        framed.append("\r\n");
        bytes = framed;
      }
      if (!connection.write_all(bytes)) return sent;
      // Counts body bytes without chunk framing, and only once the whole piece was written; a
      // piece that failed midway adds nothing.
      sent += length;
    }
    // A stall point at or past the end has no effect, and the answer finishes normally.
    if (route.stall_after_bytes && sent < size) {
      connection.wait_until_client_leaves();
      return sent;
    }
    // The empty chunk ends the body. The stalled and failed paths return before it, so their
    // clients see an unfinished body.
    if (route.chunked) connection.write_all("0\r\n\r\n");
    return sent;
  }

  // A failed handshake or an unreadable head leaves no recorded request, though the connection was
  // counted. The route is chosen from the head alone, before the body is read, so a dropped
  // connection can cut the client off in the middle of its upload.
  void serve(Connection& connection, const std::string& scheme) {
    if (!connection.handshake()) return;
    RecordedRequest request;
    request.scheme = scheme;
    std::string rest;
    if (!read_head(connection, request, rest)) return;
    std::optional<HttpsRoute> route = route_for(request);
    if (route && route->drop_connection) {
      record_answer(record(std::move(request)), 0);
      return;
    }
    const bool complete = read_body(connection, request, std::move(rest));
    // Recorded before answering, so requests() already shows a request whose answer is delayed or
    // stalled.
    const std::size_t index = record(std::move(request));
    if (!complete) {
      record_answer(index, 0);
      return;
    }
    if (!route) {
      route = HttpsRoute{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "no route\n"};
    }
    // The answer is written first, as an argument, and then recorded. Recording comes before
    // finish(), whose wait of up to 2 s would otherwise hold back wait_for_answered.
    record_answer(index, answer(connection, *route));
    connection.finish();
  }
};

// Everything that can fail in loading the identity or binding comes before the first thread, so
// such an exception leaves none to join. Early clients queue in the listen backlog until the
// acceptors run.
LoopbackHttpsServer::LoopbackHttpsServer(const ServerIdentity& identity, LoopbackHttpsOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->context = make_context(identity);
  open_listener(state_->https, state_->options.https_port);
  if (state_->options.plain_http) open_listener(state_->http, state_->options.http_port);
  State& state = *state_;
  state.acceptors.emplace_back([&state] { state.accept_on(state.https, state.context.get(), "https"); });
  if (state.options.plain_http) {
    state.acceptors.emplace_back([&state] { state.accept_on(state.http, nullptr, "http"); });
  }
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  state_->stop.request_stop();
  // Acceptors go first because they alone add workers; after this the list can no longer grow.
  for (std::thread& acceptor : state_->acceptors) acceptor.join();
  std::lock_guard lock(state_->workers_mutex);
  // Workers never take workers_mutex, so joining them while holding it cannot deadlock.
  for (auto& worker : state_->workers) worker.thread.join();
}

std::uint16_t LoopbackHttpsServer::https_port() const { return state_->https.port; }
std::uint16_t LoopbackHttpsServer::http_port() const { return state_->http.port; }
std::string LoopbackHttpsServer::https_base() const { return "https://127.0.0.1:" + std::to_string(https_port()); }
std::string LoopbackHttpsServer::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port()); }

void LoopbackHttpsServer::set_route(std::string target, HttpsRoute route) {
  std::lock_guard lock(state_->mutex);
  // Takes effect from the next lookup; an answer under way works on its own copy of the route.
  state_->routes.insert_or_assign(std::move(target), std::move(route));
}

int LoopbackHttpsServer::https_connections() const { return state_->https.connections.load(); }
int LoopbackHttpsServer::http_connections() const { return state_->http.connections.load(); }

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// The count runs from the server's start and never falls: after 2 answers, waiting for one more
// means asking for 3. A count already reached returns true at once, and a timeout gives false.
bool LoopbackHttpsServer::wait_for_answered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->answers_changed.wait_for(lock, timeout, [&] { return state_->answered >= count; });
}

// Base64 of the SHA-256 over the DER-encoded public key with its algorithm. It depends on the key
// and not on the rest of the certificate, so a certificate renewed with the same key gives the
// same text.
std::string public_key_digest(const std::filesystem::path& certificate) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(certificate.c_str(), "rb"), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + certificate.string());
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x509) throw std::runtime_error("not a PEM certificate: " + certificate.string());
  // Null makes i2d_PUBKEY allocate the buffer; it is freed right after hashing, before the result
  // is checked, so the failing path releases it too.
  unsigned char* encoded = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(x509.get()), &encoded);
  if (length <= 0) throw std::runtime_error("cannot encode the public key of " + certificate.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const bool hashed = EVP_Digest(encoded, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(encoded);
  if (!hashed) throw std::runtime_error("cannot hash the public key of " + certificate.string());
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 32
  // bytes need 4 * 11 + 1 = 45, and the resize below cuts that to 44.
  std::string text(4 * ((digest_length + 2) / 3) + 1, '\0');
  const int text_length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(digest_length));
  text.resize(static_cast<std::size_t>(text_length));
  return text;
}

}  // namespace tavren::testing
