/*
 * Drives send_https_request against loopback servers and compares the answer or error kind it
 * returns with what the server recorded. The fixture issues a certificate from one authority for
 * the whole suite, starts a server for each test and names that authority in CURL_CA_BUNDLE. A
 * test then registers routes, adjusts a request made by get() and sends it. Trust and proxy
 * settings travel through the process environment, so they are held in scoped objects that must
 * stay alive while a request runs. Large bodies are computed from the byte offset, which lets
 * content be checked without a stored copy.
 */
#include "core/https_client.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator figure (g++ 12 ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_https_server.h"
#include "support/scoped_environment.h"
#include "support/test_certificate_authority.h"
#include "support/test_trust.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::HttpsRoute;
using testing::LoopbackHttpsServer;
using testing::ScopedVariable;
using testing::ServerIdentity;
using testing::TestCertificateAuthority;

// Unsigned and 64 bits wide, so that products such as 64 * mebibyte (67108864) compare with byte
// counters without a sign change.
constexpr std::uint64_t mebibyte = 1024 * 1024;
// Environment names are case-sensitive, so both spellings are listed. A name left out would let
// the proxy settings of the machine running the tests redirect the requests.
constexpr const char* proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Gives the bytes a generated route of the same size sends, since both depend on the offset alone.
// Size 0 gives an empty string.
std::string generated_body(std::uint64_t size) {
  std::string body(size, '\0');
  for (std::uint64_t offset = 0; offset < size; ++offset) body[offset] = testing::generated_body_byte(offset);
  return body;
}

// A chunked answer carries no Content-Length, so the client learns the size just by counting what
// arrives. The plain form announces it in the headers.
HttpsRoute generated_route(std::uint64_t size, bool chunked = false) {
  HttpsRoute route;
  route.generated_body_size = size;
  route.chunked = chunked;
  return route;
}

// Takes both outcomes, because a test that expects a failure prints this when the request
// succeeded. Status 200 then gives "status 200"; error() may be read only after the check that no
// value is held.
std::string error_text(const std::expected<HttpsResponse, HttpsError>& result) {
  if (result) return "status " + std::to_string(result->status);
  return std::string(https_error_message(result.error().kind)) + " (" + std::string(result.error().detail) + ")";
}

// A loopback port with nothing listening on it, held for the object's life.
class DeadPort {
 public:
  // Binds to port 0, which makes the kernel pick a free port, and reads the number back with
  // getsockname. Without a call to listen() a connection attempt is refused at once, while the
  // open socket keeps the port from being handed to someone else.
  DeadPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address, hence a variable and not a constant.
    socklen_t length = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel stores the port in network byte order; without ntohs the address text would name
    // another port on a little-endian machine.
    port_ = ntohs(address.sin_port);
  }
  // A copy would hold the same descriptor and close it a second time, possibly after the number
  // had been reused.
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  ~DeadPort() { ::close(socket_); }
  // The scheme says how to talk to the proxy, not to the target: libcurl asks an http proxy for a
  // CONNECT tunnel when the target is https.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_;
  std::uint16_t port_ = 0;
};

// Bytes of heap memory in use now (freed memory that a sanitizer keeps in quarantine not counted).
std::uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces malloc, so the glibc figures below would miss what the program
  // allocates.
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks covers blocks in use inside the arenas and hblkhd those mapped directly. Large
  // buffers usually get their own mapping, so a held copy of a big body would be missed without
  // the second figure.
  const struct mallinfo2 figures = mallinfo2();
  return figures.uordblks + figures.hblkhd;
#endif
}

