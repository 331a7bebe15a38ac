#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// The one HTTPS client of the Desktop (update feed and packages, claim completion, first-launch
// report), over libcurl. What it always does, whatever the caller asks:
// - https only, for the first address and every redirect; anything else is refused before a
//   connection is made;
// - the server's certificate chain and host name are verified, against libcurl's default CA store
//   (no environment variable replaces it; test builds alone take the file named by CURL_CA_BUNDLE,
//   as the curl program reads it);
// - every request ends within its whole-request time-out, and earlier when the transfer stays
//   below its low-speed limit;
// - the response body is capped as it arrives: the transfer stops before byte cap + 1 is taken;
// - the proxy variables are honoured (see https_client.cpp for which ones);
// - nothing of a request or response is logged (headers and bodies may carry tokens or
//   signatures).
// Any thread may send requests, several at once; each request uses its own connection state.
// An HTTP status is not an error: the caller decides what a 404 or a 500 means.

enum class HttpsMethod { get, post };

struct HttpsHeader {
  std::string name;
  std::string value;
};

struct HttpsRequest {
  HttpsMethod method = HttpsMethod::get;
  std::string url{};
  std::vector<HttpsHeader> headers{};
  // Sent with a POST (give its Content-Type among the headers); a GET carries none.
  std::string body{};

  // The whole exchange, connection and redirects included, ends by this time.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The transfer ends when it moves fewer than `low_speed_bytes_per_second` bytes a second for
  // `low_speed_time`.
  std::chrono::seconds low_speed_time{20};
  std::uint32_t low_speed_bytes_per_second = 1;

  // Most body bytes taken from the final response, kept in memory or handed to the sink.
  std::uint64_t max_body_bytes = 4 * 1024 * 1024;
  // Redirects followed (to https addresses only). 0: a redirect answer is given back as it is,
  // with its Location header.
  int max_redirects = 5;

  // When set, the body bytes of the final response are handed here as they arrive instead of
  // being kept; returning false stops the transfer (HttpsErrorKind::sink_failed).
  std::function<bool(std::string_view bytes)> sink{};
  // When set, called often during the transfer, also while no bytes arrive: the body bytes taken
  // so far and the announced body size, if known. Returning false cancels the request
  // (HttpsErrorKind::cancelled).
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> progress{};
};

struct HttpsResponse {
  long status = 0;
  std::string final_url;  // where the last response came from, after redirects
  // Selected headers of the last response, as the server sent them.
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> location;
  std::string body;             // empty when the request had a sink
  std::uint64_t body_bytes = 0;  // body bytes taken, kept or handed to the sink
};

enum class HttpsErrorKind {
  invalid_request,     // a malformed address, or a header that cannot be sent as it is
  refused_address,     // not an https address (the first one or a redirect target)
  connection_failed,   // no connection (also through a proxy), or it broke off
  tls_failure,         // the server's identity could not be verified, or no secure channel
  timed_out,           // the whole-request or the low-speed time-out
  too_large,           // the response body is larger than the cap
  too_many_redirects,
  cancelled,           // the progress callback asked to stop
  sink_failed,         // the sink did not take the bytes
  protocol_failure,    // the server's answer could not be read as HTTP
};

struct HttpsError {
  HttpsErrorKind kind;
  // libcurl's fixed description of its result code (no address, header or body in it); empty
  // when the request was refused before libcurl saw it.
  std::string_view detail;

  bool operator==(const HttpsError&) const = default;
};

// A plain English sentence for the kind, without a final full stop.
std::string_view https_error_message(HttpsErrorKind kind);

// Sends one request and waits for its end (bounded by the request's time-out).
std::expected<HttpsResponse, HttpsError> send_https_request(const HttpsRequest& request);

}  // namespace tavren
