/*
 * Redeems an install claim token through the user's browser. The token comes out of a deep link
 * and waits in a slot; a hand-off takes it, listens on a loopback port, opens an https page that
 * is given the callback address and the token, and waits for the browser to come back with a nonce
 * and a ticket. Those two are signed together with the device's facts and posted to the service.
 * The calling thread is blocked throughout, and the outcome goes to diagnostics instead of the
 * caller. After a failure the token returns to the slot, unless a newer one has arrived there.
 */
#include "app/points_claim.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/device_identity.h"
#include "app/navigation.h"
#include "base/unicode_text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "core/https_client.h"
#include "core/makers_web_service.h"
#include "platform/platform_facts.h"

namespace tavren {
namespace {

using asio::ip::tcp;

// run_claim_handoff records exactly one event under this name per run, with one of the three
// outcomes below.
constexpr std::string_view claim_event = "points_install_claim";
constexpr std::string_view skipped_outcome = "skipped";
constexpr std::string_view failed_outcome = "failed";
constexpr std::string_view completed_outcome = "completed";
constexpr std::string_view no_pending_token_code = "no_pending_token";
constexpr std::string_view claim_failed_code = "claim_failed";
constexpr std::string_view no_pending_token_detail =
    "No install claim token was present, so the browser handoff was not opened.";
constexpr std::string_view completed_detail = "Desktop install claim submitted after Core was ready.";

constexpr std::string_view handoff_address_invalid_text =
    "The install claim hand-off address is not a valid https address.";
constexpr std::string_view status_failure_head = "The service answered with HTTP status ";
constexpr std::string_view reply_not_complete_response_text =
    "The service's answer is not a JSON object with a boolean \"success\" member.";

// What the browser is told once the callback is taken.
constexpr std::string_view confirmation_body = "Orvel Tavren Desktop confirmed. You can close this.";

// Used both to bind the listener and to build the callback address, so the two cannot drift apart.
constexpr std::string_view loopback_host = "127.0.0.1";
constexpr std::string_view callback_path_head = "/claim/";
// 16 bytes become 32 hex digits, so with the 7 characters of "/claim/" the expected path is 39
// characters long.
constexpr std::size_t callback_secret_bytes = 16;
// The most of a request that is read before its first line must have ended.
constexpr std::size_t callback_read_limit = 4096;
// Connections read at once; a browser may open a few speculative ones beside the real one.
constexpr std::size_t max_open_connections = 16;

// This and core_ready_line go into the signed payload, not into the JSON body; changing either one
// changes the MAC.
constexpr std::string_view signature_version = "v1";
constexpr std::string_view core_ready_line = "1";
constexpr std::uint64_t service_reply_max_bytes = 64 * 1024;

// Gives at least one piece: empty text yields one empty piece, and "a&&b" yields "a", "" and "b".
// The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Key and value of a piece split at its first "="; no "=" gives an empty value.
std::pair<std::string_view, std::string_view> split_pair(std::string_view piece) {
  // Later "=" signs stay in the value: "token=ab=" gives "token" and "ab=".
  const auto at = piece.find('=');
  if (at == std::string_view::npos) return {piece, {}};
  return {piece.substr(0, at), piece.substr(at + 1)};
}

// The value 0 to 15 of a hex digit in either case, or -1 for another character, so callers must
// test for a negative result before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The running time does not depend on where the contents differ, so a wrong guess at the path or
// token learns nothing from it. A difference in length is answered at once.
bool constant_time_equal(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) return false;
  if (first.empty()) return true;
  return sodium_memcmp(first.data(), second.data(), first.size()) == 0;
}

std::string random_path_secret() {
  // sodium_init gives 1 when the library is already set up, so repeated calls are fine and just a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no random source: nothing here could be secret
  std::array<unsigned char, callback_secret_bytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // One char more than the digits, because sodium_bin2hex also writes a terminating NUL; the
  // returned string leaves it out.
  std::array<char, callback_secret_bytes * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), callback_secret_bytes * 2);
}

// The length is computed from the body, so the text can change freely. "Connection: close" matches
// confirm, which closes the socket after this one reply.
std::string confirmation_reply() {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(confirmation_body.size()) + "\r\n\r\n" + std::string(confirmation_body);
}

std::string https_failure_text(const HttpsError& error) {
  std::string text(https_error_message(error.kind));
  if (!error.detail.empty()) text += ": " + std::string(error.detail);
  return text;
}

