// The first-launch report against a loopback HTTPS service: the marker's states, the service's
// answers, the signed body (its HMAC worked out by OpenSSL), and that a report goes out once.
#include "app/first_launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/fake_application.h"
#include "support/openssl_digests.h"
#include "support/loopback_https_server.h"
#include "support/scoped_attestation_secret.h"
#include "support/scoped_environment.h"
#include "support/test_certificate_authority.h"

#ifdef TAVREN_TEST_HOOKS

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends first-launch reports to a loopback HTTPS server and judges them by the requests that
// arrive, the marker file and the events in the diagnostic log. The fixture directs the service
// address and the certificate bundle to that server through environment variables, and holds a
// known key. Its settings supply a fixed device identifier and clock, which makes the signed body
// predictable. A test prepares the answer, marker or settings first, then reports, then reads the
// log back. Where cases share one application, the log folder is removed before each so that a
// single event is left to check.
constexpr const char* report_path = "/api/tavren/desktop/first-launch";
constexpr const char* attestation_key = "first-launch-test-key";
constexpr std::int64_t launch_time = 1'765'432'109;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FirstLaunchTest : public ::testing::Test {
 protected:
  // The default answer is the one that counts as success; tests of other answers call answer()
  // again before they report.
  FirstLaunchTest() { answer(200, R"({"success":true})"); }

  void answer(int status, std::string body) {
    server_.set_route(report_path, {status, {{"Content-Type", "application/json"}}, std::move(body)});
  }
  FirstLaunchSettings settings() {
    FirstLaunchSettings settings;
    // Besides returning a fixed identifier, this counts its calls and runs before_request_, which
    // gives a test a point between the look at the marker and the request. It captures the
    // fixture, so the settings must not outlive it.
    settings.device_id = [this] {
      ++device_ids_;
      if (before_request_) before_request_();
      return std::string("device-of-the-report");
    };
    // The extra 750 ms show that the time is cut and not rounded: 1765432109.75 s must be sent as
    // 1765432109, where rounding would give 1765432110.
    settings.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(launch_time) + 750ms); };
    return settings;
  }
  void report() { report_first_launch(app_, settings()); }
  // Returns the first-launch events in the order of the log and skips those with other names. A
  // log that does not exist gives an empty list, while a line that is not JSON throws and fails
  // the test.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> found;
    std::ifstream in(app_.app_data_dir() / "logs" / "desktop-startup.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line);
      if (event["event"] == "desktop_first_launch") found.push_back(std::move(event));
    }
    return found;
  }
  fs::path marker() const { return app_.app_data_dir() / "first-launch-reported"; }
  std::size_t reports_sent() const { return server_.requests().size(); }

  testing::FakeApplication app_;
  // The order of these members matters, as each is built from earlier ones: the authority issues
  // the server's certificate, and the server's address goes into the environment variable. They
  // are destroyed in reverse, so the variables go before the server does.
  testing::TestCertificateAuthority authority_;
  testing::LoopbackHttpsServer server_{authority_.issue_server_certificate()};
  testing::ScopedVariable service_base_{"ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE", server_.https_base()};
  testing::ScopedVariable ca_bundle_{"CURL_CA_BUNDLE", authority_.certificate().string()};
  testing::ScopedAttestationSecret key_{attestation_key};
  int device_ids_ = 0;
  std::function<void()> before_request_;
};

TEST_F(FirstLaunchTest, TheSignedReportGoesOutOnceAndTheMarkerHoldsOneByte) {
  report();
  report();

  ASSERT_EQ(reports_sent(), 1u) << "the second start finds the marker";
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // ordered_json keeps the members as they stand in the body. The plain json type sorts its keys,
  // and since the expected list is alphabetical, it would hide a wrong order.
  const auto body = nlohmann::ordered_json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "deviceId", "launchedAt", "mac", "platform"}));
  EXPECT_EQ(body["appVersion"], "3.0.96");
  EXPECT_EQ(body["deviceId"], "device-of-the-report");
  // Comparing numbers alone would also accept 1765432109.0, so the type is checked first: the
  // parser reports unsigned only for a non-negative integer.
  ASSERT_TRUE(body["launchedAt"].is_number_unsigned()) << body.dump();
  EXPECT_EQ(body["launchedAt"], launch_time) << "whole seconds, the fraction dropped";
  EXPECT_EQ(body["platform"], "linux");
  // The expected signature is built from the literal payload lines, without signing_payload or
  // sign_attestation, so a mistake in either cannot cancel itself out. This helper takes the key
  // first.
  EXPECT_EQ(body["mac"], testing::openssl_hmac_sha256_hex(
                             attestation_key,
                             "v1\nfirst-launch\ndevice-of-the-report\n3.0.96\nlinux\n" + std::to_string(launch_time)));

  EXPECT_EQ(read_bytes(marker()), "1");
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["outcome"], "completed");
  EXPECT_EQ(recorded[0]["detail"], "Desktop first launch was reported after Core was ready.");
  EXPECT_EQ(recorded[1]["outcome"], "skipped");
  EXPECT_EQ(recorded[1]["code"], "already_reported");
  EXPECT_EQ(recorded[1]["detail"], "First launch was already reported for this install.");
  EXPECT_EQ(device_ids_, 1) << "no identifier is computed once the marker is there";
}

