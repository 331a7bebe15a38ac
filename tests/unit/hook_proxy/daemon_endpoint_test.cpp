/*
 * Checks how the hook proxy learns where its daemon listens from two files in a home folder, a
 * token and a state, and what makes it give up. The tests go from the parts to the whole: reading
 * a private file, judging the token, parsing the state, turning the host into loopback addresses
 * and bounding the exchange time. The last one runs obtain_daemon_endpoint over real files, where
 * these rules have to hold together. Tests that touch files work in a temporary folder of their
 * own, so cases cannot see each other's files.
 */
#include "hook_proxy/daemon_endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace tavren::hook_proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The mode is set after writing because the umask would strip bits from one given at creation:
// under umask 022, 0620 would come out as 0600 and the group-writable case would test nothing. The
// stream is a temporary, closed at the end of its statement, so the content is written out before
// the mode changes.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

TEST(DaemonEndpoint, PrivateFileRules) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder);  // leaves the file to read as folder/"file"
    bool readable;
  };
  // The size limit is inclusive: 65536 bytes pass and 65537 do not. Others may read the file, but
  // a write bit for the group or for others refuses it. The fifo has no writer, so a reader that
  // opened it in the ordinary blocking way would hang here instead of failing.
  const Case cases[] = {
      {"owner-only file", [](const fs::path& d) { write_file(d / "file", "abc"); }, true},
      {"read-only for everyone", [](const fs::path& d) { write_file(d / "file", "abc", 0444); }, true},
      {"empty file", [](const fs::path& d) { write_file(d / "file", ""); }, true},
      {"exactly 64 KiB", [](const fs::path& d) { write_file(d / "file", std::string(64 * 1024, 'a')); }, true},
      {"one byte over 64 KiB", [](const fs::path& d) { write_file(d / "file", std::string(64 * 1024 + 1, 'a')); }, false},
      {"group-writable", [](const fs::path& d) { write_file(d / "file", "abc", 0620); }, false},
      {"writable by others", [](const fs::path& d) { write_file(d / "file", "abc", 0602); }, false},
      {"missing", [](const fs::path&) {}, false},
      {"link to a private file",
       [](const fs::path& d) {
         // The target has the content and mode of the first case, which is readable, so the
         // refusal can only come from the link.
         write_file(d / "target", "abc");
         fs::create_symlink(d / "target", d / "file");
       },
       false},
      {"a folder under the name", [](const fs::path& d) { fs::create_directory(d / "file"); }, false},
      {"a fifo under the name", [](const fs::path& d) { ::mkfifo((d / "file").c_str(), 0600); }, false},
      {"not utf-8", [](const fs::path& d) { write_file(d / "file", "\xFF\xFE"); }, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    c.prepare(dir.path());
    // Only presence is compared, so an empty file has to give an empty text and not nullopt.
    EXPECT_EQ(read_private_core_file(dir.path().string(), "file").has_value(), c.readable) << c.name;
  }
}

TEST(DaemonEndpoint, PrivateFileTextIsReadWhole) {
  testing::TempDir dir;
  write_file(dir / "file", "tok\tEN\n");
  // The tab and the final line feed must come back: reading trims nothing, and refusing a line
  // feed is left to the token rule.
  EXPECT_EQ(read_private_core_file(dir.path().string(), "file"), "tok\tEN\n");
}

TEST(DaemonEndpoint, LinkedOrMissingFolderGivesNothing) {
  testing::TempDir dir;
  fs::create_directory(dir / "home");
  write_file(dir / "home" / "file", "abc");
  fs::create_directory_symlink(dir / "home", dir / "linked");
  // The direct path is read first to show that the file itself passes; the same file reached
  // through a linked folder is then refused because of the link. The last check names a file where
  // a folder is expected.
  EXPECT_TRUE(read_private_core_file((dir / "home").string(), "file"));
  EXPECT_FALSE(read_private_core_file((dir / "linked").string(), "file"));
  EXPECT_FALSE(read_private_core_file((dir / "absent").string(), "file"));
  EXPECT_FALSE(read_private_core_file((dir / "home" / "file").string(), "file"));
}