// What a callback must bring to count: the path with this hand-off's secret, and the token.
struct CallbackExpectation {
  // Holds no query: examine cuts the request target at its "?" before comparing.
  std::string path;
  std::string token;
};

// The wait for the hand-off page's callback on the listener, on one thread (the io_context runs
// on the caller's). Connections are read side by side, each for at most the read time-out; one
// that ends, stalls or sends something else is closed unanswered and the wait goes on. The wait
// ends with the callback (after the browser got its confirmation), with "invalid claim callback"
// for a request to the secret path without a valid callback (no answer), with the time-out, or
// with an accept error.
class CallbackWait {
 public:
  // Apart from the deadline timer, which is its own, the wait stores references: the io_context,
  // acceptor, expectation and settings must outlive it.
  CallbackWait(asio::io_context& io, tcp::acceptor& acceptor, const CallbackExpectation& expected,
               const ClaimHandoffSettings& settings)
      : io_(io), acceptor_(acceptor), expected_(expected), settings_(settings), deadline_(io) {}

  std::expected<ClaimCallback, std::string> run() {
    // One deadline for the whole wait, however many connections come and go. When finish cancels
    // it, the handler runs with an error and does nothing.
    deadline_.expires_after(settings_.callback_wait);
    deadline_.async_wait([this](const asio::error_code& error) {
      if (!error) finish(std::unexpected(std::string(claim_timed_out_text)));
    });
    accept_next();
    // Returns when no handler is pending. finish cancels the rest of the work, so after a valid
    // callback this lasts until the confirmation is written or its connection times out.
    io_.run();
    if (!result_) return std::unexpected(std::string(claim_timed_out_text));  // no work left: cannot happen
    return std::move(*result_);
  }

 private:
  // Kept alive by the handlers that capture its shared pointer, as the table holds weak ones. Once
  // its last handler has run, the connection is destroyed and its table entry expires.
  struct Connection {
    Connection(tcp::socket accepted, asio::io_context& io) : socket(std::move(accepted)), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, 1024> chunk{};
    std::string buffer;  // what it has sent

    // Cancelling the timer makes its handler release the connection; closing the socket ends a
    // pending read or write with an error. Calling it again does no harm, which matters because
    // several paths may close the same connection.
    void close() {
      asio::error_code ignored;
      timer.cancel();
      socket.close(ignored);
    }
  };
  using ConnectionPointer = std::shared_ptr<Connection>;

