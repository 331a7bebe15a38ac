#include "core/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "platform/environment.h"

// Proxies. libcurl itself picks the proxy of each request from the environment, on every request:
// for an https address "https_proxy", else "HTTPS_PROXY", else "all_proxy", else "ALL_PROXY", and it
// skips the proxy for hosts in "no_proxy", else "NO_PROXY". That covers every https case of the
// variables the Desktop honours ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", also in lower
// case). "http_proxy" / "HTTP_PROXY" name the proxy of plain http addresses, which this client never
// fetches, so they take no part here. (For http addresses libcurl reads only the lower-case form and
// refuses upper-case "HTTP_PROXY" on purpose: under CGI a request header "Proxy:" arrives as that
// variable ("httpoxy"). That choice is libcurl's and is kept.) The client therefore sets no proxy
// option of its own and leaves the reading to libcurl.

namespace tavren {
namespace {

constexpr const char* allowed_protocols = "https";
constexpr std::string_view required_scheme = "https";
#ifdef TAVREN_TEST_HOOKS
constexpr const char* ca_bundle_variable = "CURL_CA_BUNDLE";
#endif

constexpr std::string_view message_invalid_request = "The request is not valid";
constexpr std::string_view message_refused_address = "The address is not an https address";
constexpr std::string_view message_connection_failed = "The connection to the server failed";
constexpr std::string_view message_tls_failure = "The server's identity could not be verified";
constexpr std::string_view message_timed_out = "The server did not answer in time";
constexpr std::string_view message_too_large = "The server's answer is larger than allowed";
constexpr std::string_view message_too_many_redirects = "The server redirected the request too many times";
constexpr std::string_view message_cancelled = "The request was cancelled";
constexpr std::string_view message_sink_failed = "The received data could not be stored";
constexpr std::string_view message_protocol_failure = "The server's answer could not be read";

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What the callbacks of one transfer share.
struct Transfer {
  explicit Transfer(const HttpsRequest& given) : request(given) {}
  const HttpsRequest& request;
  std::string body;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool sink_refused = false;
};

HttpsError refused_before_sending(HttpsErrorKind kind) { return {kind, {}}; }

HttpsError from_curl(CURLcode code, const Transfer& transfer) {
  const std::string_view detail = curl_easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {HttpsErrorKind::refused_address, detail};
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return {HttpsErrorKind::invalid_request, detail};
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {HttpsErrorKind::connection_failed, detail};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return {HttpsErrorKind::tls_failure, detail};
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpsErrorKind::timed_out, detail};
    case CURLE_FILESIZE_EXCEEDED:
      return {HttpsErrorKind::too_large, detail};
    case CURLE_WRITE_ERROR:
      if (transfer.over_cap) return {HttpsErrorKind::too_large, detail};
      if (transfer.sink_refused) return {HttpsErrorKind::sink_failed, detail};
      return {HttpsErrorKind::protocol_failure, detail};
    case CURLE_TOO_MANY_REDIRECTS:
      return {HttpsErrorKind::too_many_redirects, detail};
    case CURLE_ABORTED_BY_CALLBACK:
      return {HttpsErrorKind::cancelled, detail};
    default:
      return {HttpsErrorKind::protocol_failure, detail};
  }
}

// libcurl's process-wide set-up, done once before the first request of any thread.
CURLcode initialise_libcurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

bool is_token_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header goes out only as the one line its name and value say: no line break or NUL can add
// another header or end the head early.
bool is_sendable(const HttpsHeader& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_character)) return false;
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool is_bounded(const HttpsRequest& request) {
  return request.timeout.count() > 0 && request.low_speed_time.count() > 0 &&
         request.low_speed_bytes_per_second > 0 && request.max_redirects >= 0;
}

// Parses the address with libcurl's own parser (the one the transfer uses) and accepts https only.
std::expected<UrlHandle, HttpsError> parse_https_address(const std::string& url) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  }
  const bool https = equals_ignoring_ascii_case(scheme, required_scheme);
  curl_free(scheme);
  if (!https) return std::unexpected(refused_before_sending(HttpsErrorKind::refused_address));
  return handle;
}

std::expected<HeaderList, HttpsError> header_list(const std::vector<HttpsHeader>& headers) {
  HeaderList list(nullptr, curl_slist_free_all);
  const auto append = [&list](const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) return false;
    if (!list) list.reset(extended);  // later appends return the same head
    return true;
  };
  for (const HttpsHeader& header : headers) {
    if (!is_sendable(header)) return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
    // "Name;" is libcurl's form of a header with an empty value ("Name:" would remove it).
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(line)) return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  }
  // No "Expect: 100-continue" round trip before a larger body.
  if (!append("Expect:")) return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  return list;
}

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer.request.max_body_bytes - std::min(transfer.received, transfer.request.max_body_bytes)) {
    transfer.over_cap = true;
    return 0;
  }
  if (transfer.request.sink) {
    if (!transfer.request.sink(std::string_view(data, length))) {
      transfer.sink_refused = true;
      return 0;
    }
  } else {
    transfer.body.append(data, length);
  }
  transfer.received += length;
  return length;
}

