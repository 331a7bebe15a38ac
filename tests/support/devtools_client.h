#pragma once

// A reader of another program's web pages through the web engine's DevTools protocol, as Qt
// WebEngine offers it with QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:<port>: the page list of
// GET /json, and a WebSocket session per page for Runtime.evaluate. Just enough of HTTP/1.1 and
// RFC 6455 for that (masked text frames out, text frames in); every read and write is bounded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::testing {

// A free TCP port on 127.0.0.1 right now (for the web engine's debugging server).
std::uint16_t free_loopback_port();

// The value for QTWEBENGINE_REMOTE_DEBUGGING.
std::string remote_debugging_value(std::uint16_t port);

// One page of the /json list.
struct DevToolsPage {
  std::string id;
  std::string url;
  std::string title;
  std::string web_socket_url;
};

// The pages ("type": "page") the debugging server lists now; empty when it does not answer.
std::vector<DevToolsPage> devtools_pages(std::uint16_t port);

// One session with one page. Closed on destruction.
class DevToolsSession {
 public:
  // Connects to the page's WebSocket address; none when the server refuses or does not answer.
  static std::optional<DevToolsSession> connect(const std::string& web_socket_url,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  DevToolsSession(DevToolsSession&& other) noexcept;
  DevToolsSession& operator=(DevToolsSession&& other) noexcept;
  DevToolsSession(const DevToolsSession&) = delete;
  DevToolsSession& operator=(const DevToolsSession&) = delete;
  ~DevToolsSession();

  // Sends one command and gives its "result" object; none when the connection failed or the page
  // went (a navigation to another document may end the session) or the reply is an error.
  std::optional<nlohmann::json> call(std::string_view method, const nlohmann::json& params = nlohmann::json::object());

  // Runtime.evaluate with returnByValue: the expression's value, or none (also when it threw).
  std::optional<nlohmann::json> evaluate(std::string_view expression);

 private:
  explicit DevToolsSession(int socket) : socket_(socket) {}
  bool send_text(std::string_view text);
  std::optional<std::string> receive_text();
  bool read_exactly(std::size_t count, std::string& out);

  int socket_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 0;
};

// Evaluates the expression in the first page whose address starts with the prefix; none when no
// such page is listed or the evaluation failed. A fresh session each time, so it survives the page
// navigating elsewhere in between.
std::optional<nlohmann::json> evaluate_in_page(std::uint16_t port, std::string_view url_prefix,
                                               std::string_view expression);

}  // namespace tavren::testing