// Every test trusts the suite's test authority through CURL_CA_BUNDLE and starts with no proxy
// variable set; the server also answers plain http, so refusals can show it saw no connection.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Runs once before the first fixture object is built, which the member initialisers of trusted_
  // and server_ depend on: both read these statics.
  static void SetUpTestSuite() {
    authority_ = std::make_unique<TestCertificateAuthority>();
    identity_ = authority_->issue_server_certificate();
  }
  static void TearDownTestSuite() { authority_.reset(); }
  // Runs after the members are built, so CURL_CA_BUNDLE already names the authority when the check
  // is made. A skip raised in SetUp keeps the test body from running.
  void SetUp() override { TAVREN_SKIP_UNLESS_TEST_AUTHORITY_IS_TRUSTED(); }

  HttpsClientTest() {
    // A null value means unset. The objects are kept in a member so that the variables stay
    // cleared for the whole test, not just during the constructor.
    for (const char* name : proxy_variables) cleared_.push_back(std::make_unique<ScopedVariable>(name, nullptr));
  }

  // The target starts with a slash and may carry a query. Other fields keep their defaults, which
  // makes the request a GET; tests override the one limit or callback they examine.
  HttpsRequest get(const std::string& target) const {
    HttpsRequest request;
    request.url = server_.https_base() + target;
    return request;
  }

  static std::unique_ptr<TestCertificateAuthority> authority_;
  static ServerIdentity identity_;
  std::vector<std::unique_ptr<ScopedVariable>> cleared_;
  ScopedVariable trusted_{"CURL_CA_BUNDLE", authority_->certificate().string()};
  // Declared last and so destroyed first: the server goes away while the environment settings of
  // the test are still in force.
  LoopbackHttpsServer server_{identity_, {.plain_http = true}};
};

std::unique_ptr<TestCertificateAuthority> HttpsClientTest::authority_;
ServerIdentity HttpsClientTest::identity_;

TEST_F(HttpsClientTest, RoundTripsGetAndPostWithHeaders) {
  server_.set_route("/feed.json", {.headers = {{"Content-Type", "application/json"}}, .body = R"({"version":"1"})"});
  server_.set_route("/complete", {.status = 201, .headers = {{"Content-Type", "text/plain"}}, .body = "done"});

  HttpsRequest feed = get("/feed.json?channel=beta");
  // libcurl reads "X-Empty:" as an order to leave the header out and sends an empty one for the
  // form "X-Empty;", so an empty value is a case of its own for the client.
  feed.headers = {{"Accept", "application/json"}, {"X-Empty", ""}};
  const auto fetched = send_https_request(feed);
  ASSERT_TRUE(fetched) << error_text(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, R"({"version":"1"})");
  EXPECT_EQ(fetched->body_bytes, fetched->body.size());
  EXPECT_EQ(fetched->content_type, "application/json");
  // The body {"version":"1"} is 15 bytes long. The header is handed over as text, not as a number.
  EXPECT_EQ(fetched->content_length, "15");
  EXPECT_EQ(fetched->location, std::nullopt);
  EXPECT_EQ(fetched->final_url, server_.https_base() + "/feed.json?channel=beta");

  HttpsRequest completion = get("/complete");
  completion.method = HttpsMethod::post;
  completion.headers = {{"Content-Type", "application/json"}, {"X-Signature", "c2lnbmVk"}};
  completion.body = std::string(200000, 'x');  // large enough that libcurl would ask "Expect: 100-continue"
  const auto posted = send_https_request(completion);
  ASSERT_TRUE(posted) << error_text(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "done");

  // The client may have its answer before the server's thread has completed its record, so the
  // test waits before it reads the requests.
  ASSERT_TRUE(server_.wait_for_answered(2, 10s));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/feed.json?channel=beta");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  // Sent as Content-Type and looked up in small letters: header names compare without regard to
  // case.
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].header("X-Signature"), "c2lnbmVk");
  // No value at all, unlike the empty text of X-Empty above. Had the header been sent, libcurl
  // would hold the body back while it waited for an interim answer.
  EXPECT_EQ(requests[1].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[1].body, completion.body);
}

TEST_F(HttpsClientTest, GivesHttpErrorStatusesBackAsAnswers) {
  server_.set_route("/broken", {.status = 500, .body = "server trouble"});
  // No route is registered for /missing, and the server answers 404 by itself. An error status is
  // still a complete exchange, so the result holds a value and callers must look at the status.
  for (const auto& [target, status] : std::vector<std::pair<std::string, long>>{{"/missing", 404}, {"/broken", 500}}) {
    const auto result = send_https_request(get(target));
    ASSERT_TRUE(result) << target << ": " << error_text(result);
    EXPECT_EQ(result->status, status) << target;
  }
}