TEST_F(FirstLaunchTest, AnAnswerOtherThan200WithSuccessIsNoReport) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string detail;  // a prefix for the reader's text
  };
  // Only status 200 together with a true success member is a report. The 201 and 500 cases carry a
  // true success member to show that the body alone is not enough, and success false shows the
  // same for the status.
  const Case cases[] = {
      {"201 with success", 201, R"({"success":true})", "first launch rejected (201)"},
      {"200 without success", 200, R"({"success":false})", "first launch rejected (200)"},
      {"500", 500, R"({"success":true})", "The service answered with HTTP status 500."},
      {"not JSON", 200, "<html>", "[json.exception.parse_error"},
      {"no success member", 200, R"({"ok":true})",
       "The service's answer is not a JSON object with a boolean \"success\" member."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Leaves only this round's event in the log. The marker needs no such reset: a failed report
    // writes none, so the next case sends again.
    fs::remove_all(app_.app_data_dir() / "logs");
    answer(test.status, test.body);
    report();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["outcome"], "failed");
    EXPECT_EQ(recorded[0]["code"], "first_launch_failed");
    // Only the start is compared, because the rest of a parse error is the JSON library's own
    // wording.
    EXPECT_TRUE(recorded[0]["detail"].get<std::string>().starts_with(test.detail)) << recorded[0]["detail"];
    EXPECT_FALSE(fs::exists(marker())) << "the next start reports again";
  }
}

TEST_F(FirstLaunchTest, TheMarkerIsARegularFileOrTheReportFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string outcome;
    std::optional<std::string> detail;
  };
  // The link's target is a regular file, yet the case must fail: the marker itself is examined and
  // the link is not followed.
  const Case cases[] = {
      {"a regular file, whatever it holds", [](const fs::path& path) { std::ofstream(path) << "anything"; }, "skipped",
       "First launch was already reported for this install."},
      {"a directory", [](const fs::path& path) { fs::create_directory(path); }, "failed",
       "The first-launch marker must be a regular file."},
      {"a symbolic link to a regular file",
       [](const fs::path& path) {
         std::ofstream(path.string() + ".target") << "1";
         fs::create_symlink(path.string() + ".target", path);
       },
       "failed", "The first-launch marker must be a regular file."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets an application of its own, since a marker made for one case would still be
    // there for the next.
    testing::FakeApplication app;
    // Neither an output stream nor create_directory makes missing parent folders, so the data
    // folder has to exist before the marker is made.
    fs::create_directories(app.app_data_dir());
    test.make(app.app_data_dir() / "first-launch-reported");
    report_first_launch(app, settings());
    std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["outcome"], test.outcome);
    EXPECT_EQ(event["detail"], test.detail);
  }
  // The separate applications still use the fixture's server and settings, so these two checks
  // cover all the cases together.
  EXPECT_EQ(reports_sent(), 0u);
  EXPECT_EQ(device_ids_, 0);
}

TEST_F(FirstLaunchTest, WhatIsMissingOrWrongBeforeTheRequestSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(FirstLaunchSettings&, std::optional<testing::ScopedAttestationSecret>&)> prepare;
    std::string detail;
  };
  const Case cases[] = {
      {"no attestation key",
       [](FirstLaunchSettings&, std::optional<testing::ScopedAttestationSecret>& secret) {
         // Puts a second scoped secret, holding none, over the fixture's key. The loop owns it, so
         // it is gone again before the next case, which needs the key to reach its clock error.
         secret.emplace(std::nullopt);
       },
       "missing ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET"},
      {"a clock before 1970",
       [](FirstLaunchSettings& settings, std::optional<testing::ScopedAttestationSecret>&) {
         settings.clock = [] { return std::chrono::system_clock::time_point(-1s); };
       },
       "The system clock is set before 1970-01-01T00:00:00Z."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(app_.app_data_dir() / "logs");
    FirstLaunchSettings given = settings();
    // Declared outside prepare so that the replaced secret is still in force while the report
    // runs.
    std::optional<testing::ScopedAttestationSecret> secret;
    test.prepare(given, secret);
    report_first_launch(app_, given);
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["outcome"], "failed");
    EXPECT_EQ(recorded[0]["detail"], test.detail);
  }
  EXPECT_EQ(reports_sent(), 0u);
  EXPECT_FALSE(fs::exists(marker()));

  testing::FakeApplication without_folder;
  without_folder.remove_roaming_folder();
  report_first_launch(without_folder, settings());  // nowhere to log either; nothing is sent
  EXPECT_EQ(reports_sent(), 0u);
}

TEST_F(FirstLaunchTest, AMarkerWrittenMeanwhileIsKept) {
  // Runs when the report asks for the device identifier. The temporary stream is closed at the end
  // of its statement, so the text is on disk before the report goes on.
  before_request_ = [this] {
    fs::create_directories(marker().parent_path());
    std::ofstream(marker()) << "written by another start";
  };
  // The marker appears after it was examined and before the report was sent.
  report();
  EXPECT_EQ(reports_sent(), 1u);
  // Overwriting the marker would leave "1" here. The report still counts as completed, because the
  // service accepted it.
  EXPECT_EQ(read_bytes(marker()), "written by another start");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["outcome"], "completed");
}

}  // namespace
}  // namespace tavren

#endif  // TAVREN_TEST_HOOKS
