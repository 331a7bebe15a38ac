// The HTTPS client as a build without the test hooks has it: the environment cannot make it trust
// another authority. The same server is trusted when the test build's CURL_CA_BUNDLE names the
// authority (https_client_test.cpp); here every variable that could name it is set, and the
// server's identity still does not verify.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/https_client.h"
#include "support/loopback_https_server.h"
#include "support/scoped_environment.h"
#include "support/test_certificate_authority.h"

#ifdef TAVREN_TEST_HOOKS
#error "this test is of the client as built without the test hooks"
#endif

namespace tavren {
namespace {

TEST(HttpsTrustStore, NoVariableReplacesTheSystemsAuthorities) {
  testing::TestCertificateAuthority authority;
  testing::LoopbackHttpsServer server(authority.issue_server_certificate());
  server.set_route("/", {.body = "secret"});
  const std::string certificate = authority.certificate().string();
  const std::string folder = authority.certificate().parent_path().string();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> variables;
  };
  const Case cases[] = {
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", certificate}}},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", certificate}}},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", folder}}},
      {"all of them", {{"CURL_CA_BUNDLE", certificate}, {"SSL_CERT_FILE", certificate}, {"SSL_CERT_DIR", folder}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::ScopedVariable>> set;
    for (const auto* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      set.push_back(std::make_unique<testing::ScopedVariable>(name, nullptr));
    }
    for (const auto& [name, value] : c.variables) set.push_back(std::make_unique<testing::ScopedVariable>(name, value));
    HttpsRequest request;
    request.url = server.https_base() + "/";
    const auto result = send_https_request(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpsErrorKind::tls_failure);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tavren