TEST_F(HttpsClientTest, RefusesServersWhoseIdentityCannotBeVerified) {
  TestCertificateAuthority stranger("Unknown Authority");
  struct Case {
    const char* name;
    ServerIdentity identity;
    bool trust_test_authority;
  };
  // Each case breaks one condition and keeps the others: an unknown issuer, a good issuer with the
  // wrong host name, and a good certificate whose issuer is not trusted. A client that dropped
  // either the chain check or the host name check would fail here.
  const Case cases[] = {
      {"certificate from an authority the client does not know", stranger.issue_server_certificate(), true},
      {"certificate for another host name", authority_->issue_server_certificate({"other.example"}), true},
      {"test authority not named in CURL_CA_BUNDLE", identity_, false},
  };
  for (const Case& test : cases) {
    // A server presents the identity it was built with, so each case needs its own; the fixture's
    // server holds the good certificate.
    LoopbackHttpsServer server(test.identity);
    server.set_route("/", {.body = "secret"});
    // Overrides the fixture's trusted_ for this iteration. The optional lives until the end of the
    // loop body, so the setting covers the request and is gone before the next case.
    std::optional<ScopedVariable> untrusted;
    if (!test.trust_test_authority) untrusted.emplace("CURL_CA_BUNDLE", nullptr);
    HttpsRequest request;
    request.url = server.https_base() + "/";
    const auto result = send_https_request(request);
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error().kind, HttpsErrorKind::tls_failure) << test.name << ": " << error_text(result);
    // The handshake must fail before any HTTP is sent; a recorded request would mean that path and
    // headers had gone to an unverified peer.
    EXPECT_TRUE(server.requests().empty()) << test.name;
  }
}

TEST_F(HttpsClientTest, RefusesEveryAddressButHttpsBeforeConnecting) {
  // Points at the server's plain http port, so a client that did connect would be counted there
  // and not merely fail.
  const std::string host = "127.0.0.1:" + std::to_string(server_.http_port());
  struct Case {
    std::string url;
    HttpsErrorKind kind;
  };
  // A full address with a scheme other than https gives refused_address, in capitals too. Text
  // without "//" after a scheme, without any scheme, or empty gives invalid_request.
  const Case cases[] = {
      {"http://" + host + "/feed.json", HttpsErrorKind::refused_address},
      {"HTTP://" + host + "/feed.json", HttpsErrorKind::refused_address},
      {"ftp://" + host + "/feed.json", HttpsErrorKind::refused_address},
      {"file:///etc/passwd", HttpsErrorKind::refused_address},
      {"javascript:alert(1)", HttpsErrorKind::invalid_request},
      {host + "/feed.json", HttpsErrorKind::invalid_request},
      {"", HttpsErrorKind::invalid_request},
  };
  for (const Case& test : cases) {
    HttpsRequest request;
    request.url = test.url;
    const auto result = send_https_request(request);
    ASSERT_FALSE(result) << test.url;
    EXPECT_EQ(result.error().kind, test.kind) << test.url << ": " << error_text(result);
  }
  // Read before the accepted request below, which opens an https connection and would spoil the
  // zero.
  EXPECT_EQ(server_.http_connections(), 0);
  EXPECT_EQ(server_.https_connections(), 0);

  server_.set_route("/ok", {.body = "fine"});
  HttpsRequest upper_case = get("/ok");
  // Overwrites the five letters of "https". Schemes are case-insensitive, so the capital form must
  // be fetched like the small one.
  upper_case.url.replace(0, 5, "HTTPS");
  const auto accepted = send_https_request(upper_case);
  ASSERT_TRUE(accepted) << error_text(accepted);
  EXPECT_EQ(accepted->body, "fine");
}

