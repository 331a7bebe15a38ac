/*
 * Checks the HTTP exchange that posts a hook event to a loopback daemon and returns the reply
 * body, or nullopt on any failure covered here. The first tests call the head builder and the
 * reply parser directly, with no sockets. The later ones run post_hook_event against a
 * LoopbackHttpServer that sends a scripted reply and records the requests and connections it got.
 * Together they fix the exact bytes sent, the limits on the reply, the time bound, and the rule
 * that an event goes to one accepting address at most.
 */
#include "hook_proxy/hook_exchange.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/loopback_http_server.h"

namespace tavren::hook_proxy {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::LoopbackHttpServer;
using testing::LoopbackReply;

// The last argument is the body length, which goes straight into Content-Length; the body itself
// is not part of the head.
TEST(HookExchange, RequestHeadIsExact) {
  EXPECT_EQ(build_hook_request_head("127.0.0.1", 4319, "pi", "tok", 17),
            "POST /v1/hooks/pi HTTP/1.1\r\nHost: 127.0.0.1:4319\r\nContent-Type: application/json\r\n"
            "X-Tavren-Token: tok\r\nContent-Length: 17\r\nConnection: close\r\n\r\n");
  // An IPv6 literal is put in brackets in Host, since its own colons would otherwise run into the
  // port: "::1" and 80 give [::1]:80. A port of 80 is still written out.
  EXPECT_EQ(build_hook_request_head("::1", 80, "kimi", "t", 0),
            "POST /v1/hooks/kimi HTTP/1.1\r\nHost: [::1]:80\r\nContent-Type: application/json\r\n"
            "X-Tavren-Token: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(build_hook_request_head("localhost", 1, "omp", "t", 2)
                  .starts_with("POST /v1/hooks/omp HTTP/1.1\r\nHost: localhost:1\r\nContent-Type: "));
}

TEST(HookExchange, ReplyAcceptanceRules) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> body;
  };
  // This body is 17 bytes long, the number the hand-written Content-Length cases rely on: 17
  // matches, 16 and 18 do not. Changing the text means changing those cases too.
  const std::string body = R"({"continue":true})";
  const std::string big_body(max_hook_reply_body_bytes, 'x');
  // Only the exact status lines "HTTP/1.1 200 OK" and "HTTP/1.0 200 OK" pass. Content-Length may
  // be absent, but when present it must appear once and equal the body size; 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit value can hold. An encoding header is tolerated only
  // with the value identity, in any case. The head must be valid UTF-8, whereas the body is handed
  // on as raw bytes.
  const Case cases[] = {
      {"200 with matching length", http_reply(body), body},
      {"http/1.0", http_reply(body, "HTTP/1.0 200 OK"), body},
      {"no content length", "HTTP/1.1 200 OK\r\nServer: core\r\n\r\n" + body, body},
      {"only the status line", "HTTP/1.1 200 OK\r\n\r\n" + body, body},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"body keeps a later blank line", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
      {"reason phrase in lower case", http_reply(body, "HTTP/1.1 200 ok"), std::nullopt},
      {"status 201", http_reply(body, "HTTP/1.1 201 Created"), std::nullopt},
      {"status 204", http_reply(body, "HTTP/1.1 204 No Content"), std::nullopt},
      {"http/2", http_reply(body, "HTTP/2 200 OK"), std::nullopt},
      {"trailing space on status line", http_reply(body, "HTTP/1.1 200 OK "), std::nullopt},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt},
      {"bare line feeds", "HTTP/1.1 200 OK\n\n" + body, std::nullopt},
      {"empty reply", "", std::nullopt},
      {"chunked", http_reply(body, "HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n"), std::nullopt},
      {"gzip", http_reply(body, "HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n"), std::nullopt},
      {"identity in capitals", http_reply(body, "HTTP/1.1 200 OK", "content-encoding:  IDENTITY \r\n"), body},
      {"transfer identity", http_reply(body, "HTTP/1.1 200 OK", "TRANSFER-ENCODING: Identity\r\n"), body},
      {"two equal content lengths",
       http_reply(body, "HTTP/1.1 200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n"), std::nullopt},
      {"negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + body, std::nullopt},
      {"plus-signed content length", "HTTP/1.1 200 OK\r\nContent-Length: +17\r\n\r\n" + body, body},
      {"two plus signs", "HTTP/1.1 200 OK\r\nContent-Length: ++17\r\n\r\n" + body, std::nullopt},
      {"content length with white space around", "HTTP/1.1 200 OK\r\ncontent-length :\t17 \r\n\r\n" + body, body},
      {"content length with inner space", "HTTP/1.1 200 OK\r\nContent-Length: 1 7\r\n\r\n" + body, std::nullopt},
      {"content length overflowing 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n" + body, std::nullopt},
      {"content length too short", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + body, std::nullopt},
      {"content length too long", "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n" + body, std::nullopt},
      {"empty content length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n" + body, std::nullopt},
      {"header without colon", "HTTP/1.1 200 OK\r\nServer core\r\n\r\n" + body, std::nullopt},
      {"head not utf-8", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n" + body, std::nullopt},
      {"body not utf-8 is still given", "HTTP/1.1 200 OK\r\n\r\n\xFF", "\xFF"},
      {"body of exactly 1 MiB", "HTTP/1.1 200 OK\r\n\r\n" + big_body, big_body},
      {"body of 1 MiB and one byte", "HTTP/1.1 200 OK\r\n\r\n" + big_body + "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hook_response(c.reply), c.body) << c.name;
}

std::vector<LoopbackAddress> ipv4(std::uint16_t port) { return {{LoopbackFamily::ipv4, port}}; }

// Posts to the server's IPv4 port as harness "pi". The 10 s default leaves slow machines room;
// tests about timing pass their own limit.
std::optional<std::string> post(const LoopbackHttpServer& server, std::string_view event = R"({"event":"Stop"})",
                                std::chrono::nanoseconds timeout = 10s) {
  return post_hook_event(ipv4(server.port()), "127.0.0.1", server.port(), "pi", "tok", event, timeout);
}

TEST(HookExchange, SendsTheExactRequestOnceAndGivesTheBody) {
  const std::string body = R"({"policy_action":"allow"})";
  LoopbackHttpServer server({.bytes = http_reply(body)});
  // The accented letter takes two bytes in UTF-8, so a Content-Length that counted characters
  // would come out one too small and fail the comparison below.
  const std::string event = "{\"event\":\"Stop\",\"text\":\"\xC3\xA9\"}";
  EXPECT_EQ(post(server, event), body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "POST /v1/hooks/pi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nContent-Type: application/json\r\nX-Tavren-Token: tok\r\nContent-Length: " +
                             std::to_string(event.size()) + "\r\nConnection: close\r\n\r\n" + event);
}

TEST(HookExchange, LargeEventIsSentWhole) {
  LoopbackHttpServer server({.bytes = http_reply("{}")});
  // The two quotes plus 1024 * 1024 - 2 letters make a body of exactly 1 MiB, large enough that a
  // single socket write may not take it whole.
  const std::string event = "\"" + std::string(1024 * 1024 - 2, 'e') + "\"";
  EXPECT_EQ(post(server, event), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + event));
}

TEST(HookExchange, MisbehavingDaemonsGiveNothingWithinTheTimeout) {
  const auto timeout = 300ms;
  struct Case {
    const char* name;
    LoopbackReply reply;
  };
  // The keep_open case holds a well-formed reply yet must give nothing: the exchange waits for the
  // peer to close and does not stop at Content-Length. The last case goes over the limit by the 19
  // bytes of its head.
  const Case cases[] = {
      {"closes without reading or answering", {.bytes = "", .read_request = false}},
      {"closes after half a head", {.bytes = "HTTP/1.1 200 OK\r\nContent-"}},
      {"answers 500", {.bytes = http_reply("{}", "HTTP/1.1 500 Internal Server Error")}},
      {"stalls before answering", {.bytes = http_reply("{}"), .delay = 20s}},
      {"keeps the connection open after a good reply", {.bytes = http_reply("{}"), .keep_open = true}},
      {"sends more than the reply limit", {.bytes = "HTTP/1.1 200 OK\r\n\r\n" + std::string(max_hook_reply_bytes, 'x')}},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server(c.reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post(server, R"({"event":"Stop"})", timeout), std::nullopt) << c.name;
    // The extra 3 s absorbs scheduling delays while staying far below the 20 s stall, so an
    // exchange that ignored its timeout would still fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 3s) << c.name;
    // A second connection would mean that the event had been retried.
    EXPECT_LE(server.connection_count(), 1) << c.name;
  }
}

TEST(HookExchange, ReplyOfExactlyTheLimitIsParsed) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // The 11 bytes taken off are "X-Pad: " (7), the line end after the padding (2) and the blank
  // line that ends the head (2). The assertion on reply.size() catches a slip in this sum before
  // the server is started.
  const std::string padding = "X-Pad: " + std::string(max_hook_reply_bytes - max_hook_reply_body_bytes - head.size() - 11, 'p') + "\r\n";
  const std::string reply = head + padding + "\r\n" + std::string(max_hook_reply_body_bytes, 'b');
  ASSERT_EQ(reply.size(), max_hook_reply_bytes);
  LoopbackHttpServer server({.bytes = reply});
  const auto body = post(server);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), max_hook_reply_body_bytes);
}