TEST(DaemonEndpoint, FileOfAnotherUserGivesNothing) {
  testing::TempDir dir;
  write_file(dir / "file", "abc");
  // Giving a file away needs root, and root can open it despite mode 0600, so the refusal below
  // tests the owner check and not a failed open.
  if (::chown((dir / "file").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "changing the owner needs root";
  EXPECT_FALSE(read_private_core_file(dir.path().string(), "file"));
}

TEST(DaemonEndpoint, TokenRules) {
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  // A tab is the one control character here that passes. The non-ascii token is valid UTF-8, so
  // the file reader's encoding check would not catch it and this rule has to.
  const Case cases[] = {
      {"plain", "tok_123-abc", true},
      {"tab inside", "tok\tabc", true},
      {"spaces around are kept", " tok ", true},
      {"trailing line feed", "tok\n", false},
      {"carriage return", "to\rk", false},
      {"empty", "", false},
      {"non-ascii letter", "tok\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_daemon_token(c.token), c.valid) << c.name;
}

TEST(DaemonEndpoint, DaemonStateForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<DaemonState> expected;
  };
  // The port must be a plain integer from 0 to 65535, judged by how it is written: 4319.0, 4e3 and
  // -0 are whole numbers and still refused. Repeating host or port refuses the state even when
  // both values agree, while a repeated key that is not used does no harm.
  const Case cases[] = {
      {"object with a further key", R"({"host":"localhost","port":4319,"pid":812})", DaemonState{"localhost", 4319}},
      {"white space around", " \n{\"port\":0,\"host\":\"::1\"}\r\n", DaemonState{"::1", 0}},
      {"two-item array", R"(["::1",65535])", DaemonState{"::1", 65535}},
      {"repeated other key is ignored", R"({"host":"127.0.0.1","port":1,"pid":1,"pid":2})", DaemonState{"127.0.0.1", 1}},
      {"port above 65535", R"({"host":"::1","port":65536})", std::nullopt},
      {"port as string", R"({"host":"::1","port":"4319"})", std::nullopt},
      {"port as fraction", R"({"host":"::1","port":4319.0})", std::nullopt},
      {"port with exponent", R"({"host":"::1","port":4e3})", std::nullopt},
      {"negative port", R"({"host":"::1","port":-1})", std::nullopt},
      {"negative zero port", R"({"host":"::1","port":-0})", std::nullopt},
      {"null host", R"({"host":null,"port":1})", std::nullopt},
      {"null port", R"({"host":"::1","port":null})", std::nullopt},
      {"repeated host", R"({"host":"::1","host":"::1","port":1})", std::nullopt},
      {"repeated port", R"({"host":"::1","port":1,"port":1})", std::nullopt},
      {"missing port", R"({"host":"::1"})", std::nullopt},
      {"array of three", R"(["::1",1,2])", std::nullopt},
      {"array in wrong order", R"([1,"::1"])", std::nullopt},
      {"text after the value", R"({"host":"::1","port":1} x)", std::nullopt},
      {"not json", "host=::1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_daemon_state(c.text), c.expected) << c.name;
}

TEST(DaemonEndpoint, AddressesByHost) {
  using Family = LoopbackFamily;
  struct Case {
    const char* host;
    std::optional<std::vector<LoopbackAddress>> expected;
  };
  // Hosts are matched by exact text, so other spellings of the same address or name are refused.
  // The order of the result counts: localhost gives ipv4 before ipv6.
  const Case cases[] = {
      {"::1", std::vector<LoopbackAddress>{{Family::ipv6, 7}}},
      {"127.0.0.1", std::vector<LoopbackAddress>{{Family::ipv4, 7}}},
      {"localhost", std::vector<LoopbackAddress>{{Family::ipv4, 7}, {Family::ipv6, 7}}},
      {"LOCALHOST", std::nullopt},
      {"127.0.0.2", std::nullopt},
      {"[::1]", std::nullopt},
      {"0:0:0:0:0:0:0:1", std::nullopt},
      {"localhost.", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(daemon_addresses(c.host, 7), c.expected) << c.host;
}

TEST(DaemonEndpoint, ExchangeTimeoutIsHalfTheBudgetWithinBounds) {
  struct Case {
    double timeout_seconds;
    std::chrono::nanoseconds expected;
  };
  // Half the budget, held between 50ms and 5s: 0.2 gives 100ms, 0.05 would give 25ms and is raised
  // to 50ms, and 120 would give 60s and is cut to 5s.
  const Case cases[] = {{0.001, 50ms}, {0.05, 50ms}, {0.2, 100ms}, {6, 3s}, {10, 5s}, {120, 5s}};
  for (const Case& c : cases) EXPECT_EQ(exchange_timeout(c.timeout_seconds), c.expected) << c.timeout_seconds;
}

TEST(DaemonEndpoint, ObtainsTheEndpointOnlyWhenBothFilesPass) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> state;
    bool obtained;
  };
  const Case cases[] = {
      {"both valid", "secret", R"({"host":"localhost","port":4319})", true},
      {"no files", std::nullopt, std::nullopt, false},
      {"token only", "secret", std::nullopt, false},
      {"token with line feed", "secret\n", R"({"host":"localhost","port":4319})", false},
      {"state with a foreign host", "secret", R"({"host":"10.0.0.1","port":4319})", false},
      {"state not json", "secret", "{", false},
  };
  for (const Case& c : cases) {
    testing::TempDir home;
    if (c.token) write_file(home / "daemon-auth-token", *c.token);
    if (c.state) write_file(home / "daemon-state.json", *c.state);
    const auto endpoint = obtain_daemon_endpoint(home.path().string(), 6);
    // An assertion that ends the test, because the checks below read through the optional.
    ASSERT_EQ(endpoint.has_value(), c.obtained) << c.name;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->token, "secret");
    EXPECT_EQ(endpoint->host, "localhost");
    EXPECT_EQ(endpoint->port, 4319);
    EXPECT_EQ(endpoint->addresses.size(), 2u);
    // Half of the 6 seconds passed in above.
    EXPECT_EQ(endpoint->exchange_timeout, 3s);
  }
}

}  // namespace
}  // namespace tavren::hook_proxy