TEST_F(HttpsClientTest, FollowsRedirectsToHttpsOnly) {
  server_.set_route("/final", {.body = "arrived"});
  server_.set_route("/to-https", testing::redirect_route(server_.https_base() + "/final", 301));
  // This Location has no host and must be resolved against the address just fetched; the expected
  // final_url is therefore absolute.
  server_.set_route("/relative", testing::redirect_route("/final", 307));
  server_.set_route("/to-http", testing::redirect_route(server_.http_base() + "/final"));
  server_.set_route("/loop", testing::redirect_route("/loop"));
  struct Case {
    const char* target;
    int max_redirects;
    std::optional<HttpsErrorKind> error;
    long status;
    std::string final_target;
  };
  // A limit of 5 lets the single hop to /final through, while /loop uses up any limit. A limit of
  // 0 turns following off: the 301 comes back as an ordinary answer with its location, not as
  // too_many_redirects. Status and final target are not looked at when an error is expected.
  const Case cases[] = {
      {"/to-https", 5, std::nullopt, 200, "/final"},
      {"/relative", 5, std::nullopt, 200, "/final"},
      {"/to-http", 5, HttpsErrorKind::refused_address, 0, ""},
      {"/loop", 5, HttpsErrorKind::too_many_redirects, 0, ""},
      {"/to-https", 0, std::nullopt, 301, "/to-https"},
  };
  for (const Case& test : cases) {
    HttpsRequest request = get(test.target);
    request.max_redirects = test.max_redirects;
    const auto result = send_https_request(request);
    if (test.error) {
      ASSERT_FALSE(result) << test.target;
      EXPECT_EQ(result.error().kind, *test.error) << test.target << ": " << error_text(result);
      continue;
    }
    ASSERT_TRUE(result) << test.target << ": " << error_text(result);
    EXPECT_EQ(result->status, test.status) << test.target;
    EXPECT_EQ(result->final_url, server_.https_base() + test.final_target) << test.target;
    if (test.status == 200) {
      EXPECT_EQ(result->body, "arrived") << test.target;
    } else {
      EXPECT_EQ(result->location, server_.https_base() + "/final") << test.target;
    }
  }
  // The plain port does answer, so a followed downgrade would have worked; zero shows it was
  // refused before connecting.
  EXPECT_EQ(server_.http_connections(), 0);
}

TEST_F(HttpsClientTest, HoldsTheBodyCapToTheByte) {
  struct Case {
    bool chunked;
    bool sink;
    std::uint64_t cap;
    bool accepted;
  };
  // The cap is inclusive: 1000 bytes pass a cap of 1000 and fail one of 999. Sized bodies can be
  // judged by the announced length, chunked ones by counting. A cap of 0 means that no byte is
  // allowed, not that there is no limit.
  const Case cases[] = {
      {false, false, 1000, true}, {false, false, 999, false}, {true, false, 1000, true}, {true, false, 999, false},
      {false, true, 1000, true},  {true, true, 999, false},   {false, false, 0, false},
  };
  const std::string expected = generated_body(1000);
  server_.set_route("/sized", generated_route(1000));
  server_.set_route("/chunked", generated_route(1000, true));
  for (const Case& test : cases) {
    const std::string name = std::string(test.chunked ? "chunked" : "sized") + (test.sink ? " to a sink" : "") +
                             ", cap " + std::to_string(test.cap);
    HttpsRequest request = get(test.chunked ? "/chunked" : "/sized");
    request.max_body_bytes = test.cap;
    std::string sunk;
    if (test.sink) {
      // Returning true asks for more. The string is new in each iteration, so bytes from an
      // earlier case cannot make up the expected body.
      request.sink = [&sunk](std::string_view bytes) {
        sunk.append(bytes);
        return true;
      };
    }
    const auto result = send_https_request(request);
    if (!test.accepted) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind, HttpsErrorKind::too_large) << name << ": " << error_text(result);
      continue;
    }
    ASSERT_TRUE(result) << name << ": " << error_text(result);
    EXPECT_EQ(test.sink ? sunk : result->body, expected) << name;
    EXPECT_EQ(result->body_bytes, 1000u) << name;
  }
}