  // Keeps one accept pending and starts the next from its handler. An accept error is not retried
  // but ends the wait.
  void accept_next() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      // finish closes the acceptor, which completes the pending accept with an error; that must
      // not count as a new failure or start another accept.
      if (result_) return;
      if (error) {
        finish(std::unexpected(error.message()));
        return;
      }
      // Room is made before the new connection is added, so the table stays within its limit: 16
      // drops to 15, then read_from brings it back to 16.
      if (open_connections() >= max_open_connections) drop_one_connection();
      read_from(std::move(socket));
      accept_next();
    });
  }

  // Also prunes expired entries, so it changes the table. A closed connection still counts until
  // its cancelled handlers have run.
  std::size_t open_connections() {
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& connection) { return connection.expired(); });
    return connections_.size();
  }

  // Makes room for a new connection in a full table: the oldest one that has sent nothing goes
  // (anyone on this computer can open connections that never speak, and the new one may be the
  // browser's callback); when every one has sent something, the oldest of them goes.
  void drop_one_connection() {
    // Entries are appended on arrival and erasing keeps their order, so the first match is the
    // oldest.
    auto dropped = std::find_if(connections_.begin(), connections_.end(), [](const std::weak_ptr<Connection>& weak) {
      const auto connection = weak.lock();
      return connection && connection->buffer.empty();
    });
    if (dropped == connections_.end()) dropped = connections_.begin();
    if (dropped == connections_.end()) return;
    if (auto connection = dropped->lock()) connection->close();
    // Erased right away, since the closed connection's entry would otherwise keep its place until
    // its handlers have run.
    connections_.erase(dropped);
  }

  void read_from(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket), io_);
    connections_.push_back(connection);
    // Set here, not inherited from the listener: every read and write waits through the reactor.
    asio::error_code ignored;
    connection->socket.non_blocking(true, ignored);
    // Set once and not renewed by later reads, so a sender that trickles bytes gets no extra time.
    // The same timer bounds the confirmation write.
    connection->timer.expires_after(settings_.read_timeout);
    connection->timer.async_wait([connection](const asio::error_code& error) {
      if (!error) connection->close();
    });
    read_more(connection);
  }

  // Reads until the first line has ended; a connection that ends, stalls or sends no line within
  // the read limit is closed. What it has sent so far is in its buffer.
  void read_more(const ConnectionPointer& connection) {
    // Keeps the buffer within the limit: with 4000 bytes held, room is 96, not 1024. It is at
    // least 1, because reading goes on only while the buffer is below the limit.
    const std::size_t room = std::min(connection->chunk.size(), callback_read_limit - connection->buffer.size());
    connection->socket.async_read_some(
        asio::buffer(connection->chunk.data(), room), [this, connection](const asio::error_code& error, std::size_t got) {
          if (result_) return;
          if (error) {
            connection->close();
            return;
          }
          connection->buffer.append(connection->chunk.data(), got);
          // Tested before the limit, so a line that ends exactly at byte 4096 is still examined.
          // The headers after the first line are not waited for.
          if (connection->buffer.find('\n') != std::string::npos) {
            examine(connection);
          } else if (connection->buffer.size() >= callback_read_limit) {
            connection->close();
          } else {
            read_more(connection);
          }
        });
  }

  void examine(const ConnectionPointer& connection) {
    const std::string target = read_request_target(decode_utf8_lossy(connection->buffer));
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    // Another path does not end the wait, so a browser's side request, such as one for a site
    // icon, cannot spoil the hand-off.
    if (!constant_time_equal(path, expected_.path)) {
      connection->close();
      return;
    }
    auto callback = parse_claim_callback(target);
    if (!callback) {
      // This connection is still in the table, so finish closes it without an answer.
      finish(std::unexpected(std::string(invalid_claim_callback_text)));
      return;
    }
    // A well-formed callback for a different token is dropped and the wait goes on; its nonce and
    // ticket must not be submitted for this hand-off.
    if (!constant_time_equal(callback->token, expected_.token)) {
      connection->close();
      return;
    }
    // This connection stays open for its confirmation, still bounded by its read time-out.
    std::erase_if(connections_,
                  [&connection](const std::weak_ptr<Connection>& other) { return other.lock() == connection; });
    // Must follow the erase above, because finish closes every connection still in the table. The
    // confirmation is queued afterwards and is written while run is still in io_.run().
    finish(std::move(*callback));
    confirm(connection);
  }

  // The confirmation in one write (its failure is ignored), then the connection closes.
  void confirm(const ConnectionPointer& connection) {
    // Shared with the handler because asio::buffer does not copy: the text must live until the
    // write has completed.
    auto reply = std::make_shared<std::string>(confirmation_reply());
    asio::async_write(connection->socket, asio::buffer(*reply),
                      [connection, reply](const asio::error_code&, std::size_t) { connection->close(); });
  }

  // Keeps the first result and stops everything else: the listener, the deadline, every
  // connection (a confirmation being written keeps its own until it is done).
  void finish(std::expected<ClaimCallback, std::string> result) {
    // A handler that was already queued, such as the deadline's, can still arrive after the first
    // result; it must not replace it.
    if (result_) return;
    result_ = std::move(result);
    asio::error_code ignored;
    acceptor_.close(ignored);
    deadline_.cancel();
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->close();
    }
    connections_.clear();
  }

  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  const CallbackExpectation& expected_;
  const ClaimHandoffSettings& settings_;
  asio::steady_timer deadline_;
  // In order of arrival, which drop_one_connection relies on to find the oldest.
  std::vector<std::weak_ptr<Connection>> connections_;
  // Empty while waiting; once set, it also tells late handlers to stop. The inner value is the
  // callback or the failure's text.
  std::optional<std::expected<ClaimCallback, std::string>> result_;
};

// A listener on 127.0.0.1 with a port the system chooses; the port, or the system's error text.
std::expected<std::uint16_t, std::string> open_loopback_listener(tcp::acceptor& acceptor) {
  // Each step runs only if the one before succeeded, so the error tested below is that of the
  // first failure.
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(loopback_host)), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  const auto bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(error.message());
  return bound.port();
}