TEST(HookExchange, LocalhostFallsBackToIpv6AndKeepsItsHostValue) {
  // An IPv6-only server on a port that nothing serves on 127.0.0.1.
  LoopbackHttpServer server({.bytes = http_reply("{}")}, LoopbackHttpServer::Family::ipv6);
  // IPv4 comes first and is refused, so the exchange must move on to IPv6. The Host value stays
  // "localhost" whichever address answers.
  const std::vector<LoopbackAddress> addresses = {{LoopbackFamily::ipv4, server.port()},
                                                  {LoopbackFamily::ipv6, server.port()}};
  EXPECT_EQ(post_hook_event(addresses, "localhost", server.port(), "grok", "tok", "{}", 10s), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /v1/hooks/grok HTTP/1.1\r\nHost: localhost:" +
                                      std::to_string(server.port()) + "\r\n"))
      << requests[0];
}

TEST(HookExchange, IPv6HostValueIsBracketed) {
  LoopbackHttpServer server({.bytes = http_reply("{}")}, LoopbackHttpServer::Family::ipv6);
  EXPECT_EQ(post_hook_event({{LoopbackFamily::ipv6, server.port()}}, "::1", server.port(), "pi", "tok", "{}", 10s), "{}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(HookExchange, OnlyTheFirstAcceptingAddressIsUsed) {
  LoopbackHttpServer failing({.bytes = http_reply("{}", "HTTP/1.1 503 Service Unavailable")});
  // The second server takes the same port number on IPv6, so both addresses are live and only the
  // order of the list decides which one is used.
  LoopbackHttpServer second({.bytes = http_reply("{}")}, LoopbackHttpServer::Family::ipv6, failing.port());
  const std::vector<LoopbackAddress> addresses = {{LoopbackFamily::ipv4, failing.port()},
                                                  {LoopbackFamily::ipv6, failing.port()}};
  // A 503 comes from a peer that accepted the connection and may already have acted on the event,
  // so the next address must not be tried; falling back is only for addresses that do not connect.
  EXPECT_EQ(post_hook_event(addresses, "localhost", failing.port(), "pi", "tok", "{}", 10s), std::nullopt);
  EXPECT_EQ(failing.connection_count(), 1);
  EXPECT_EQ(second.connection_count(), 0);
}

TEST(HookExchange, NoListenerGivesNothingAtOnce) {
  std::uint16_t port = 0;
  {
    // The server lives only inside this block. It is there to obtain a port number that has no
    // listener once the block ends.
    LoopbackHttpServer closed({.bytes = ""});
    port = closed.port();
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post_hook_event({{LoopbackFamily::ipv4, port}, {LoopbackFamily::ipv6, port}}, "localhost", port, "pi",
                            "tok", "{}", 30s),
            std::nullopt);
  // Refused connections must end the exchange early: 5 s is well under the 30 s timeout passed
  // above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited for the time-out";
}

}  // namespace
}  // namespace tavren::hook_proxy