TEST_F(HttpsClientTest, StopsReadingAnOversizedBodyEarly) {
  // The cap below is 1 MiB and the bound on bytes sent 32 MiB. That leaves ample room for socket
  // buffers, yet a client that read the whole body before refusing it would go over.
  const std::uint64_t size = 64 * mebibyte;
  server_.set_route("/announced", generated_route(size));
  server_.set_route("/unannounced", generated_route(size, true));
  const char* targets[] = {"/announced", "/unannounced"};
  for (std::size_t index = 0; index < std::size(targets); ++index) {
    HttpsRequest request = get(targets[index]);
    request.max_body_bytes = mebibyte;
    const auto result = send_https_request(request);
    ASSERT_FALSE(result) << targets[index];
    EXPECT_EQ(result.error().kind, HttpsErrorKind::too_large) << targets[index] << ": " << error_text(result);
    // Requests are recorded in the order sent, so after index + 1 answers the entry at index
    // belongs to this target.
    ASSERT_TRUE(server_.wait_for_answered(index + 1, 30s)) << targets[index];
    // What the server got written is what the client read plus what the socket buffers held.
    EXPECT_LT(server_.requests()[index].body_bytes_sent, size / 2) << targets[index];
  }
}

TEST_F(HttpsClientTest, EndsRequestsThatTakeTooLong) {
  // /late sends nothing for 60 seconds. /stalling sends 65536 of its 1048576 bytes and then goes
  // quiet, so the transfer has begun when the low-speed rule must end it.
  HttpsRoute late = generated_route(1000);
  late.delay = 60s;
  HttpsRoute stalling = generated_route(mebibyte);
  stalling.stall_after_bytes = 64 * 1024;
  server_.set_route("/late", late);
  server_.set_route("/stalling", stalling);
  struct Case {
    const char* target;
    std::chrono::milliseconds timeout;
    std::chrono::seconds low_speed_time;
  };
  // Each limit is a few seconds, the other one far away: the request must end on the near one.
  // (libcurl measures the speed over the last five seconds or so, so the stalled transfer ends
  // some seconds after its low-speed time.)
  const Case cases[] = {{"/late", 2s, 60s}, {"/stalling", 120s, 2s}};
  for (const Case& test : cases) {
    HttpsRequest request = get(test.target);
    request.timeout = test.timeout;
    request.low_speed_time = test.low_speed_time;
    const auto started = std::chrono::steady_clock::now();
    const auto result = send_https_request(request);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << test.target;
    EXPECT_EQ(result.error().kind, HttpsErrorKind::timed_out) << test.target << ": " << error_text(result);
    // The lower bound rules out an immediate failure reported as a time-out. The upper bound lies
    // below the far limits of 60 and 120 seconds, so the near limit must have ended the request.
    EXPECT_GE(elapsed, 1s) << test.target;
    EXPECT_LT(elapsed, 30s) << test.target;
  }
}

TEST_F(HttpsClientTest, StreamsALargeBodyToTheSinkWithoutHoldingIt) {
  const std::uint64_t size = 64 * mebibyte;
  server_.set_route("/package", generated_route(size));
  HttpsRequest request = get("/package");
  request.max_body_bytes = size;
  std::uint64_t offset = 0;
  std::uint64_t mismatches = 0;
  // The heap in use is sampled all through the transfer: no copy of the body may build up.
  const std::uint64_t heap_before = live_heap_bytes();
  std::uint64_t heap_peak = heap_before;
  request.sink = [&](std::string_view bytes) {
    // The offset moves on with each byte, so a lost, repeated or reordered piece shows up as
    // mismatches from there on. The comparison adds 0 or 1.
    for (const char byte : bytes) mismatches += byte != testing::generated_body_byte(offset++);
    heap_peak = std::max(heap_peak, live_heap_bytes());
    return true;
  };

  const auto result = send_https_request(request);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->body_bytes, size);
  EXPECT_EQ(offset, size);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(result->body.empty());
  // The peak starts at heap_before and can only grow, so the unsigned difference cannot wrap. 8
  // MiB is an eighth of the body: enough for working buffers, too little for a copy.
  EXPECT_LT(heap_peak - heap_before, 8 * mebibyte) << "bytes of heap over the figure before the transfer";
}