int report_progress(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::optional<std::uint64_t> total;
  if (download_total > 0) total = static_cast<std::uint64_t>(download_total);
  return transfer.request.progress(transfer.received, total) ? 0 : 1;
}

std::optional<std::string> last_response_header(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return std::nullopt;
  }
  return std::string(header->value);
}

// The certificates a server's chain must lead to. Test builds take a test authority from
// CURL_CA_BUNDLE. Every build otherwise uses libcurl's own store, named to it explicitly, so that
// no variable of the TLS library (SSL_CERT_FILE, SSL_CERT_DIR) can put another store in its place.
CURLcode configure_trust_store(CURL* easy) {
#ifdef TAVREN_TEST_HOOKS
  if (const auto bundle = platform::environment_variable(ca_bundle_variable); bundle && !bundle->empty()) {
    return curl_easy_setopt(easy, CURLOPT_CAINFO, bundle->c_str());
  }
#endif
  const char* file = nullptr;
  const char* folder = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
    if (const CURLcode code = curl_easy_setopt(easy, CURLOPT_CAINFO, file); code != CURLE_OK) return code;
  }
  if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
    if (const CURLcode code = curl_easy_setopt(easy, CURLOPT_CAPATH, folder); code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

// Every option of a transfer; each one is checked, so a libcurl that cannot do what is asked
// (an older one without the protocol lists, say) fails the request instead of sending it weaker.
CURLcode configure(CURL* easy, const HttpsRequest& request, CURLU* address, curl_slist* headers,
                   Transfer& transfer) {
  const auto whole_timeout = static_cast<long>(request.timeout.count());
  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_CURLU, address),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allowed_protocols),
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L),
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects)),
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, whole_timeout),
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count())),
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes_per_second)),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_body),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) return code;
  }
  // An announced size over the cap is refused before any body byte (0 would mean "no limit"; the
  // body callback holds the cap in every case).
  if (request.max_body_bytes > 0 && request.max_body_bytes <= static_cast<std::uint64_t>(INT64_MAX)) {
    const auto cap = static_cast<curl_off_t>(request.max_body_bytes);
    if (const CURLcode code = curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, cap); code != CURLE_OK) return code;
  }
  if (const CURLcode code = configure_trust_store(easy); code != CURLE_OK) return code;
  if (request.method == HttpsMethod::post) {
    const CURLcode post_codes[] = {
        curl_easy_setopt(easy, CURLOPT_POST, 1L),
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())),
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()),
    };
    for (const CURLcode code : post_codes) {
      if (code != CURLE_OK) return code;
    }
  }
  if (request.progress) {
    const CURLcode progress_codes[] = {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, report_progress),
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer),
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L),
    };
    for (const CURLcode code : progress_codes) {
      if (code != CURLE_OK) return code;
    }
  }
  return CURLE_OK;
}

HttpsResponse read_response(CURL* easy, Transfer& transfer) {
  HttpsResponse response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url != nullptr) {
    response.final_url = final_url;
  }
  response.content_length = last_response_header(easy, "Content-Length");
  response.content_type = last_response_header(easy, "Content-Type");
  response.location = last_response_header(easy, "Location");
  response.body = std::move(transfer.body);
  response.body_bytes = transfer.received;
  return response;
}

}  // namespace

std::string_view https_error_message(HttpsErrorKind kind) {
  switch (kind) {
    case HttpsErrorKind::invalid_request: return message_invalid_request;
    case HttpsErrorKind::refused_address: return message_refused_address;
    case HttpsErrorKind::connection_failed: return message_connection_failed;
    case HttpsErrorKind::tls_failure: return message_tls_failure;
    case HttpsErrorKind::timed_out: return message_timed_out;
    case HttpsErrorKind::too_large: return message_too_large;
    case HttpsErrorKind::too_many_redirects: return message_too_many_redirects;
    case HttpsErrorKind::cancelled: return message_cancelled;
    case HttpsErrorKind::sink_failed: return message_sink_failed;
    case HttpsErrorKind::protocol_failure: return message_protocol_failure;
  }
  return message_protocol_failure;
}

std::expected<HttpsResponse, HttpsError> send_https_request(const HttpsRequest& request) {
  if (!is_bounded(request)) return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  if (request.method == HttpsMethod::get && !request.body.empty()) {
    return std::unexpected(refused_before_sending(HttpsErrorKind::invalid_request));
  }
  auto address = parse_https_address(request.url);
  if (!address) return std::unexpected(address.error());
  auto headers = header_list(request.headers);
  if (!headers) return std::unexpected(headers.error());

  Transfer transfer(request);
  if (const CURLcode code = initialise_libcurl(); code != CURLE_OK) {
    return std::unexpected(from_curl(code, transfer));
  }
  EasyHandle easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(from_curl(CURLE_FAILED_INIT, transfer));
  if (const CURLcode code = configure(easy.get(), request, address->get(), headers->get(), transfer);
      code != CURLE_OK) {
    return std::unexpected(from_curl(code, transfer));
  }
  if (const CURLcode code = curl_easy_perform(easy.get()); code != CURLE_OK) {
    return std::unexpected(from_curl(code, transfer));
  }
  return read_response(easy.get(), transfer);
}

}  // namespace tavren