std::expected<void, std::string> open_handoff_page(ApplicationHandle& app, const std::string& callback_url,
                                                   std::string_view token) {
  // The address carries both the token and the secret callback path, hence the https check and the
  // opener meant for secrets.
  const auto address = parse_url(install_claim_handoff_url(callback_url, token));
  if (!address || address->scheme() != "https") return std::unexpected(std::string(handoff_address_invalid_text));
  return open_secret_in_default_browser(app, address->href());
}

std::expected<void, std::string> submit_completion(ApplicationHandle& app, const ClaimCallback& callback,
                                                   const ClaimHandoffSettings& settings) {
  const std::string device_id = settings.device_id ? settings.device_id() : compute_device_id();
  const std::string& version = app.configuration().version;
  const std::string platform = platform::operating_system_name();
  // The nonce, device id, version and platform signed here are the same variables the body sends;
  // change them in both places together, or the MAC no longer matches the body.
  const std::string payload =
      signing_payload({signature_version, callback.nonce, device_id, version, platform, core_ready_line});
  auto key = read_attestation_key();
  if (!key) return std::unexpected(std::string(key.error()));
  const std::string mac = sign_attestation(payload, *key);

  const nlohmann::ordered_json body = {
      {"appVersion", version}, {"challengeNonce", callback.nonce}, {"coreReady", true},
      {"deviceId", device_id}, {"launchToken", callback.token},    {"mac", mac},
      {"platform", platform},  {"ticket", callback.ticket},
  };
  // Compact output. The replace handler substitutes invalid UTF-8 in a value, where the default
  // one would throw.
  auto reply = post_to_makers_service(install_claim_complete_url(),
                                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                      settings.completion_timeout);
  if (!reply) return std::unexpected(reply.error());
  // Reached when the exchange itself worked but the service answered "success": false.
  if (!reply->response.success) return std::unexpected(std::string(claim_rejected_text));
  return {};
}

// Steps 2 to 16 of one hand-off with its token; none, or the failure's text.
std::expected<void, std::string> hand_off(ApplicationHandle& app, const std::string& token,
                                          const ClaimHandoffSettings& settings) {
  // Declared before the acceptor, which uses it and so must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  auto port = open_loopback_listener(acceptor);
  if (!port) return std::unexpected(port.error());
  const CallbackExpectation expected{std::string(callback_path_head) + random_path_secret(), token};
  const std::string callback_url = "http://" + std::string(loopback_host) + ":" + std::to_string(*port) + expected.path;

  // The listener is already open here, so a callback that arrives before the wait starts is queued
  // by the system and accepted later.
  if (auto opened = open_handoff_page(app, callback_url, token); !opened) return std::unexpected(opened.error());
  auto callback = CallbackWait(io, acceptor, expected, settings).run();
  if (!callback) return std::unexpected(callback.error());
  return submit_completion(app, *callback, settings);
}

}  // namespace

std::optional<std::string> read_claim_deep_link(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.starts_with(claim_deep_link_prefix)) return std::nullopt;
  std::string_view rest = text.substr(claim_deep_link_prefix.size());
  // The "?" is optional, so the parameters may follow the prefix directly.
  if (rest.starts_with('?')) rest.remove_prefix(1);
  for (const auto piece : split(rest, '&')) {
    const auto [key, value] = split_pair(piece);
    if (key != "token") continue;
    std::string token = decode_form_component(value);
    // Measured after decoding. A token that is too short is passed over and the search continues,
    // so a later "token" piece can still be taken.
    if (token.size() >= claim_value_min_bytes) return token;
  }
  return std::nullopt;
}