TEST_F(HttpsClientTest, ReportsProgressAndStopsWhenTheCallerAsks) {
  server_.set_route("/sized", generated_route(8 * mebibyte));
  server_.set_route("/large", generated_route(64 * mebibyte, true));
  HttpsRoute stalling = generated_route(mebibyte);
  stalling.stall_after_bytes = 1000;
  server_.set_route("/stalling", stalling);

  HttpsRequest watched = get("/sized");
  watched.max_body_bytes = 8 * mebibyte;
  std::uint64_t last_received = 0;
  bool monotonic = true;
  std::optional<std::uint64_t> announced;
  watched.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    // Equal figures are allowed, because the callback may be asked again with no new bytes. The
    // total is optional and is kept from whichever call knows it.
    monotonic = monotonic && received >= last_received;
    last_received = received;
    if (total) announced = total;
    return true;
  };
  const auto finished = send_https_request(watched);
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(announced, 8 * mebibyte);
  EXPECT_GT(last_received, 0u);

  // Cancelled from the progress callback in the middle of a transfer...
  HttpsRequest cancelled = get("/large");
  // The cap equals the body size, so too_large cannot end the transfer before the callback returns
  // false at 1 MiB.
  cancelled.max_body_bytes = 64 * mebibyte;
  cancelled.sink = [](std::string_view) { return true; };
  cancelled.progress = [](std::uint64_t received, std::optional<std::uint64_t>) { return received < mebibyte; };
  const auto stopped = send_https_request(cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpsErrorKind::cancelled) << error_text(stopped);

  // ...and while no byte arrives: the callback keeps being asked.
  HttpsRequest idle = get("/stalling");
  // Both time limits are moved far out so that neither ends the request before the callback does.
  idle.low_speed_time = 60s;
  idle.timeout = 120s;
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  idle.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
    if (received < 1000) return true;
    const auto now = std::chrono::steady_clock::now();
    // The first call that sees 1000 bytes starts the clock and returns true, as zero is less than
    // a second. Cancelling thus takes a later call during the stall, which a client that reports
    // just on arriving data would not make.
    if (!stalled_since) stalled_since = now;
    return now - *stalled_since < 1s;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto abandoned = send_https_request(idle);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, HttpsErrorKind::cancelled) << error_text(abandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // A sink that cannot take the bytes ends the transfer too.
  HttpsRequest refused = get("/large");
  refused.max_body_bytes = 64 * mebibyte;
  refused.sink = [](std::string_view) { return false; };
  const auto unstored = send_https_request(refused);
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().kind, HttpsErrorKind::sink_failed) << error_text(unstored);

  // This test sends four requests in turn, so entries 1 and 3 are the two fetches of /large: the
  // cancelled one and the one whose sink refused.
  ASSERT_TRUE(server_.wait_for_answered(4, 30s));
  EXPECT_LT(server_.requests()[1].body_bytes_sent, 32 * mebibyte);
  EXPECT_LT(server_.requests()[3].body_bytes_sent, 32 * mebibyte);
}

TEST_F(HttpsClientTest, HonoursTheProxyVariables) {
  const DeadPort dead_proxy;
  server_.set_route("/", {.body = "direct"});
  struct Case {
    std::vector<std::pair<const char*, std::string>> variables;
    bool reaches_server;
  };
  // A refused connection reveals that the request went to the proxy. The exceptions in no_proxy
  // win over the proxy variables, as a single host, in a list, or as "*" for all hosts.
  const Case cases[] = {
      {{{"https_proxy", dead_proxy.address()}}, false},
      {{{"HTTPS_PROXY", dead_proxy.address()}}, false},
      {{{"all_proxy", dead_proxy.address()}}, false},
      {{{"ALL_PROXY", dead_proxy.address()}}, false},
      {{{"HTTPS_PROXY", dead_proxy.address()}, {"NO_PROXY", "127.0.0.1"}}, true},
      {{{"https_proxy", dead_proxy.address()}, {"no_proxy", "localhost,127.0.0.1"}}, true},
      {{{"ALL_PROXY", dead_proxy.address()}, {"no_proxy", "*"}}, true},
      // The proxy of plain http addresses, which this client never fetches.
      {{{"http_proxy", dead_proxy.address()}, {"HTTP_PROXY", dead_proxy.address()}}, true},
  };
  for (const Case& test : cases) {
    std::string name;
    // Holds the variables through the request and drops them at the end of the iteration, so the
    // cases do not add up.
    std::vector<std::unique_ptr<ScopedVariable>> set;
    for (const auto& [variable, value] : test.variables) {
      name += std::string(variable) + "=" + value + " ";
      set.push_back(std::make_unique<ScopedVariable>(variable, value));
    }
    // The server is shared by the cases, so connections are counted as a difference. A success
    // must add exactly one; a connection reused from an earlier case would add none.
    const int connections_before = server_.https_connections();
    const auto result = send_https_request(get("/"));
    if (test.reaches_server) {
      ASSERT_TRUE(result) << name << error_text(result);
      EXPECT_EQ(result->body, "direct") << name;
      EXPECT_EQ(server_.https_connections(), connections_before + 1) << name;
    } else {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind, HttpsErrorKind::connection_failed) << name << error_text(result);
      EXPECT_EQ(server_.https_connections(), connections_before) << name;
    }
  }
}

