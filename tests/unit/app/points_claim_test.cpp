// The install claim: the deep-link reader and the codecs (a table of cases each), the callback
// reader, the pending-token slot, and whole hand-offs against a browser stand-in on real loopback
// sockets and a loopback HTTPS service, whose received completion is checked with an HMAC worked out
// by OpenSSL.
#include "app/points_claim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ranges>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/navigation.h"
#include "base/url.h"
#include "platform/opener.h"
#include "support/fake_application.h"
#include "support/openssl_digests.h"
#include "support/loopback_https_server.h"
#include "support/private_page_reader.h"
#include "support/scoped_attestation_secret.h"
#include "support/scoped_environment.h"
#include "support/test_certificate_authority.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;

// The rows pin three rules. The prefix is matched exactly, capitals included; the key is compared
// undecoded; and the length limit of 16 applies to the decoded value. A value that is too short is
// passed over and the search goes on, so token=short followed by a longer token yields the second
// one.
TEST(ClaimDeepLinkTest, TheFirstTokenOfSixteenBytesOrMoreIsTaken) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> token;
  };
  // In the last row eight two-byte characters decode to exactly 16 bytes and are accepted, where a
  // count of characters would give 8 and refuse them. In the escapes row %2B becomes a plus, the
  // plus becomes a space, and %zz stays as written because it is no hex pair.
  const Case cases[] = {
      {"16 bytes, spaces around the link", "  orvel-tavren-desktop://claim?token=abcdefghijklmnop \t",
       "abcdefghijklmnop"},
      {"15 bytes", "orvel-tavren-desktop://claim?token=abcdefghijklmno", std::nullopt},
      {"the first too short, the second taken", "orvel-tavren-desktop://claim?token=short&token=second-token-value",
       "second-token-value"},
      {"the first valid one wins", "orvel-tavren-desktop://claim?token=first-token-value&token=second-token-value",
       "first-token-value"},
      {"escapes decoded, a bad one kept", "orvel-tavren-desktop://claim?token=a%2Bb+c%zzdefghijklmn",
       "a+b c%zzdefghijklmn"},
      {"other pieces around it", "orvel-tavren-desktop://claim?x=1&token=abcdefghijklmnop&y", "abcdefghijklmnop"},
      {"no question mark needed", "orvel-tavren-desktop://claimtoken=abcdefghijklmnop", "abcdefghijklmnop"},
      {"the key is not decoded", "orvel-tavren-desktop://claim?%74oken=abcdefghijklmnop", std::nullopt},
      {"the prefix in capitals", "ORVEL-TAVREN-DESKTOP://claim?token=abcdefghijklmnop", std::nullopt},
      {"a slash before the query", "orvel-tavren-desktop://claim/?token=abcdefghijklmnop", std::nullopt},
      {"another link", "https://orvel.example/claim?token=abcdefghijklmnop", std::nullopt},
      {"the program path", "/usr/bin/orvel-tavren-desktop", std::nullopt},
      {"16 bytes of two-byte characters count in bytes",
       "orvel-tavren-desktop://claim?token=%C3%A9%C3%A9%C3%A9%C3%A9"
       "%C3%A9%C3%A9%C3%A9%C3%A9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& test : cases) EXPECT_EQ(read_claim_deep_link(test.link), test.token) << test.name;
}

TEST(ClaimCodecTest, FormValuesDecodeAndComponentsEncode) {
  struct Decoding {
    std::string text, decoded;
  };
  // Decoding is a single pass, so %252B ends as %2B and not as a plus. Incomplete or non-hex
  // escapes stay as text, and a byte that is not valid UTF-8, such as %FF, becomes the three bytes
  // of U+FFFD. The a-é-b value is split into two literals because a b directly after \xa9 would be
  // read as another hex digit.
  const Decoding decodings[] = {
      {"%2B", "+"},
      {"+", " "},
      {"%zz", "%zz"},
      {"%2", "%2"},
      {"%", "%"},
      {"100%", "100%"},
      {"%4a%4A", "JJ"},
      {"%25", "%"},
      {"%252B", "%2B"},
      {"%FF", "\xef\xbf\xbd"},
      {"a%C3%A9b",
       "a\xc3\xa9"
       "b"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& test : decodings) EXPECT_EQ(decode_form_component(test.text), test.decoded) << test.text;

  struct Encoding {
    std::string text, encoded;
  };
  // Only letters, digits and the four marks - . _ ~ pass through in these rows. A space becomes
  // %20 and not a plus, the marks ! ' ( ) * are escaped too, and other characters are escaped byte
  // by byte, so é gives two escapes in capital hex.
  const Encoding encodings[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d=e?f/g#h", "a%20b%2Bc%26d%3De%3Ff%2Fg%23h"},
      {"!'()*", "%21%27%28%29%2A"},
      {"\xc3\xa9", "%C3%A9"},
      {"%", "%25"},
  };
  for (const auto& test : encodings) EXPECT_EQ(percent_encode_component(test.text), test.encoded) << test.text;
}

TEST(ClaimCallbackTest, TheTargetIsTheSecondWordOfTheFirstLineAndItsQueryTheCallback) {
  // Spaces and tabs both separate words and a run of them counts as one, but the search stops at
  // the end of the first line. A request with a single word there gives an empty target, even if a
  // path follows on the next line.
  EXPECT_EQ(read_request_target("GET /claim/x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"), "/claim/x?a=1");
  EXPECT_EQ(read_request_target("POST   /p\tHTTP/1.1\nrest"), "/p");
  EXPECT_EQ(read_request_target("GET\r\n/second-line"), "");
  EXPECT_EQ(read_request_target(""), "");

  // The nonce and the token are exactly 16 bytes long and the ticket is 17.
  const std::string nonce = "nonce-0123456789", ticket = "ticket-0123456789", token = "token-0123456789";
  struct Case {
    const char* name;
    std::string target;
    std::optional<ClaimCallback> callback;
  };
  // Unlike the deep link's token, a nonce that is too short does not survive a later one:
  // nonce=short and then the full nonce gives the full nonce. A bare ticket without an equals sign
  // counts as empty, and one unusable value discards the whole callback. The expected values are
  // listed as token, nonce, ticket, whatever order the query uses.
  const Case cases[] = {
      {"all three", "/claim?nonce=" + nonce + "&ticket=" + ticket + "&token=" + token,
       ClaimCallback{token, nonce, ticket}},
      {"any path", "/anything/else?token=" + token + "&nonce=" + nonce + "&ticket=" + ticket,
       ClaimCallback{token, nonce, ticket}},
      {"a later piece wins", "/c?token=" + token + "&nonce=short&nonce=" + nonce + "&ticket=" + ticket,
       ClaimCallback{token, nonce, ticket}},
      {"values decoded", "/c?token=" + token + "&nonce=a+b%2Bcdefghijklmnop&ticket=" + ticket,
       ClaimCallback{token, "a b+cdefghijklmnop", ticket}},
      {"a short nonce", "/c?token=" + token + "&nonce=short&ticket=" + ticket, std::nullopt},
      {"no nonce", "/c?token=" + token + "&ticket=" + ticket, std::nullopt},
      {"an empty ticket", "/c?token=" + token + "&nonce=" + nonce + "&ticket", std::nullopt},
      {"no query", "/c", std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(parse_claim_callback(test.target), test.callback) << test.name;
}

TEST(ClaimCallbackTest, TheServiceAnswerNeedsABooleanSuccess) {
  EXPECT_EQ(read_complete_response(R"({"success":true,"points":5})").value().success, true);
  EXPECT_EQ(read_complete_response(R"({"success":false})").value().success, false);
  // A string "true", a missing member, an array and an empty body are errors and not a false
  // success, so a malformed answer stays distinct from a rejection by the service.
  for (const char* body : {R"({"success":"true"})", R"({})", R"([true])", ""}) {
    EXPECT_FALSE(read_complete_response(body)) << body;
  }
  // The JSON library's own exception text is passed on as the error. The failure table of the
  // hand-off tests relies on the same prefix.
  EXPECT_TRUE(read_complete_response("<html>").error().starts_with("[json.exception.parse_error"))
      << read_complete_response("<html>").error();
}

// A hand-off takes the token out and gives it back if it fails. Restoring into an empty slot only
// means that a token stored in between, which is newer, is not overwritten by the old one.
TEST(PendingClaimTokenTest, StoringReplacesAndRestoringOnlyFillsAnEmptySlot) {
  PendingClaimToken slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.store("first");
  slot.store("second");
  slot.restore("given back");
  EXPECT_EQ(slot.take(), "second");
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.restore("given back");
  EXPECT_EQ(slot.take(), "given back");
}

#ifdef TAVREN_TEST_HOOKS

// The fixture installs this key for the code under test, and the expected MAC is computed from the
// same constant.
constexpr const char* attestation_key = "claim-test-key";
constexpr const char* held_token = "held-token-0123456789";
constexpr const char* challenge_nonce = "nonce-from-the-service-01";
constexpr const char* service_ticket = "ticket-from-the-service-01";
// The completion route is registered under this path and completions() filters by it, so both must
// stay the same text.
constexpr const char* complete_path = "/api/points/tavren-desktop-install/complete";
// Replies are compared with this text byte for byte, headers included. The body is 51 bytes long,
// so a change of wording also needs a new Content-Length.
constexpr std::string_view confirmation =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 51\r\n\r\n"
    "Orvel Tavren Desktop confirmed. You can close this.";

// A TCP connection to the Desktop's listener, as a browser makes it.
class LoopbackConnection {
 public:
  // The result of the connect is kept and not asserted, because a refused connection is something
  // the caller reports in its own way.
  explicit LoopbackConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval limit{30, 0};  // a listener that never answers fails the test, it does not hang it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // The object owns its descriptor. A copy would close the same number twice, and the second close
  // could hit a descriptor opened since by another thread.
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  // The listener may already have closed its end, for instance on an endless request line.
  // MSG_NOSIGNAL turns that into an ignored error instead of a SIGPIPE that would end the test
  // program.
  void send(std::string_view bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the other side closes.
  std::string receive_all() {
    std::string received;
    char buffer[1024];
    while (true) {
      const auto got = ::recv(fd_, buffer, sizeof(buffer), 0);
      // Zero is an orderly close, and a negative result is a reset or the 30 second limit. Both
      // end the reading and return what has arrived so far, so a caller closed out without an
      // answer sees an empty string.
      if (got <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The hand-off page's address as the browser got it: its callback address and token.
struct HandOffPage {
  std::string address;
  std::string callback;
  std::string token;
  // Stays 0 when the address holds no callback that can be parsed, or one without an explicit
  // port.
  std::uint16_t port = 0;
  std::string path;  // of the callback

  // Builds the request target the service's page would send the browser to. Tests replace single
  // values, such as a foreign token or a short nonce, and leave the rest valid, so that a refusal
  // can be put down to the value they changed.
  std::string callback_target(std::string_view token_value, std::string_view nonce = challenge_nonce,
                              std::string_view ticket = service_ticket) const {
    return path + "?token=" + percent_encode_component(token_value) + "&nonce=" + percent_encode_component(nonce) +
           "&ticket=" + percent_encode_component(ticket);
  }
};

// Takes the hand-off address apart in two steps: its query gives the callback and the token, and
// the decoded callback is then parsed as an address of its own for port and path. An address that
// does not parse or has no query leaves these fields empty.
HandOffPage read_hand_off_page(const std::string& address) {
  HandOffPage page{address, {}, {}, 0, {}};
  const auto parsed = parse_url(address);
  if (!parsed || !parsed->query()) return page;
  for (const auto piece : std::views::split(*parsed->query(), '&')) {
    const std::string_view text(piece.begin(), piece.end());
    const auto equals = text.find('=');
    const auto key = text.substr(0, equals);
    // The callback is itself an address, escaped inside the query, so it has to be decoded before
    // parse_url can read it below.
    const auto value = decode_form_component(text.substr(equals + 1));
    if (key == "callback") page.callback = value;
    if (key == "token") page.token = value;
  }
  if (const auto callback = parse_url(page.callback)) {
    page.port = callback->port().value_or(0);
    page.path = callback->pathname();
  }
  return page;
}

// The default browser of the tests: records the address it was given and runs the test's script
// for it on a thread of its own (the Desktop waits for its listener only once the opener returns).
class BrowserStandIn : public platform::Opener {
 public:
  using Script = std::function<void(const HandOffPage&)>;

  std::expected<void, platform::OpenerFailure> run(const platform::OpenerCommand& command) override {
    // The lock is held through the whole call, including the while_opening action. Such an action
    // must not call commands(), which takes the same mutex and would block for good.
    std::scoped_lock lock(mutex_);
    // Recorded before a failure is returned, so an opening that failed is counted as well.
    commands_.push_back(command);
    if (while_opening_) while_opening_();
    if (failure_) return std::unexpected(*failure_);
    if (script_ && !command.arguments.empty()) {
      // The page is read here, on the caller's thread and before the opener returns; the new
      // thread gets copies of the script and the page. A later set_script therefore does not
      // disturb a script that is still running.
      threads_.emplace_back([script = script_, page = read_hand_off_page(testing::address_behind_command(command).value_or(""))] {
        script(page);
      });
    }
    return {};
  }
  // A std::thread destroyed while still joinable ends the program, so a test that leaves early
  // must still wait for its scripts.
  ~BrowserStandIn() override { join(); }

  void set_script(Script script) { script_ = std::move(script); }
  void fail_with(platform::OpenerFailure failure) { failure_ = failure; }
  void while_opening(std::function<void()> action) { while_opening_ = std::move(action); }
  // May be called repeatedly: finished threads stay in the list, and the joinable check skips
  // those joined by an earlier run. It takes no lock, so it must not overlap with run(), which
  // adds to the list.
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::vector<platform::OpenerCommand> commands() {
    std::scoped_lock lock(mutex_);
    return commands_;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::OpenerCommand> commands_;
  Script script_;
  std::optional<platform::OpenerFailure> failure_;
  std::function<void()> while_opening_;
  std::vector<std::thread> threads_;
};

// What the browser stand-in received on each connection it made, in order.
class Replies {
 public:
  void add(std::string reply) {
    std::scoped_lock lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<std::string> all() {
    std::scoped_lock lock(mutex_);
    return replies_;
  }
  void clear() {
    std::scoped_lock lock(mutex_);
    replies_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

// Sends the request in the given pieces, each after a short pause, and keeps what comes back.
void request_in_pieces(const HandOffPage& page, const std::vector<std::string>& pieces, Replies& replies) {
  LoopbackConnection connection(page.port);
  if (!connection.connected()) {
    // A marker of its own keeps a refused connection apart from one that was accepted and closed
    // without a byte, which is recorded as an empty string.
    replies.add("<no connection>");
    return;
  }
  for (const auto& piece : pieces) {
    connection.send(piece);
    // The pause lets the listener read one piece before the next is sent; without it, the pieces
    // could arrive joined together in a single read.
    std::this_thread::sleep_for(20ms);
  }
  // Blocks until the listener closes the connection or the receive limit passes. Calls made one
  // after another in a script therefore record their replies in the same order.
  replies.add(connection.receive_all());
}

std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: stand-in\r\n\r\n";
}

class ClaimHandoffTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the service is up and the
  // environment is set. Tests start from the successful case: a working browser, a service that
  // accepts, and a token in the slot.
  ClaimHandoffTest() {
    app_.controllers().manage(std::make_shared<NavigationController>(browser_));
    answer_completion(200, R"({"success":true})");
    slot_.store(held_token);
  }

  void answer_completion(int status, std::string body) {
    server_.set_route(complete_path, {status, {{"Content-Type", "application/json"}}, std::move(body)});
  }
  void run(ClaimHandoffSettings settings = {}) {
    // A fixed device id makes the signed message predictable, so the test can work out the MAC
    // itself.
    settings.device_id = [] { return std::string("device-id-of-the-test"); };
    run_claim_handoff(app_, slot_, settings);
    // The hand-off can return while the script is still reading its reply. Joining here makes the
    // replies complete before a test looks at them.
    browser_->join();
  }
  std::vector<testing::RecordedRequest> completions() const {
    std::vector<testing::RecordedRequest> found;
    for (auto& request : server_.requests()) {
      if (request.target == complete_path) found.push_back(std::move(request));
    }
    return found;
  }
  // The log holds one JSON object per line and may contain other events, so the lines are filtered
  // by event name. A line that is not JSON throws and fails the test.
  std::vector<nlohmann::json> claim_events() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(app_.app_data_dir() / "logs" / "desktop-startup.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line);
      if (event["event"] == "points_install_claim") events.push_back(std::move(event));
    }
    return events;
  }
  // The slot's token, left in it.
  std::optional<std::string> pending_token() {
    auto token = slot_.take();
    if (token) slot_.store(*token);
    return token;
  }
  // The raw log, not just the claim events, so that a token or key written by any other entry is
  // found too.
  std::string log_text() const {
    std::ifstream in(app_.app_data_dir() / "logs" / "desktop-startup.jsonl");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::FakeApplication app_;
  std::shared_ptr<BrowserStandIn> browser_ = std::make_shared<BrowserStandIn>();
  PendingClaimToken slot_;
  testing::TestCertificateAuthority authority_;
  // Members are built in the order they are declared: the authority must exist before it can issue
  // the certificate, and the server must be listening before its address goes into the variable
  // below.
  testing::LoopbackHttpsServer server_{authority_.issue_server_certificate()};
  // The trailing slash is deliberate test input: the address checked in the first hand-off test
  // has a single slash between base and path.
  testing::ScopedVariable service_base_{"ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE", server_.https_base() + "/"};
  // Points the HTTPS client at the test authority, without which the loopback service's
  // certificate would not verify.
  testing::ScopedVariable ca_bundle_{"CURL_CA_BUNDLE", authority_.certificate().string()};
  testing::ScopedAttestationSecret key_{attestation_key};
  testing::ScopedRuntimeDirectory runtime_directory_;
  Replies replies_;
};

TEST_F(ClaimHandoffTest, TheHandOffPageCallsBackAndTheSignedCompletionIsSentOnce) {
  browser_->set_script([this](const HandOffPage& page) {
    // This connection lives until the script ends, so it is still open and silent while the real
    // request is being read.
    LoopbackConnection speculative(page.port);  // opened and left empty, as browsers do
    // The cuts fall inside the path: the first piece is "GET /clai", the second is "m/" with 28 of
    // the 32 hex digits, and the third brings the last 4 digits, the query and the headers. The
    // listener has to collect bytes until the line is complete before it compares anything.
    const std::string request = get_request(page.callback_target(page.token));
    // The request line arrives in three pieces.
    request_in_pieces(page, {request.substr(0, 9), request.substr(9, 30), request.substr(39)}, replies_);
  });
  run();

  const auto commands = browser_->commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_EQ(commands[0].arguments.size(), 1u);
  EXPECT_EQ(commands[0], platform::default_browser_command(commands[0].arguments[0]));
  // The opener gets a local file that leads to the hand-off address, not the address itself.
  // Command lines can be seen by other processes, so the token and the callback path, both checked
  // below, must stay off it.
  EXPECT_TRUE(commands[0].arguments[0].starts_with("file://")) << commands[0].arguments[0];
  const HandOffPage page = read_hand_off_page(testing::address_behind_command(commands[0]).value_or(""));
  EXPECT_EQ(commands[0].arguments[0].find(page.token), std::string::npos) << "the token is on the opener's command line";
  EXPECT_EQ(commands[0].arguments[0].find(page.path), std::string::npos) << "the callback secret is on the command line";
  EXPECT_TRUE(page.address.starts_with(server_.https_base() + "/api/points/tavren-desktop-install/handoff?callback="))
      << page.address;
  EXPECT_EQ(page.token, held_token);
  // The 32 hex digits are the part of the path that another local process cannot know in advance.
  EXPECT_TRUE(std::regex_match(page.callback, std::regex(R"(http://127\.0\.0\.1:[0-9]+/claim/[0-9a-f]{32})")))
      << page.callback;
  EXPECT_EQ(replies_.all(), std::vector<std::string>{std::string(confirmation)});

  const auto sent = completions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // Plain nlohmann::json sorts its keys, which would make the order check below pass for any order
  // sent. The ordered type keeps the order of the received text.
  const auto body = nlohmann::ordered_json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "challengeNonce", "coreReady", "deviceId", "launchToken",
                                            "mac", "platform", "ticket"}));
  EXPECT_EQ(body["appVersion"], "3.0.96");
  EXPECT_EQ(body["challengeNonce"], challenge_nonce);
  EXPECT_EQ(body["coreReady"], true);
  EXPECT_EQ(body["deviceId"], "device-id-of-the-test");
  EXPECT_EQ(body["launchToken"], held_token);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["ticket"], service_ticket);
  // The message is six parts joined by line feeds, with none at the end. The launch token and the
  // ticket travel in the body but are not part of it.
  EXPECT_EQ(body["mac"],
            testing::openssl_hmac_sha256_hex(
                attestation_key, std::string("v1\n") + challenge_nonce + "\ndevice-id-of-the-test\n3.0.96\nlinux\n1"));

  const auto events = claim_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "completed");
  EXPECT_EQ(events[0]["coreVersion"], "3.0.96");
  EXPECT_EQ(events[0]["detail"], "Desktop install claim submitted after Core was ready.");
  EXPECT_FALSE(events[0].contains("code"));
  EXPECT_EQ(pending_token(), std::nullopt) << "a completed claim drops its token";
  EXPECT_EQ(log_text().find(held_token), std::string::npos) << "the token is never logged";
  EXPECT_EQ(log_text().find(attestation_key), std::string::npos) << "nor the key";
}

TEST_F(ClaimHandoffTest, ForeignCallersGetNothingAndTheListenerWaitsForTheRealCallback) {
  browser_->set_script([this](const HandOffPage& page) {
    // Long enough to be a valid token, so the request can fail only because it differs from the
    // held one.
    const std::string foreign_token = "foreign-token-0123456789";
    // The right path with a token of its own; the held token on another path; a request line that
    // never ends; then the hand-off page itself.
    request_in_pieces(page, {get_request(page.callback_target(foreign_token))}, replies_);
    // The token is right here but the path lacks the 32 digits, so knowing the token alone is not
    // enough.
    request_in_pieces(
        page, {get_request("/claim?token=" + page.token + "&nonce=" + challenge_nonce + "&ticket=" + service_ticket)},
        replies_);
    // No line end follows these 5011 bytes, so the call returns with an empty reply once the
    // listener gives up on the connection.
    request_in_pieces(page, {"GET /claim/" + std::string(5000, 'x')}, replies_);
    // Checked before the genuine request is made, since afterwards one completion is expected.
    EXPECT_TRUE(completions().empty()) << "nothing was sent for the foreign callers";
    request_in_pieces(page, {get_request(page.callback_target(page.token))}, replies_);
  });
  run();

  EXPECT_EQ(replies_.all(), (std::vector<std::string>{"", "", "", std::string(confirmation)}));
  const auto sent = completions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["launchToken"], held_token);
  ASSERT_EQ(claim_events().size(), 1u);
  EXPECT_EQ(claim_events()[0]["outcome"], "completed");
}

TEST_F(ClaimHandoffTest, SixteenConnectionsHeldOpenByAnotherProcessDoNotKeepTheCallbackOut) {
  // Another local user fills the listener's table first: connections that never speak, or that
  // sent the start of a line and stall.
  for (const std::string& held_with : {std::string(), std::string("GET /cl")}) {
    // Both rounds share one fixture. The first round completes and so drops the token, which is
    // why the slot is filled again and the replies are cleared at the start of each.
    SCOPED_TRACE("held with \"" + held_with + "\"");
    replies_.clear();
    slot_.store(held_token);
    browser_->set_script([this, held_with](const HandOffPage& page) {
      // The connections stay open until the script returns, which is after the callback has been
      // answered.
      std::vector<std::unique_ptr<LoopbackConnection>> held;
      for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<LoopbackConnection>(page.port));
        if (!held_with.empty()) held.back()->send(held_with);
      }
      request_in_pieces(page, {get_request(page.callback_target(page.token))}, replies_);
    });
    ClaimHandoffSettings settings;
    // If the listener waited out the held connections one by one, 16 times 15 seconds would be 240
    // seconds, far beyond the 20 allowed for the callback. The round passes only if the callback
    // is served alongside them or ahead of them.
    settings.callback_wait = 20s;
    settings.read_timeout = 15s;  // the held connections outlast the callback
    run(settings);
    EXPECT_EQ(replies_.all(), std::vector<std::string>{std::string(confirmation)});
    ASSERT_FALSE(claim_events().empty());
    // The log is not emptied between the rounds, so the latest event is the one that belongs to
    // this round.
    EXPECT_EQ(claim_events().back()["outcome"], "completed") << claim_events().back().dump();
  }
  EXPECT_EQ(completions().size(), 2u);
}

TEST_F(ClaimHandoffTest, EveryFailurePutsTheTokenBackAndRecordsItsText) {
  using Script = BrowserStandIn::Script;
  // Makes a script that sends the right token with a chosen nonce. The nonce is captured by value
  // because the script runs long after this call has returned.
  const auto calls_back = [this](std::string nonce = challenge_nonce) -> Script {
    return [this, nonce](const HandOffPage& page) {
      request_in_pieces(page, {get_request(page.callback_target(page.token, nonce))}, replies_);
    };
  };
  struct Case {
    const char* name;
    Script script;
    int status;
    std::string body;
    bool key;
    std::string detail;  // a prefix for the reader's text
    bool confirmed;      // the browser got its confirmation
    std::size_t completions;
  };
  // The columns show the order of the steps. The browser is confirmed before the service is asked,
  // so a rejected claim still has its confirmation. A missing key is noticed after the
  // confirmation but before sending, hence true and 0. A short nonce with the right token ends the
  // hand-off, while a foreign token in the earlier test is ignored and the wait goes on.
  const std::vector<Case> cases = {
      {"a short nonce", calls_back("short"), 200, R"({"success":true})", true, "invalid claim callback", false, 0},
      {"the claim rejected", calls_back(), 200, R"({"success":false})", true, "claim rejected", true, 1},
      {"status 500", calls_back(), 500, R"({"success":true})", true, "The service answered with HTTP status 500.", true,
       1},
      {"an answer that is not JSON", calls_back(), 200, "<html>", true, "[json.exception.parse_error", true, 1},
      {"no attestation key", calls_back(), 200, R"({"success":true})", false,
       "missing ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", true, 0},
      {"no callback in time", nullptr, 200, R"({"success":true})", true, "desktop claim handoff timed out", false, 0},
  };
  // The server keeps its requests from all cases, so each case is checked by how many it adds to
  // this count.
  std::size_t sent_before = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Starts each case with an empty log, so that exactly one event can be expected.
    std::filesystem::remove_all(app_.app_data_dir() / "logs");
    answer_completion(test.status, test.body);
    browser_->set_script(test.script);
    // Lives to the end of this round of the loop, which keeps the key unset during the run and
    // then brings the fixture's key back for the next case.
    std::optional<testing::ScopedAttestationSecret> no_key;
    if (!test.key) no_key.emplace(std::nullopt);
    replies_.clear();
    // Only the case without a callback waits its whole time; the others end when the callback comes.
    run({.callback_wait = test.script ? 60s : 1s});

    const auto events = claim_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["outcome"], "failed");
    EXPECT_EQ(events[0]["code"], "claim_failed");
    EXPECT_TRUE(events[0]["detail"].get<std::string>().starts_with(test.detail)) << events[0]["detail"];
    // Also the precondition of the next case, which stores no token of its own and uses the one
    // left in the slot.
    EXPECT_EQ(pending_token(), held_token) << "the token is back for the next hand-off";
    if (test.script) {
      EXPECT_EQ(replies_.all(), std::vector<std::string>{test.confirmed ? std::string(confirmation) : ""});
    }
    EXPECT_EQ(completions().size(), sent_before + test.completions);
    sent_before = completions().size();
  }
}

// The opener is where a hand-off waits; here the browser cannot start, and a second launch stores
// its token meanwhile, which wins over the one given back.
TEST_F(ClaimHandoffTest, ABrowserThatCannotStartEndsTheHandOffAndATokenStoredMeanwhileWins) {
  browser_->fail_with(platform::OpenerFailure::could_not_start);
  browser_->while_opening([this] { slot_.store("newer-token-0123456789"); });
  run();

  const auto events = claim_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "failed");
  EXPECT_EQ(events[0]["detail"], "The operating system could not start the default browser.");
  EXPECT_EQ(pending_token(), "newer-token-0123456789");
}

TEST_F(ClaimHandoffTest, WithoutATokenNothingIsOpened) {
  // Empties the slot the fixture filled. The assertion also proves that there was a token to
  // remove.
  ASSERT_TRUE(slot_.take());
  run();
  EXPECT_TRUE(browser_->commands().empty());
  const auto events = claim_events();
  ASSERT_EQ(events.size(), 1u);
  // Having no token is recorded as skipped and not as failed, with a code of its own.
  EXPECT_EQ(events[0]["outcome"], "skipped");
  EXPECT_EQ(events[0]["code"], "no_pending_token");
  EXPECT_EQ(events[0]["detail"], "No install claim token was present, so the browser handoff was not opened.");
}

#endif  // TAVREN_TEST_HOOKS

}  // namespace
}  // namespace tavren