std::string decode_form_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    // Both digits must lie inside the text. A "%" cut off at the end or followed by other
    // characters is kept as it is: "%41+b" gives "A b", while "%4" stays "%4".
    if (c == '%' && index + 2 < text.size()) {
      const int high = hex_value(text[index + 1]);
      const int low = hex_value(text[index + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        index += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // Decoded once all bytes are collected, because one character may span several escapes: "%C3%A9"
  // is two bytes but a single letter.
  return decode_utf8_lossy(bytes);
}

// For "GET /claim/ab?token=x HTTP/1.1" this gives "/claim/ab?token=x". A line of fewer than two
// words gives an empty target, which cannot equal the expected path.
std::string read_request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = split_unicode_white_space(line);
  if (words.size() < 2) return {};
  return std::string(words[1]);
}

std::optional<ClaimCallback> parse_claim_callback(std::string_view target) {
  const auto query_start = target.find('?');
  if (query_start == std::string_view::npos) return std::nullopt;
  std::optional<std::string> token, nonce, ticket;
  // Here the last of repeated keys wins, whatever its length, unlike in read_claim_deep_link,
  // which takes the first that is long enough.
  for (const auto piece : split(target.substr(query_start + 1), '&')) {
    const auto [key, value] = split_pair(piece);
    if (key == "token") token = decode_form_component(value);
    if (key == "nonce") nonce = decode_form_component(value);
    if (key == "ticket") ticket = decode_form_component(value);
  }
  // False for a missing value as well, so all three can be dereferenced after the check. The
  // length is that of the decoded bytes.
  const auto long_enough = [](const std::optional<std::string>& value) {
    return value && value->size() >= claim_value_min_bytes;
  };
  if (!long_enough(token) || !long_enough(nonce) || !long_enough(ticket)) return std::nullopt;
  return ClaimCallback{std::move(*token), std::move(*nonce), std::move(*ticket)};
}

std::expected<CompleteResponse, std::string> read_complete_response(std::string_view body) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  const auto success = document.is_object() ? document.find("success") : document.end();
  // The type is checked so that get<bool> cannot throw; "success": 1 or "success": "true" is
  // refused.
  if (!document.is_object() || success == document.end() || !success->is_boolean()) {
    return std::unexpected(std::string(reply_not_complete_response_text));
  }
  return CompleteResponse{success->get<bool>()};
}

std::expected<ServiceReply, std::string> post_to_makers_service(const std::string& url, const std::string& body,
                                                                std::chrono::milliseconds timeout) {
  HttpsRequest request;
  request.method = HttpsMethod::post;
  request.url = url;
  request.headers = {{"content-type", "application/json"}};
  request.body = body;
  request.timeout = timeout;
  request.max_body_bytes = service_reply_max_bytes;
  auto response = send_https_request(request);
  if (!response) return std::unexpected(https_failure_text(response.error()));
  // Checked before the body is parsed, so an error page that is not JSON is reported by its
  // status, for example 503, and not as a parse error.
  if (response->status >= 400) {
    return std::unexpected(std::string(status_failure_head) + std::to_string(response->status) + ".");
  }
  auto reply = read_complete_response(response->body);
  if (!reply) return std::unexpected(reply.error());
  return ServiceReply{response->status, *reply};
}

// Replaces a token already held: the newest deep link wins.
void PendingClaimToken::store(std::string token) { token_.replace(std::move(token)); }

// Fills the slot only when it is empty, so a token stored while the failed hand-off ran is not
// overwritten by the older one.
void PendingClaimToken::restore(std::string token) {
  token_.update([&token](std::optional<std::string>& held) {
    if (!held) held = std::move(token);
  });
}

std::optional<std::string> PendingClaimToken::take() { return token_.exchange(std::nullopt); }

void run_claim_handoff(ApplicationHandle& app, PendingClaimToken& slot, const ClaimHandoffSettings& settings) {
  // Taken before the work starts, so another run in the meantime finds the slot empty and is
  // recorded as skipped.
  auto token = slot.take();
  if (!token) {
    record_diagnostic_event(app, {.event = claim_event,
                                  .outcome = skipped_outcome,
                                  .code = no_pending_token_code,
                                  .detail = no_pending_token_detail});
    return;
  }
  if (auto handed_off = hand_off(app, *token, settings); !handed_off) {
    // hand_off worked on a copy, so the token is still whole here and a later run can try it
    // again. After success it is not put back.
    slot.restore(std::move(*token));
    record_diagnostic_event(
        app,
        {.event = claim_event, .outcome = failed_outcome, .code = claim_failed_code, .detail = handed_off.error()});
    return;
  }
  record_diagnostic_event(app, {.event = claim_event,
                                .outcome = completed_outcome,
                                .core_version = app.configuration().version,
                                .detail = completed_detail});
}

std::optional<std::string> BrowserInstallClaim::read_claim_deep_link(std::string_view argument) {
  // The qualification is needed: inside the class the bare name finds this member, which would
  // call itself.
  return tavren::read_claim_deep_link(argument);
}

void BrowserInstallClaim::store_pending_claim_token(std::string token) { pending_.store(std::move(token)); }

void BrowserInstallClaim::run_claim_handoff(ApplicationHandle& app) {
  tavren::run_claim_handoff(app, pending_, settings_);
}

}  // namespace tavren
