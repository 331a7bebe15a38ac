/*
 * Lists the pages a DevTools server offers and runs JavaScript in one of them, over plain blocking
 * sockets. devtools_pages() fetches the list by HTTP, and the WebSocket address found there goes
 * to DevToolsSession::connect(), which turns the socket into a session. From then on call() writes
 * one masked frame and reads messages until the reply with its own id comes, and evaluate()
 * unwraps that reply. All received bytes pass through buffer_, so bytes that arrive early are kept
 * for the next read. Failures come back as an empty optional, an empty list or port 0.
 */
#include "support/devtools_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <random>
#include <utility>

namespace tavren::testing {
namespace {

constexpr auto io_timeout = std::chrono::seconds(20);
// 64 MiB (67108864 bytes), the greatest payload length receive_text() accepts for one frame,
// checked before anything of that size is buffered.
constexpr std::size_t largest_message = 64u << 20;

// Splits the time into whole seconds and the rest in microseconds: 1500 ms becomes tv_sec 1 and
// tv_usec 500000. The limit holds for each single socket call, not for a whole exchange.
void set_timeouts(int socket, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

// A connected socket to 127.0.0.1:port with bounded reads and writes, or -1.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  // Set before connect(), because on Linux the send timeout bounds the connection attempt too.
  set_timeouts(socket, timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a closed peer an error return here instead of a SIGPIPE that would end the test
    // process.
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The body of GET <path> on the loopback port (the server closes the connection after it).
std::optional<std::string> http_get(std::uint16_t port, std::string_view path) {
  const int socket = connect_loopback(port, std::chrono::seconds(5));
  if (socket < 0) return std::nullopt;
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string response;
  if (send_all(socket, request)) {
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t count = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      response.append(buffer.data(), static_cast<std::size_t>(count));
      // Stop once the head and as many body bytes as its Content-Length names have come.
      const std::size_t head_end = response.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      // The field counts only when it lies before the blank line, so the same words in a body are
      // not taken for a header. With head_end 100 and "Content-Length: 50", reading stops at 154
      // bytes: head, four bytes of blank line, body. Without the field, reading goes on until
      // recv() gives nothing more.
      const std::size_t field = response.find("Content-Length:");
      if (field != std::string::npos && field < head_end &&
          response.size() >= head_end + 4 + std::stoul(response.substr(field + 15))) {
        break;
      }
    }
  }
  ::close(socket);
  const std::size_t head_end = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return std::nullopt;
  return response.substr(head_end + 4);
}

// Standard base64 with padding: three bytes become four characters, so "Man" gives "TWFu", "Ma"
// gives "TWE=" and "M" gives "TQ==". The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended into the neighbouring bits.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(value >> 18) & 63];
    out += alphabet[(value >> 12) & 63];
    out += alphabet[(value >> 6) & 63];
    out += alphabet[value & 63];
  }
  // One byte left: its 8 bits fill two characters, the last four bits of the second being zero.
  if (i + 1 == bytes.size()) {
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(value >> 18) & 63];
    out += alphabet[(value >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(value >> 18) & 63];
    out += alphabet[(value >> 12) & 63];
    out += alphabet[(value >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  // Seeded once per thread and then kept, so successive calls continue one sequence and threads
  // share no generator state.
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

}  // namespace

// Leaves sin_port at 0, which makes bind() pick an unused port, then asks getsockname() which one
// it was. The socket is closed before returning so that the server under test can bind the number
// itself. 0 means that a step failed.
std::uint16_t free_loopback_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socket);
  return port;
}

std::string remote_debugging_value(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<DevToolsPage> devtools_pages(std::uint16_t port) {
  std::vector<DevToolsPage> pages;
  const auto body = http_get(port, "/json");
  if (!body) return pages;
  // With exceptions off, malformed text gives a discarded value, which is no array and so ends in
  // the empty list.
  const auto list = nlohmann::json::parse(*body, nullptr, false);
  if (!list.is_array()) return pages;
  for (const auto& target : list) {
    if (!target.is_object() || target.value("type", "") != "page") continue;
    pages.push_back({target.value("id", ""), target.value("url", ""), target.value("title", ""),
                     target.value("webSocketDebuggerUrl", "")});
  }
  return pages;
}

std::optional<DevToolsSession> DevToolsSession::connect(const std::string& web_socket_url,
                                                        std::chrono::milliseconds timeout) {
  constexpr std::string_view scheme = "ws://";
  if (!web_socket_url.starts_with(scheme)) return std::nullopt;
  const std::string rest = web_socket_url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  if (slash == std::string::npos || colon == std::string::npos) return std::nullopt;
  // atoi() gives 0 for text that is no number, which the range check then turns away.
  const int port = std::atoi(authority.substr(colon + 1).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;

  const int socket = connect_loopback(static_cast<std::uint16_t>(port), timeout);
  if (socket < 0) return std::nullopt;
  // The session owns the socket from here on, so each early return below closes it through the
  // destructor.
  DevToolsSession session(socket);
  const std::string request = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              base64(random_bytes(16)) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(socket, request)) return std::nullopt;
  std::array<char, 4096> buffer;
  while (session.buffer_.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (count <= 0) return std::nullopt;
    session.buffer_.append(buffer.data(), static_cast<std::size_t>(count));
  }
  const std::size_t head_end = session.buffer_.find("\r\n\r\n");
  const std::string status_line = session.buffer_.substr(0, session.buffer_.find("\r\n"));
  if (status_line.find(" 101 ") == std::string::npos) return std::nullopt;
  // Removes the response head only. The server may have sent its first frames in the same packet,
  // and those bytes must stay for read_exactly().
  session.buffer_.erase(0, head_end + 4);
  return session;
}

// The source is left with socket -1, so its destructor closes nothing and its call() gives none.
DevToolsSession::DevToolsSession(DevToolsSession&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), buffer_(std::move(other.buffer_)), next_id_(other.next_id_) {}

DevToolsSession& DevToolsSession::operator=(DevToolsSession&& other) noexcept {
  // Without this check a self-assignment would close the socket and then keep the dead descriptor.
  if (this != &other) {
    if (socket_ >= 0) ::close(socket_);
    socket_ = std::exchange(other.socket_, -1);
    buffer_ = std::move(other.buffer_);
    next_id_ = other.next_id_;
  }
  return *this;
}

DevToolsSession::~DevToolsSession() {
  if (socket_ >= 0) ::close(socket_);
}

// Builds one frame: type byte, length, four mask bytes, masked text. The 0x80 in the length byte
// says that the payload is masked, as the protocol demands of a client.
bool DevToolsSession::send_text(std::string_view text) {
  std::string frame;
  frame += static_cast<char>(0x81);  // final text frame
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() < 65536) {
    // 126 announces a 16-bit length, high byte first: 300 bytes of text give 0xFE 0x01 0x2C. Up to
    // 125 the length sits in this byte itself, and 127 announces 64 bits.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xFF);
    frame += static_cast<char>(text.size() & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xFF);
  }
  const std::string mask = random_bytes(4);
  frame += mask;
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return send_all(socket_, frame);
}

// Takes exactly count bytes off the front of buffer_, receiving more only when too few are there.
// What was read beyond them stays for the next call. On failure out is unchanged and the bytes
// received so far remain buffered.
bool DevToolsSession::read_exactly(std::size_t count, std::string& out) {
  std::array<char, 65536> buffer;
  while (buffer_.size() < count) {
    const ssize_t received = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (received <= 0) return false;
    buffer_.append(buffer.data(), static_cast<std::size_t>(received));
  }
  out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return true;
}

// Joins the payloads of a message's frames until one carries the final bit (0x80). Control frames
// may come between those pieces, so they are skipped without touching the message gathered so far.
std::optional<std::string> DevToolsSession::receive_text() {
  std::string message;
  for (;;) {
    std::string head;
    if (!read_exactly(2, head)) return std::nullopt;
    const auto first = static_cast<unsigned char>(head[0]);
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    std::string extended;
    if (length == 126) {
      if (!read_exactly(2, extended)) return std::nullopt;
      length = (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
    } else if (length == 127) {
      if (!read_exactly(8, extended)) return std::nullopt;
      length = 0;
      for (char byte : extended) length = (length << 8) | static_cast<unsigned char>(byte);
    }
    if (length > largest_message) return std::nullopt;
    std::string payload;
    // Read before the opcode is looked at: a skipped ping or pong must have its payload consumed
    // too, or the next header would be read from the middle of it.
    if (!read_exactly(static_cast<std::size_t>(length), payload)) return std::nullopt;
    const unsigned opcode = first & 0x0F;
    if (opcode == 0x8) return std::nullopt;  // closed
    if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
    message += payload;
    if (first & 0x80) return message;
  }
}

std::optional<nlohmann::json> DevToolsSession::call(std::string_view method, const nlohmann::json& params) {
  if (socket_ < 0) return std::nullopt;
  // Ids start at 1, so the default 0 used below for messages without an id, such as events, can
  // never match a pending command.
  const std::uint64_t id = ++next_id_;
  const nlohmann::json request = {{"id", id}, {"method", method}, {"params", params}};
  if (!send_text(request.dump())) return std::nullopt;
  for (;;) {
    const auto text = receive_text();
    if (!text) return std::nullopt;
    auto reply = nlohmann::json::parse(*text, nullptr, false);
    if (!reply.is_object() || reply.value("id", std::uint64_t{0}) != id) continue;  // events, other replies
    if (!reply.contains("result")) return std::nullopt;
    return reply["result"];
  }
}

std::optional<nlohmann::json> DevToolsSession::evaluate(std::string_view expression) {
  // Two layers share one name: the outer "result", already removed by call(), is the command's
  // answer, and the "result" inside it describes the expression's value. A script that threw still
  // gets a normal answer, marked by "exceptionDetails".
  const auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const auto& value = (*result)["result"];
  if (!value.contains("value")) return nlohmann::json(nullptr);  // undefined
  return value["value"];
}

std::optional<nlohmann::json> evaluate_in_page(std::uint16_t port, std::string_view url_prefix,
                                               std::string_view expression) {
  // The first page that matches decides: if its session or evaluation fails, later matches are not
  // tried. The session closes on return.
  for (const auto& page : devtools_pages(port)) {
    if (!page.url.starts_with(url_prefix)) continue;
    auto session = DevToolsSession::connect(page.web_socket_url, io_timeout);
    if (!session) return std::nullopt;
    return session->evaluate(expression);
  }
  return std::nullopt;
}

}  // namespace tavren::testing
