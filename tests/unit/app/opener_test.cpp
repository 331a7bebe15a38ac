#include "platform/opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/navigation.h"
#include "support/fake_application.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::SystemOpener;

// A stand-in for the system's browser opener: records its arguments (NUL-terminated), its process
// id, its standard streams, whether it inherited a probe descriptor and whether it saw the
// signing secret; then sleeps and exits as told.
constexpr const char* stand_in_script = R"(#!/bin/sh
record="$TAVREN_OPENER_RECORD"
for argument in "$@"; do printf '%s\0' "$argument"; done > "$record.args"
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\n' "$streams" > "$record.streams"
if [ -e "/proc/$$/fd/$TAVREN_OPENER_PROBE_FD" ]; then echo inherited > "$record.probe"; else echo closed > "$record.probe"; fi
printf '%s' "${ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET-unset}" > "$record.secret"
printf '%s' "$$" > "$record.pid"
if [ -n "$TAVREN_OPENER_SLEEP" ]; then sleep "$TAVREN_OPENER_SLEEP"; fi
if [ -n "$TAVREN_OPENER_KILL" ]; then kill -9 $$; fi
exit "${TAVREN_OPENER_EXIT:-0}"
)";

constexpr int probe_descriptor = 57;

// A wait for the stand-in's end that it always ends within when it does not sleep, also on a
// loaded machine; the opener's own wait of 3 s is for a real browser.
constexpr auto stand_in_ends_within = 30s;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class SystemOpenerTest : public ::testing::Test {
 protected:
  SystemOpenerTest() {
    fs::create_directories(bin);
    write_stand_in(bin / "xdg-open");
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? path : "";
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    setenv("TAVREN_OPENER_RECORD", (dir / "record").c_str(), 1);
    setenv("TAVREN_OPENER_PROBE_FD", std::to_string(probe_descriptor).c_str(), 1);
    setenv("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "do-not-pass-on", 1);
    unsetenv("TAVREN_OPENER_EXIT");
    unsetenv("TAVREN_OPENER_SLEEP");
    unsetenv("TAVREN_OPENER_KILL");
    // A descriptor that a careless spawn would hand on (no close-on-exec flag).
    const int descriptor = ::open("/dev/null", O_RDONLY);
    ::dup2(descriptor, probe_descriptor);
    ::close(descriptor);
  }
  ~SystemOpenerTest() override {
    ::close(probe_descriptor);
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET");
  }

  static void write_stand_in(const fs::path& path) {
    std::ofstream(path) << stand_in_script;
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<std::string> recorded_arguments() const {
    return testing::nul_terminated_pieces(read_file(dir / "record.args"));
  }

  testing::TempDir dir;
  fs::path bin = dir / "bin";
  std::string saved_path;
};

TEST_F(SystemOpenerTest, AnAddressWithShellCharactersArrivesAsOneArgument) {
  const std::string marker = (dir / "ran").string();
  const std::string address = "https://example.com/?q=$(touch " + marker + ")&r=`touch " + marker + "`;touch " +
                              marker + " | cat 'single' \"double\" *\n\tnext";
  SystemOpener opener(stand_in_ends_within);
  ASSERT_TRUE(opener.run(platform::default_browser_command(address)).has_value());

  EXPECT_EQ(recorded_arguments(), std::vector<std::string>{address});
  EXPECT_FALSE(fs::exists(marker)) << "the address went through a shell";
  EXPECT_EQ(read_file(dir / "record.streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(read_file(dir / "record.probe"), "closed\n");
  EXPECT_EQ(read_file(dir / "record.secret"), "unset");
}

TEST_F(SystemOpenerTest, ExitCodeDecides) {
  struct Case {
    const char* exit_code;
    const char* kill;
    std::expected<void, platform::OpenerFailure> result;
  };
  const Case cases[] = {
      {"0", nullptr, {}},
      {"1", nullptr, std::unexpected(platform::OpenerFailure::rejected)},
      {"3", nullptr, std::unexpected(platform::OpenerFailure::rejected)},
      {"0", "1", std::unexpected(platform::OpenerFailure::rejected)},
  };
  SystemOpener opener(stand_in_ends_within);
  for (const auto& test : cases) {
    setenv("TAVREN_OPENER_EXIT", test.exit_code, 1);
    if (test.kill != nullptr) setenv("TAVREN_OPENER_KILL", test.kill, 1);
    else unsetenv("TAVREN_OPENER_KILL");
    EXPECT_EQ(opener.run({"xdg-open", {"https://example.com/"}}), test.result)
        << "exit " << test.exit_code << (test.kill ? " killed" : "");
  }
}

TEST_F(SystemOpenerTest, ProgramsThatCannotBeStarted) {
  SystemOpener opener(stand_in_ends_within);
  EXPECT_EQ(opener.run({"tavren-no-such-opener", {"x"}}), std::unexpected(platform::OpenerFailure::could_not_start));
  EXPECT_EQ(opener.run({"", {"x"}}), std::unexpected(platform::OpenerFailure::could_not_start));
  EXPECT_EQ(opener.run({"bin/xdg-open", {"x"}}), std::unexpected(platform::OpenerFailure::could_not_start));
  EXPECT_EQ(opener.run({(dir / "missing").string(), {"x"}}), std::unexpected(platform::OpenerFailure::could_not_start));

  // A plain file is no program.
  std::ofstream(bin / "not-executable") << "#!/bin/sh\nexit 0\n";
  EXPECT_EQ(opener.run({"not-executable", {}}), std::unexpected(platform::OpenerFailure::could_not_start));
  // An absolute path is started as it is.
  EXPECT_TRUE(opener.run({(bin / "xdg-open").string(), {"absolute"}}).has_value());
  EXPECT_EQ(recorded_arguments(), std::vector<std::string>{"absolute"});
}

TEST_F(SystemOpenerTest, RelativePathEntriesAreNotSearched) {
  const fs::path relative = dir / "relative";
  fs::create_directories(relative);
  write_stand_in(relative / "tavren-relative-opener");
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  setenv("PATH", ("relative::" + saved_path).c_str(), 1);
  SystemOpener opener;
  const auto result = opener.run({"tavren-relative-opener", {"x"}});
  fs::current_path(previous);
  EXPECT_EQ(result, std::unexpected(platform::OpenerFailure::could_not_start));
}

TEST_F(SystemOpenerTest, AnOpenerThatStaysRunningCountsAsDoneAndIsReapedLater) {
  setenv("TAVREN_OPENER_SLEEP", "5", 1);
  SystemOpener opener(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(opener.run({"xdg-open", {"https://example.com/"}}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms + 3s) << "waited for the browser";

  // Once the stand-in ends, nothing of it is left (no zombie).
  std::string pid;
  for (int attempt = 0; attempt < 2000 && pid.empty(); ++attempt) {
    pid = read_file(dir / "record.pid");
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty());
  const fs::path process = fs::path("/proc") / pid;
  for (int attempt = 0; attempt < 3000 && fs::exists(process); ++attempt) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(process)) << "the opener was not reaped";
}

TEST_F(SystemOpenerTest, ExternalLinkReachesTheSystemOpenerNormalised) {
  testing::FakeApplication app;
  app.controllers().manage(
      std::make_shared<NavigationController>(std::make_shared<SystemOpener>(stand_in_ends_within)));
  open_external_link(app, " https://Example.com/a b?x=$(id)`id`;id ");
  EXPECT_EQ(recorded_arguments(), std::vector<std::string>{"https://example.com/a%20b?x=$(id)`id`;id"});
}

}  // namespace
}  // namespace tavren