TEST_F(HttpsClientTest, RefusesRequestsItCannotSendAsGiven) {
  server_.set_route("/", {.body = "fine"});
  struct Case {
    const char* name;
    void (*change)(HttpsRequest&);
  };
  // Each change is made to a request that would otherwise be answered, so the refusal comes from
  // that change. A line break could start a header of its own, and libcurl takes 0 for the
  // time-out and low-speed settings as no limit.
  const Case cases[] = {
      {"line break in a header value", [](HttpsRequest& r) { r.headers = {{"X-Token", "a\r\nX-Injected: 1"}}; }},
      {"line feed in a header value", [](HttpsRequest& r) { r.headers = {{"X-Token", "a\nb"}}; }},
      {"colon in a header name", [](HttpsRequest& r) { r.headers = {{"X-A: b", "c"}}; }},
      {"empty header name", [](HttpsRequest& r) { r.headers = {{"", "c"}}; }},
      {"body on a GET", [](HttpsRequest& r) { r.body = "{}"; }},
      {"no whole-request time-out", [](HttpsRequest& r) { r.timeout = 0ms; }},
      {"no low-speed time", [](HttpsRequest& r) { r.low_speed_time = 0s; }},
      {"no low-speed limit", [](HttpsRequest& r) { r.low_speed_bytes_per_second = 0; }},
      {"negative redirect limit", [](HttpsRequest& r) { r.max_redirects = -1; }},
  };
  for (const Case& test : cases) {
    HttpsRequest request = get("/");
    test.change(request);
    const auto result = send_https_request(request);
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error().kind, HttpsErrorKind::invalid_request) << test.name << ": " << error_text(result);
  }
  EXPECT_EQ(server_.https_connections(), 0);
}

TEST_F(HttpsClientTest, SendsFromManyThreadsAtOnce) {
  server_.set_route("/feed", {.body = "same for all"});
  constexpr int thread_count = 8;
  constexpr int requests_per_thread = 4;
  std::atomic<int> good{0};
  {
    // The inner block ends by destroying the jthreads, which joins them. The total is read after
    // that, when all 32 requests are done.
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < thread_count; ++thread) {
      threads.emplace_back([&] {
        for (int index = 0; index < requests_per_thread; ++index) {
          const auto result = send_https_request(get("/feed"));
          if (result && result->status == 200 && result->body == "same for all") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), thread_count * requests_per_thread);
}

TEST_F(HttpsClientTest, ReportsAConnectionThatBreaksOffDuringAnUpload) {
  server_.set_route("/upload", {.drop_connection = true});
  HttpsRequest upload = get("/upload");
  upload.method = HttpsMethod::post;
  // Far more than socket buffers usually hold, so the client is still writing when the server
  // drops the connection. An unhandled SIGPIPE would end the whole test program.
  upload.body = std::string(16 * mebibyte, 'u');
  // The write into the closed connection must come back as an error, not as SIGPIPE.
  const auto result = send_https_request(upload);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpsErrorKind::connection_failed) << error_text(result);
}

}  // namespace
}  // namespace tavren
