/*
 * Checks the desktop diagnostic log from end to end: the JSON lines written, the scrubbing of
 * private text, numbering, rotation, failed writes, concurrent writers and the step that shows the
 * log in a file manager. Most tests record events through an application object whose data folder
 * is temporary, then read the log back as bytes, lines or parsed events. The sequence counter and
 * the last support code belong to the process, so tests that need them fresh start this binary
 * again with two environment variables set. Reveal tests put shell scripts on a private PATH and
 * read what those scripts recorded. Environment, umask, current directory and resource limits are
 * changed for the whole process, which makes their restoration part of each such test.
 */
#include "core/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/application_configuration.h"
#include "platform/platform_facts.h"
#include "platform/reveal.h"
#include "support/fake_application.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. The spawn helpers read it to hand the current
// environment to a child, including what a ScopedVariable has set at that moment.
extern char** environ;

namespace tavren {
namespace {

namespace fs = std::filesystem;
using tavren::testing::FakeApplication;
using tavren::testing::ScopedVariable;
using tavren::testing::TempDir;
using namespace std::chrono_literals;

// This is 2 * 1024 * 1024 bytes. A log that already has this size is moved aside before the next
// event is written, while one of 2097151 bytes still takes that event and may end up larger than
// the limit.
constexpr std::uintmax_t rotation_size = 2097152;
// The presence of this variable is what tells a child recorder from the ordinary test run, so it
// must not be set in the environment in which the tests are started. Its value is the folder that
// parent and child share.
constexpr const char* child_data_variable = "TAVREN_DIAGNOSTICS_CHILD_DATA";
constexpr const char* child_events_variable = "TAVREN_DIAGNOSTICS_CHILD_EVENTS";

// An application whose roaming folder is a given path.
class FolderApplication : public FakeApplication {
 public:
  // A given folder lets a parent test and the processes it spawns work on the same log, which two
  // separately made temporary applications would not do.
  explicit FolderApplication(fs::path folder) : folder_(std::move(folder)) {}
  std::optional<fs::path> roaming_data_folder() const override { return folder_; }

 private:
  fs::path folder_;
};

// Binary mode keeps the bytes exact, as several tests compare whole files. A file that cannot be
// opened gives an empty string and no error, which lets callers poll a file that may not exist
// yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Creates the parent folders first and replaces earlier content. An existing file keeps its
// permission bits, since it is truncated and not created anew.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The newline that ends the last line adds no empty entry: "a\nb\n" gives two lines. The size of
// the result is therefore the number of events in a log.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line that is not valid JSON makes parse throw, which fails the calling test. The ordered JSON
// type keeps keys in file order, so tests can compare that order too.
std::vector<nlohmann::ordered_json> read_events(const fs::path& path) {
  std::vector<nlohmann::ordered_json> events;
  for (const std::string& line : read_lines(path)) events.push_back(nlohmann::ordered_json::parse(line));
  return events;
}

// Spells the path out and does not ask diagnostic_log_path, so a change of the real location shows
// up as a failure. It needs an application that still has its roaming folder, because value()
// throws without one.
fs::path log_path_of(const ApplicationHandle& app) {
  return app.roaming_data_folder().value() / "org.orvel.tavren.desktop" / "logs" / "desktop-startup.jsonl";
}
fs::path rotated_path_of(const ApplicationHandle& app) {
  // The suffix is added with += because the / operator would make a child path: the result is
  // "desktop-startup.jsonl.1", next to the log.
  fs::path rotated = log_path_of(app);
  rotated += ".1";
  return rotated;
}

// Turns the log's UTC text back into a time point. In "2024-05-01T10:20:30.007Z" the last number
// is read as 7 and counts as milliseconds, which is right only because the fraction has exactly
// three digits. Callers check the format with a regular expression first; a field that could not
// be read would stay 0.
std::chrono::system_clock::time_point parse_timestamp(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &year, &month, &day, &hour, &minute, &second, &millisecond);
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                 std::chrono::day(static_cast<unsigned>(day))};
  return date + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millisecond);
}

// --- spawning this test binary again (fresh process-wide state) ---------------------------------

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the same test of the same binary in a new process, where process-wide state starts afresh.
// The test must call run_as_child_recorder first, or the child would run the parent's part and
// spawn again. Gives -1 when the process cannot be started.
pid_t spawn_this_test(const std::vector<std::string>& extra_variables) {
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + current_test_name();
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  // A private copy, because posix_spawn wants pointers to mutable characters. The pointers
  // gathered below point into these strings, so the vector must not grow or go away before the
  // spawn call.
  std::vector<std::string> variables = extra_variables;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  pid_t child = -1;
  if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environment.data()) != 0) return -1;
  return child;
}

// A signal that interrupts the wait is no exit, hence the retry on EINTR. Death by signal is
// mapped the way shells do it: SIGTERM, which is 15, gives 143, so a killed child cannot pass for
// one that exited with 0.
int wait_for_exit(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a program by argument vector with its standard output on the given descriptor.
pid_t spawn_program(const std::vector<std::string>& arguments, int output_descriptor) {
  // The strings must outlive the spawn call, since argv holds pointers into them. The first
  // argument has to be a full path: posix_spawn does not search PATH, which in the reveal tests
  // names a private folder anyway.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The duplicate made on standard output does not inherit close-on-exec, so callers can open
  // their descriptor with O_CLOEXEC and the program receives this one copy alone.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, output_descriptor, STDOUT_FILENO);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

void stop_program(pid_t child) {
  // A failed spawn is reported as -1, and kill(-1, ...) would signal every process this user may
  // signal; 0 would mean the whole process group.
  if (child <= 0) return;
  ::kill(child, SIGTERM);
  wait_for_exit(child);
}

// Waits up to twenty seconds for the predicate.
bool eventually(const std::function<bool()>& predicate) {
  // The end time is fixed once, from the steady clock, so neither a slow predicate nor a change of
  // the system time extends the wait.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline covers a condition that became true during the final sleep.
  return predicate();
}

// In a child started by spawn_this_test: records the asked number of events into the given folder
// and gives true; in the test run itself gives false.
bool run_as_child_recorder() {
  // The folder variable alone decides the role. When it is set, the count variable must be set as
  // well, because its value goes straight to atoi.
  const char* folder = std::getenv(child_data_variable);
  if (folder == nullptr) return false;
  FolderApplication app(folder);
  // A failed expectation here makes the child exit with a status other than 0, which the parent
  // sees through wait_for_exit. This is how checks inside the child reach the test run.
  EXPECT_EQ(last_support_code(), std::nullopt) << "a new process starts without a support code";
  int events = std::atoi(std::getenv(child_events_variable));
  for (int index = 0; index < events; ++index) {
    // The 700 characters make lines long enough for writers to collide, yet small enough for the
    // log not to rotate: 4 processes with 200 events each write 800 lines, which stay below 2 MiB
    // as long as they average under about 2600 bytes.
    record_diagnostic_event(app, {.event = "child_event",
                                  .outcome = "succeeded",
                                  .detail = std::string(700, 'c') + " " + std::to_string(index)});
  }
  return true;
}

// --- the line --------------------------------------------------------------------------------

TEST(DiagnosticLine, CarriesEveryKeyInOrderWithTheProcessFacts) {
  FakeApplication app;
  // Taken before the event, so that this moment and the one read after the event enclose the
  // timestamp in the line.
  auto before = std::chrono::system_clock::now();
  record_diagnostic_event(app, {.event = "desktop_launch",
                                .outcome = "started",
                                .code = "stale_daemon_retired",
                                .duration_ms = 42,
                                .core_version = "3.1.0",
                                .phase = "native_setup",
                                .runtime_kind = "bundled",
                                .runtime_selection = "bundled core",
                                .command = "desktop bootstrap --json",
                                .timeout_ms = 75000,
                                .remaining_budget_ms = 1200,
                                .exit_code = -3,
                                .stdout_bytes = 4096,
                                .stderr_preview = "warning: slow disk",
                                .detail = "Setup began."});

  auto lines = read_lines(log_path_of(app));
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  // This order is part of the line's format. The comparison below works because the ordered JSON
  // type does not sort keys, and it also fails on an extra key.
  const std::vector<std::string> expected_keys = {"schema",
                                                  "timestamp",
                                                  "sessionId",
                                                  "sequence",
                                                  "appVersion",
                                                  "platform",
                                                  "architecture",
                                                  "processId",
                                                  "event",
                                                  "outcome",
                                                  "code",
                                                  "durationMs",
                                                  "coreVersion",
                                                  "phase",
                                                  "runtimeKind",
                                                  "runtimeSelection",
                                                  "command",
                                                  "timeoutMs",
                                                  "remainingBudgetMs",
                                                  "exitCode",
                                                  "stdoutBytes",
                                                  "stderrPreview",
                                                  "detail"};
  EXPECT_EQ(keys, expected_keys);
  // Parsing and writing again without indentation must give back the same bytes, which rules out
  // extra spaces and any other way of escaping the same text.
  EXPECT_EQ(lines[0], line.dump()) << "compact JSON, no spaces between tokens";
  EXPECT_EQ(read_file(log_path_of(app)).back(), '\n');

  EXPECT_EQ(line["schema"], "orvel-tavren-desktop-diagnostic.v2");
  std::string timestamp = line["timestamp"];
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << timestamp;
  auto stamped = parse_timestamp(timestamp);
  // The log keeps whole milliseconds, so the lower bound is rounded down as well. An event at
  // 10.0079 s is stamped 10.007, which would count as earlier than an unrounded start of 10.0075.
  EXPECT_GE(stamped, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(stamped, std::chrono::system_clock::now());
  std::string session = line["sessionId"];
  // The session id begins with the process id and a dash. Another test relies on this to match
  // events to the child that wrote them.
  EXPECT_TRUE(std::regex_match(session, std::regex(std::to_string(::getpid()) + R"(-\d{13,})"))) << session;
  EXPECT_EQ(line["appVersion"], application_configuration().version);
  EXPECT_EQ(line["platform"], "linux");
  // The literal above pins the value for this system, while this line ties it to the shared
  // platform function, so the two cannot drift apart unnoticed.
  EXPECT_EQ(line["platform"], platform::operating_system_name());
  EXPECT_EQ(line["architecture"], platform::architecture_name());
  EXPECT_EQ(line["processId"], ::getpid());
  EXPECT_EQ(line["event"], "desktop_launch");
  EXPECT_EQ(line["outcome"], "started");
  EXPECT_EQ(line["code"], "stale_daemon_retired");
  EXPECT_EQ(line["durationMs"], 42);
  EXPECT_EQ(line["coreVersion"], "3.1.0");
  EXPECT_EQ(line["phase"], "native_setup");
  EXPECT_EQ(line["runtimeKind"], "bundled");
  EXPECT_EQ(line["runtimeSelection"], "bundled core");
  EXPECT_EQ(line["command"], "desktop bootstrap --json");
  EXPECT_EQ(line["timeoutMs"], 75000);
  EXPECT_EQ(line["remainingBudgetMs"], 1200);
  EXPECT_EQ(line["exitCode"], -3);
  EXPECT_EQ(line["stdoutBytes"], 4096);
  EXPECT_EQ(line["stderrPreview"], "warning: slow disk");
  EXPECT_EQ(line["detail"], "Setup began.");
}

TEST(DiagnosticLine, LeavesOutWhatIsAbsentOrScrubbedAway) {
  FakeApplication app;
  record_diagnostic_event(app, {.event = "bare", .outcome = "succeeded"});
  // The optional fields fall into two groups. Code and command are written whenever they are
  // given, even empty. The scrubbed fields lose their key when nothing is left: " \t\r\n "
  // collapses to one space, is trimmed to nothing and vanishes from the line.
  record_diagnostic_event(app, {.event = "blank",
                                .outcome = "failed",
                                .code = "",
                                .runtime_selection = "",
                                .command = "",  // written unchanged, even empty
                                .stderr_preview = " \t\r\n ",
                                .detail = "   \n\t  "});

  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 2u);
  const std::vector<std::string> always = {"schema",   "timestamp",    "sessionId", "sequence", "appVersion",
                                           "platform", "architecture", "processId", "event",    "outcome"};
  std::vector<std::string> bare_keys;
  for (const auto& item : events[0].items()) bare_keys.push_back(item.key());
  EXPECT_EQ(bare_keys, always);
  std::vector<std::string> blank_keys;
  for (const auto& item : events[1].items()) blank_keys.push_back(item.key());
  std::vector<std::string> expected = always;
  expected.push_back("code");
  expected.push_back("command");
  EXPECT_EQ(blank_keys, expected);
}

TEST(DiagnosticLine, InvalidUtf8InAnyFieldStillGivesAJsonLine) {
  FakeApplication app;
  // Each bad byte breaks UTF-8 in its own way: 0xFF and 0xFE can't occur at all, and 0xC3
  // announces a second byte that 0x28 cannot be. The JSON library throws on such text by default,
  // so the bytes have to be replaced before or while the line is written.
  record_diagnostic_event(app, {.event = "bad\xFF",
                                .outcome = "failed",
                                .code = "code\xFE",
                                .command = "run \xC3\x28",
                                .detail = "detail \xFF end"});
  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "bad\xEF\xBF\xBD");
  EXPECT_EQ(events[0]["detail"], "detail \xEF\xBF\xBD end");
}

TEST(DiagnosticLine, ScrubbedFieldsAreCutToTheirLimits) {
  FakeApplication app;
  std::string long_text(2500, 'x');
  record_diagnostic_event(app, {.event = "limits",
                                .outcome = "failed",
                                .runtime_selection = long_text,
                                .command = long_text,  // not scrubbed, not cut
                                .stderr_preview = long_text,
                                .detail = long_text});
  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 1u);
  // All four fields start with 2500 characters. Three are cut to their own limit, and command
  // stands in the same table to show that it passes through at full length.
  const std::map<std::string, std::size_t> limits = {
      {"runtimeSelection", 2000}, {"stderrPreview", 800}, {"detail", 2000}, {"command", 2500}};
  for (const auto& [key, limit] : limits) {
    EXPECT_EQ(events[0][key].get<std::string>().size(), limit) << key;
  }
}

// --- scrubbing -------------------------------------------------------------------------------

class ScrubDiagnosticText : public ::testing::Test {
 protected:
  // Fixed values keep the expectations independent of the user who runs the tests. Both variables
  // are set, as either one may name a profile path to be replaced by "~".
  ScopedVariable home_{"HOME", "/home/tester"};
  ScopedVariable profile_{"USERPROFILE", "C:\\Users\\Tester"};
};

TEST_F(ScrubDiagnosticText, ReplacesProfilePathsAndSessionTokens) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The table fixes where a token ends: at white space, including Unicode white space, at a quote
  // or at a closing bracket, all of which stay in the text. Other characters belong to it, so
  // "tavren-token=abc&x=1 end" loses everything up to the space. A marker takes its whole value
  // with it, which is why "#tavren-token=tvds.abc.def" becomes one replacement and not two.
  // Profile paths and markers match in their exact letter case.
  const std::vector<Case> cases = {
      {"profile path twice, once in quotes", R"(read /home/tester/a.json and "/home/tester/b")",
       R"(read ~/a.json and "~/b")"},
      {"profile path inside a word", "path=/home/tester/x", "path=~/x"},
      {"USERPROFILE value", R"(C:\Users\Tester\AppData\Roaming)", R"(~\AppData\Roaming)"},
      {"profile path in other letter case", "/HOME/TESTER/x", "/HOME/TESTER/x"},
      {"line breaks and tabs", "a\r\nb\tc", "a b c"},
      {"white space collapsed and trimmed", "  a    b  ", "a b"},
      {"Unicode white space", "a\u00A0\u2003b\u3000", "a b"},
      {"hash marker, words after kept", "open #tavren-token=tvds.abc.def then wait",
       "open [redacted-session] then wait"},
      {"marker in a dashboard address", "http://127.0.0.1:4100/?desktop_embed=1#tavren-token=tvds.a-b.c_d",
       "http://127.0.0.1:4100/?desktop_embed=1[redacted-session]"},
      {"token ended by a closing quote keeps it", R"(url="x#tavren-token=abc" next)",
       R"(url="x[redacted-session]" next)"},
      {"plain marker runs over & and =", "tavren-token=abc&x=1 end", "[redacted-session] end"},
      {"bare session-token prefix", "session tvds.abc.def ended", "session [redacted-session] ended"},
      {"prefix inside a word", "xtvds.abc", "x[redacted-session]"},
      {"tokens ended by ) ] } '", "(tvds.a) [tvds.b] {tvds.c} 'tvds.d'",
       "([redacted-session]) [[redacted-session]] {[redacted-session]} '[redacted-session]'"},
      {"token ended by Unicode white space", "tvds.abc\u3000after", "[redacted-session] after"},
      {"marker at the end", "token tavren-token=", "token [redacted-session]"},
      {"two tokens", "a tvds.x b #tavren-token=y c", "a [redacted-session] b [redacted-session] c"},
      {"markers in other letter case", "TAVREN-TOKEN=abc TVDS.abc #Tavren-Token=x",
       "TAVREN-TOKEN=abc TVDS.abc #Tavren-Token=x"},
      {"profile path and token", "/home/tester/x#tavren-token=abc", "~/x[redacted-session]"},
      {"white space only", " \t\r\n\u00A0 ", ""},
      {"invalid UTF-8 becomes U+FFFD", "bad \xFF byte \xE2\x82", "bad \uFFFD byte \uFFFD"},
  };
  for (const Case& test : cases) {
    // No text in the table comes near 2000 characters, so the limit plays no part in these
    // results.
    EXPECT_EQ(scrub_diagnostic_text(test.text, 2000), test.expected) << test.name;
  }
}

TEST_F(ScrubDiagnosticText, CutsAfterCollapsingAndCountsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The order of the steps shows in the second case: 500 spaces and 2500 letters are trimmed to
  // 2500 letters and then cut to 2000. Cutting first would keep the 500 spaces and leave 1500
  // letters. In the same way "a     b     c" becomes "a b c" before its first three characters are
  // taken.
  const std::vector<Case> cases = {
      {"2500 characters cut to 2000", std::string(2500, 'y'), 2000, std::string(2000, 'y')},
      {"white space collapsed before cutting", std::string(500, ' ') + std::string(2500, 'y'), 2000,
       std::string(2000, 'y')},
      {"runs of spaces count once", "a     b     c", 3, "a b"},
      {"limit counts scalars, not bytes",
       [] {
         // Every character here takes two bytes. Of 900 characters, or 1800 bytes, the limit of
         // 800 keeps 800 characters, or 1600 bytes; a limit on bytes would keep 400.
         std::string text;
         for (int index = 0; index < 900; ++index) text += "\xC3\xA9";
         return text;
       }(),
       800,
       [] {
         std::string text;
         for (int index = 0; index < 800; ++index) text += "\xC3\xA9";
         return text;
       }()},
      {"limit zero", "anything", 0, ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(scrub_diagnostic_text(test.text, test.limit), test.expected) << test.name;
  }
}

TEST(ScrubProfileVariables, OnlySetNonEmptyValidValuesOtherThanTheRootAreReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string text;
    std::string expected;
  };
  // The root directory is left alone because replacing "/" would turn "/var/log/x" into
  // "~var~log~x". A HOME that is not valid UTF-8 is ignored for replacement, and the bad byte in
  // the text still becomes U+FFFD.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "/home/tester/x", "/home/tester/x"},
      {"empty", "", "/home/tester/x", "/home/tester/x"},
      {"not valid UTF-8", "/home/te\xFFster", "/home/te\xFFster/x", "/home/te\uFFFDster/x"},
      {"the root directory", "/", "/var/log/x", "/var/log/x"},
      {"a real profile", "/root", "/root/.local/share", "~/.local/share"},
  };
  // With this variable unset, HOME is the sole source of replacements, whatever the machine's own
  // environment holds.
  ScopedVariable no_profile("USERPROFILE", std::nullopt);
  for (const Case& test : cases) {
    // Declared inside the loop so that its lifetime ends with the case and the next one sets HOME
    // anew.
    ScopedVariable home("HOME", test.home);
    EXPECT_EQ(scrub_diagnostic_text(test.text, 2000), test.expected) << test.name;
  }
}

TEST(RedactSessionTokens, OnePassPerMarker) {
  // One call handles the one marker it is given. The next line shows the other side: a "tvds."
  // token survives a pass for "#tavren-token=", so complete scrubbing takes a pass for each kind
  // of marker.
  EXPECT_EQ(redact_session_tokens("a #tavren-token=x b", "#tavren-token="), "a [redacted-session] b");
  EXPECT_EQ(redact_session_tokens("a tvds.x b", "#tavren-token="), "a tvds.x b");
  EXPECT_EQ(redact_session_tokens("no marker", ""), "no marker");
}

TEST(DiagnosticLine, ScrubsOnlyRuntimeSelectionStderrPreviewAndDetail) {
  ScopedVariable home("HOME", "/home/tester");
  ScopedVariable profile("USERPROFILE", "/users/tester");
  FakeApplication app;
  // One text holds everything that scrubbing changes: both profile paths and a marker whose value
  // itself starts with the other token prefix. A field is therefore either fully scrubbed or
  // returned byte for byte, with no result in between.
  const std::string dirty = "/home/tester/core and /users/tester/x #tavren-token=tvds.a.b";
  const std::string clean = "~/core and ~/x [redacted-session]";
  record_diagnostic_event(app, {.event = dirty,
                                .outcome = dirty,
                                .code = dirty,
                                .core_version = dirty,
                                .phase = dirty,
                                .runtime_kind = dirty,
                                .runtime_selection = dirty,
                                .command = dirty,
                                .stderr_preview = dirty,
                                .detail = dirty});
  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 1u);
  for (const char* key : {"runtimeSelection", "stderrPreview", "detail"}) EXPECT_EQ(events[0][key], clean) << key;
  for (const char* key : {"event", "outcome", "code", "coreVersion", "phase", "runtimeKind", "command"}) {
    EXPECT_EQ(events[0][key], dirty) << key;
  }
}

// --- sequence and support code ---------------------------------------------------------------

TEST(DiagnosticSequence, GoesUpByOneAlsoForDroppedEvents) {
  FakeApplication app;
  record_diagnostic_event(app, {.event = "one", .outcome = "succeeded"});
  fs::path logs = log_path_of(app).parent_path();
  fs::path moved = logs;
  moved += ".away";
  // The folder is moved and not deleted, because the first event must still be there to compare
  // with. A plain file then takes its place, which makes the log path impossible to open, even for
  // root.
  fs::rename(logs, moved);
  write_file(logs, "not a folder");  // the next event cannot be written
  record_diagnostic_event(app, {.event = "dropped", .outcome = "succeeded"});
  // The file has to go first: a folder cannot be renamed onto an existing file.
  fs::remove(logs);
  fs::rename(moved, logs);
  record_diagnostic_event(app, {.event = "three", .outcome = "succeeded"});

  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 2u);
  // The dropped event used up a number. If the first line has 5, the dropped event took 6 and the
  // next line has 7, so a gap in the log reveals a lost event.
  EXPECT_EQ(events[1]["sequence"].get<std::uint64_t>(), events[0]["sequence"].get<std::uint64_t>() + 2);
  EXPECT_EQ(events[0]["sessionId"], events[1]["sessionId"]);
}

TEST(DiagnosticSequence, FirstEventOfAProcessIsOne) {
  // Must stay the first statement. In the child it records the events and ends the test; without
  // the return the child would go on to spawn children of its own.
  if (run_as_child_recorder()) return;
  TempDir folder;
  pid_t child = spawn_this_test(
      {std::string(child_data_variable) + "=" + folder.path().string(), std::string(child_events_variable) + "=3"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_for_exit(child), 0);
  FolderApplication app(folder.path());
  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 3u);
  // The numbering starts at 1 and not at 0. Only a new process can show this, as earlier tests in
  // the same run have already moved the counter.
  for (std::uint64_t index = 0; index < 3; ++index) EXPECT_EQ(events[index]["sequence"], index + 1);
  // The dash is part of the comparison, so a process id of 123 does not match a session that
  // belongs to process 1234.
  EXPECT_EQ(events[0]["sessionId"].get<std::string>().substr(0, std::to_string(child).size() + 1),
            std::to_string(child) + "-");
}

TEST(LastSupportCode, IsSetByFailedRecoveryAndRejectedEventsWithACode) {
  FakeApplication app;
  struct Step {
    const char* outcome;
    std::optional<std::string> code;
    const char* expected;
  };
  // The steps build on each other, because the last code stays in the process until a qualifying
  // event replaces it. The first step sets a known code, which makes the rest independent of
  // earlier tests. A code is taken over for "failed", "recovery" and "rejected" in exactly this
  // spelling; "Failed" leaves the old one, and so does a failure without a code.
  const std::vector<Step> steps = {
      {"failed", "core_timeout", "core_timeout"},
      {"succeeded", "other_code", "core_timeout"},
      {"failed", std::nullopt, "core_timeout"},
      {"retrying", "bootstrap_retry_after_daemon_stop", "core_timeout"},
      {"Failed", "letter_case", "core_timeout"},
      {"recovery", "repair-failed", "repair-failed"},
      {"rejected", "approval_rejected", "approval_rejected"},
      {"completed", "done", "approval_rejected"},
  };
  for (const Step& step : steps) {
    // A view into the step's own string, which lives in the vector for the whole loop and so
    // outlasts the call.
    std::optional<std::string_view> code;
    if (step.code) code = *step.code;
    record_diagnostic_event(app, {.event = "step", .outcome = step.outcome, .code = code});
    EXPECT_EQ(last_support_code(), step.expected) << step.outcome << " " << step.code.value_or("(none)");
  }
}

TEST(LastSupportCode, IsSetEvenWhenTheEventCannotBeWritten) {
  FakeApplication app;
  // Without the folder there is nowhere to write, so the code checked below cannot depend on a
  // successful write.
  app.remove_roaming_folder();
  record_diagnostic_event(app, {.event = "diagnostic_log", .outcome = "failed", .code = "diagnostic_reveal_failed"});
  EXPECT_EQ(last_support_code(), "diagnostic_reveal_failed");
}

// --- rotation --------------------------------------------------------------------------------

TEST(DiagnosticRotation, MovesTheLogAsideOnceItHasReachedTwoMebibytes) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool older_copy;
    bool rotates;
  };
  // The size is tested before the new event is added. At 2097151 bytes the event is appended, and
  // at 2097152 the log is moved first. A case that does not rotate must have an older copy, since
  // the check for it reads that copy back.
  const std::vector<Case> cases = {
      {"one byte under", rotation_size - 1, true, false},
      {"exactly at the limit, replacing an older copy", rotation_size, true, true},
      {"exactly at the limit, no older copy", rotation_size, false, true},
      {"one byte over", rotation_size + 1, true, true},
  };
  for (const Case& test : cases) {
    FakeApplication app;
    // One character fewer plus the newline gives exactly the size asked for. The newline also
    // matters to the content: without it an appended event would continue the last line.
    const std::string old_log = std::string(test.size - 1, 'o') + "\n";
    write_file(log_path_of(app), old_log);
    if (test.older_copy) write_file(rotated_path_of(app), "older copy\n");
    record_diagnostic_event(app, {.event = "after", .outcome = "succeeded"});

    std::string log = read_file(log_path_of(app));
    if (test.rotates) {
      EXPECT_EQ(read_file(rotated_path_of(app)), old_log) << test.name;
      ASSERT_EQ(read_lines(log_path_of(app)).size(), 1u) << test.name;
      EXPECT_EQ(nlohmann::json::parse(log)["event"], "after") << test.name;
    } else {
      // The old bytes must still stand at the front, and whatever follows them must parse as a
      // single event, which the next line checks.
      EXPECT_TRUE(log.size() > old_log.size() && log.compare(0, old_log.size(), old_log) == 0) << test.name;
      EXPECT_EQ(nlohmann::json::parse(log.substr(old_log.size()))["event"], "after") << test.name;
      EXPECT_EQ(read_file(rotated_path_of(app)), "older copy\n") << test.name;
    }
  }
}

// The log holds paths and support codes of this user only: whatever the process's umask, a new
// log, also the one started by a rotation, is readable and writable by its user alone.
TEST(DiagnosticLogFile, ANewLogIsPrivateToItsUserWhateverTheUmask) {
  // With a umask of 0 nothing is masked away, so the file shows exactly the mode the code asked
  // for, and a too generous one cannot hide. The destructor puts the old mask back even when an
  // ASSERT leaves the test early, which matters because the mask applies to the whole process.
  struct NoUmask {
    mode_t previous = ::umask(0);
    ~NoUmask() { ::umask(previous); }
  } no_umask;
  FakeApplication app;
  record_diagnostic_event(app, {.event = "first", .outcome = "succeeded"});
  struct stat first {};
  ASSERT_EQ(::stat(log_path_of(app).c_str(), &first), 0);
  // The mask drops the file type from st_mode and keeps the permission bits together with
  // set-user-id, set-group-id and sticky.
  EXPECT_EQ(first.st_mode & 07777, 0600u);

  // Fills the log to exactly the limit, so the next event has to rotate it and create a new file,
  // whose mode is then checked as well.
  write_file(log_path_of(app), std::string(rotation_size, 'o'));
  ::chmod(log_path_of(app).c_str(), 0600);
  record_diagnostic_event(app, {.event = "after rotation", .outcome = "succeeded"});
  struct stat rotated {};
  ASSERT_EQ(::stat(log_path_of(app).c_str(), &rotated), 0);
  // The old log had 2097152 bytes, so a small size proves that the file examined here was created
  // by the rotation.
  EXPECT_LT(rotated.st_size, 4096) << "the event went into a new log";
  EXPECT_EQ(rotated.st_mode & 07777, 0600u);
}

TEST(DiagnosticRotation, AFailedRotationLeavesTheLogAndDropsTheEvent) {
  FakeApplication app;
  const std::string old_log = std::string(rotation_size - 1, 'o') + "\n";
  write_file(log_path_of(app), old_log);
  // A file cannot be renamed onto a folder, and the entry inside keeps that folder from being
  // removed as an empty one.
  write_file(rotated_path_of(app) / "keep", "a folder in the way of the rotated copy");
  record_diagnostic_event(app, {.event = "dropped", .outcome = "succeeded"});
  // A failed move does not fall back to appending: the log stays at its limit and the event is
  // lost, so the size stays bounded.
  EXPECT_EQ(read_file(log_path_of(app)), old_log);
  EXPECT_EQ(read_file(rotated_path_of(app) / "keep"), "a folder in the way of the rotated copy");

  // With the obstacle gone, the next event tries the rotation again. The failure is not
  // remembered, and the dropped event does not come back.
  fs::remove_all(rotated_path_of(app));
  record_diagnostic_event(app, {.event = "retried", .outcome = "succeeded"});
  EXPECT_EQ(read_file(rotated_path_of(app)), old_log);
  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "retried");
}

// --- failures --------------------------------------------------------------------------------

TEST(DiagnosticLogFailures, AnEventThatCannotBeWrittenIsDroppedQuietly) {
  struct Case {
    const char* name;
    std::function<void(FakeApplication&)> arrange;
  };
  // Each case blocks a different step: finding the folder, creating it or a parent, opening the
  // log, or creating a file in a folder that exists. None relies on permission bits, so the table
  // also holds for root.
  const std::vector<Case> cases = {
      {"no application data directory", [](FakeApplication& app) { app.remove_roaming_folder(); }},
      {"the logs path is a file",
       [](FakeApplication& app) { write_file(app.app_data_dir() / "logs", "stored content"); }},
      {"the application data directory is a file",
       [](FakeApplication& app) { write_file(app.app_data_dir(), "stored content"); }},
      {"the log is a folder", [](FakeApplication& app) { fs::create_directories(log_path_of(app) / "inner"); }},
      {"a logs folder that refuses new files",
       [](FakeApplication& app) {
         fs::create_directories(app.app_data_dir());
         // This folder of the proc file system exists and can be listed, but the kernel lets
         // nobody create a file in it.
         fs::create_directory_symlink("/proc/self/fdinfo", app.app_data_dir() / "logs");
       }},
  };
  for (const Case& test : cases) {
    FakeApplication app;
    test.arrange(app);
    // Paths and contents are compared before and after, so a stray new file is noticed as well as
    // a changed one. The walk does not follow links to folders, which keeps the changing entries
    // under /proc out of the comparison.
    std::map<fs::path, std::string> files_before;
    fs::path root = app.app_data_dir().parent_path();
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files_before[entry.path()] = read_file(entry.path());
    }
    record_diagnostic_event(app, {.event = "dropped",
                                  .outcome = "failed",
                                  .code = "some_code",
                                  .duration_ms = 1,
                                  .core_version = "3.0.0",
                                  .detail = "detail"});
    std::map<fs::path, std::string> files_after;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files_after[entry.path()] = read_file(entry.path());
    }
    EXPECT_EQ(files_after, files_before) << test.name;
  }
}

TEST(DiagnosticLogFailures, AReadOnlyLogsFolderDropsTheEvent) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root; see the folder that refuses new files";
  FakeApplication app;
  fs::path logs = log_path_of(app).parent_path();
  fs::create_directories(logs);
  // Read and search rights remain, so the folder can be entered and examined, but creating an
  // entry needs the write right that is taken away here.
  fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec);
  record_diagnostic_event(app, {.event = "dropped", .outcome = "succeeded"});
  EXPECT_FALSE(fs::exists(log_path_of(app)));
  fs::permissions(logs, fs::perms::owner_all);
}

// A write cut short (a full disk, here the file size limit) leaves no fragment behind.
TEST(DiagnosticLogFailures, AWriteCutShortLeavesTheLogAsItWas) {
  FakeApplication app;
  record_diagnostic_event(app, {.event = "first", .outcome = "succeeded"});
  const std::string before = read_file(log_path_of(app));
  ASSERT_FALSE(before.empty());
  {
    struct sigaction ignore {
    }, previous{};
    // The default action of SIGXFSZ would end the test process. When it is ignored, the write
    // beyond the limit fails with an error that the recorder can handle.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without special rights.
    rlimit limited = saved;
    // Leaves room for 16 more bytes, fewer than the line needs. With a log of 250 bytes the limit
    // is 266, so a write can begin and then stop partway, which is harder to handle than one
    // refused outright. The limit holds for all files the process writes, so it is lifted again
    // right after the event.
    limited.rlim_cur = before.size() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    record_diagnostic_event(app, {.event = "cut", .outcome = "succeeded", .detail = std::string(300, 'd')});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
  }
  // Equality with the old content shows that the bytes that did fit were taken back, not merely
  // that the event is incomplete.
  EXPECT_EQ(read_file(log_path_of(app)), before);
  // A leftover fragment would join up with this event and make its line unreadable, so two parsed
  // events confirm the clean end of the log.
  record_diagnostic_event(app, {.event = "after", .outcome = "succeeded"});
  auto events = read_events(log_path_of(app));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "after");
}

// --- concurrency -----------------------------------------------------------------------------

TEST(DiagnosticConcurrency, ThreadsNeverInterleaveLinesAndKeepTheSequenceOrder) {
  FakeApplication app;
  constexpr int thread_count = 8;
  constexpr int events_per_thread = 250;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all writers before
    // the files are read.
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < thread_count; ++thread) {
      // The thread number is captured by value because the loop variable changes while the threads
      // run. The application is shared by reference and outlives them.
      threads.emplace_back([&app, thread] {
        // Long enough lines that the log passes 2 MiB and rotates once during the run.
        std::string detail = std::string(1500, static_cast<char>('a' + thread));
        for (int index = 0; index < events_per_thread; ++index) {
          record_diagnostic_event(app, {.event = "thread_" + std::to_string(thread),
                                        .outcome = "succeeded",
                                        .duration_ms = static_cast<std::uint64_t>(index),
                                        .detail = detail});
        }
      });
    }
  }
  // 2000 events with 1500 characters of detail make at least 3,000,000 bytes, more than one full
  // log. Lines averaging over about 2097 bytes would rotate a second time and replace the first
  // copy, and the count below would fail, so change these numbers with care.
  ASSERT_TRUE(fs::exists(rotated_path_of(app)));
  // The rotated file holds the older events and has to come first. Otherwise the checks between
  // neighbours would fail where the two files meet.
  std::vector<nlohmann::ordered_json> events = read_events(rotated_path_of(app));
  for (auto& event : read_events(log_path_of(app))) events.push_back(std::move(event));
  ASSERT_EQ(events.size(), static_cast<std::size_t>(thread_count * events_per_thread));
  std::map<std::string, std::uint64_t> next_index;
  for (std::size_t at = 0; at < events.size(); ++at) {
    const auto& event = events[at];
    std::string name = event["event"];
    // The letter is worked out again from the event name: "thread_3" gives 3 after its first 7
    // characters are dropped, hence 'd'. A line mixed from two threads would show a wrong letter
    // or length.
    EXPECT_EQ(event["detail"].get<std::string>(), std::string(1500, static_cast<char>('a' + std::stoi(name.substr(7)))))
        << "line " << at;
    // The map starts a new name at 0, and the increment follows the comparison. Each thread's
    // events must therefore appear as 0, 1, 2 and so on, in the order in which it recorded them.
    EXPECT_EQ(event["durationMs"].get<std::uint64_t>(), next_index[name]++) << "line " << at;
    if (at > 0) {
      // Across all threads the numbers rise by exactly 1 from line to line. This holds only if
      // taking the number and writing the line form one step that no other thread can enter.
      EXPECT_EQ(event["sequence"].get<std::uint64_t>(), events[at - 1]["sequence"].get<std::uint64_t>() + 1)
          << "line " << at;
      // The timestamp has a fixed width with the largest unit first, so comparing text compares
      // time. Equal values are allowed, as many events share a millisecond.
      EXPECT_GE(event["timestamp"].get<std::string>(), events[at - 1]["timestamp"].get<std::string>()) << "line " << at;
    }
  }
}

TEST(DiagnosticConcurrency, ProcessesAppendingToOneLogKeepTheirLinesWhole) {
  if (run_as_child_recorder()) return;
  TempDir folder;
  constexpr int process_count = 4;
  constexpr int events_per_process = 200;
  std::vector<pid_t> children;
  for (int index = 0; index < process_count; ++index) {
    children.push_back(
        spawn_this_test({std::string(child_data_variable) + "=" + folder.path().string(),
                         std::string(child_events_variable) + "=" + std::to_string(events_per_process)}));
    ASSERT_GT(children.back(), 0);
  }
  // The wait starts after all children have been spawned, so that they write at the same time.
  // Waiting inside the first loop would run them one after another.
  for (pid_t child : children) EXPECT_EQ(wait_for_exit(child), 0);

  FolderApplication app(folder.path());
  std::map<std::string, std::uint64_t> last_sequence;
  auto lines = read_lines(log_path_of(app));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(process_count * events_per_process));
  for (const std::string& line : lines) {
    // With exceptions turned off, parse returns a discarded value for a broken line, and the test
    // can then print the start of that line.
    auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << line.substr(0, 120);
    std::uint64_t sequence = event["sequence"];
    // Lines from other processes may lie in between, but within a session the numbers rise by 1. A
    // session seen for the first time starts from the map's default of 0, so its first number must
    // be 1.
    EXPECT_EQ(sequence, last_sequence[event["sessionId"]] + 1);
    last_sequence[event["sessionId"]] = sequence;
  }
  EXPECT_EQ(last_sequence.size(), static_cast<std::size_t>(process_count));
}

// --- the log's path --------------------------------------------------------------------------

TEST(DiagnosticLogPath, IsInTheLogsFolderOfTheApplicationDataDirectoryAndCreatesNothing) {
  FakeApplication app;
  auto path = diagnostic_log_path(app);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  // Asking for the path must have no side effect: even the application data directory is still
  // absent afterwards.
  EXPECT_FALSE(fs::exists(app.app_data_dir()));

  app.remove_roaming_folder();
  auto missing = diagnostic_log_path(app);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The Desktop application data directory is unavailable.");
}

// --- reveal ----------------------------------------------------------------------------------

// Stand-ins for dbus-send, gdbus and xdg-open: shell scripts on a PATH of their own that record
// their arguments, the withheld secret and an inherited descriptor, then exit with a given status
// or hang.
class RevealTest : public ::testing::Test {
 public:
  enum class Behaviour { succeed, fail, hang };

  // The log lies in a folder whose name has a space, a comma, a quote and a non-ASCII letter, so
  // each reveal has to escape them correctly. The file itself must exist, because a path that
  // cannot be resolved is refused before any tool runs.
  RevealTest() {
    fs::create_directories(bin_);
    log_ = temp_ / "data dir,'\xC3\xA9" / "logs" / "desktop-startup.jsonl";
    write_file(log_, "{}\n");
    // Without close-on-exec this descriptor passes to a child unless the launcher closes it, which
    // lets the scripts detect a leak.
    leaked_descriptor_ = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  }
  ~RevealTest() override { ::close(leaked_descriptor_); }

  void stand_in(const std::string& program, Behaviour behaviour, int status = 1) {
    fs::path script = bin_ / program;
    // The script writes one "key=value" line per fact. The form ${NAME-unset} gives "unset" when
    // the variable does not exist, which tells a removed secret from an empty one. The $$ is the
    // shell's own process id, used both to look for the descriptor under /proc and to let the test
    // check later whether the process still runs.
    std::string body = "#!/bin/sh\n{\n  printf 'program=%s\\n' '" + program + "'\n" +
                       "  for argument in \"$@\"; do printf 'arg=%s\\n' \"$argument\"; done\n"
                       "  printf 'secret=%s\\n' \"${ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET-unset}\"\n"
                       "  if [ -e /proc/$$/fd/" +
                       std::to_string(leaked_descriptor_) +
                       " ]; then printf 'leaked\\n'; fi\n"
                       "  printf 'pid=%s\\n' $$\n"
                       "} >> '" +
                       calls_.string() + "'\n";
    switch (behaviour) {
      case Behaviour::succeed:
        body += "exit 0\n";
        break;
      case Behaviour::fail:
        body += "exit " + std::to_string(status) + "\n";
        break;
      case Behaviour::hang:
        body += "exec /bin/sleep 30\n";
        break;
    }
    write_file(script, body);
    // A newly written file is not executable, and the launcher could not run the script without
    // this right.
    fs::permissions(script, fs::perms::owner_all);
  }

  // One record per call: program name, arguments, and what the call saw.
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    std::string secret;
    bool leaked = false;
    pid_t pid = 0;
  };
  // Rebuilds the calls from the record: a "program=" line opens a new call, and the lines after it
  // fill that one in. If nothing has run there is no file, and the result is empty.
  std::vector<Call> calls() const {
    std::vector<Call> calls;
    for (const std::string& line : read_lines(calls_)) {
      // Cuts at the first '=' alone, so "arg=--reply-timeout=5000" keeps "--reply-timeout=5000".
      // For "leaked", which has none, npos + 1 wraps to 0 and the whole line remains.
      auto value = line.substr(line.find('=') + 1);
      if (line.starts_with("program="))
        calls.push_back({value, {}, {}, false, 0});
      else if (calls.empty())
        continue;
      else if (line.starts_with("arg="))
        calls.back().arguments.push_back(value);
      else if (line.starts_with("secret="))
        calls.back().secret = value;
      else if (line == "leaked")
        calls.back().leaked = true;
      else if (line.starts_with("pid="))
        calls.back().pid = std::stoi(value);
    }
    return calls;
  }
  std::vector<std::string> programs_called() const {
    std::vector<std::string> names;
    for (const Call& call : calls()) names.push_back(call.program);
    return names;
  }

  // The order of these members matters, since they are initialized from top to bottom: bin_ and
  // calls_ are built from temp_, and path_ reads bin_. Destruction runs in reverse, so the
  // variables go before the folder they refer to.
  TempDir temp_;
  fs::path bin_ = temp_ / "bin";
  fs::path calls_ = temp_ / "calls.log";
  fs::path log_;
  int leaked_descriptor_ = -1;
  ScopedVariable path_{"PATH", bin_.string()};
  // A value that the launched programs must not receive. The scripts report what they see, and the
  // tests expect "unset".
  ScopedVariable secret_{"ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "signing-secret"};
};

TEST_F(RevealTest, TriesTheFileManagerThenTheOpener) {
  using Stands = std::vector<std::pair<std::string, Behaviour>>;
  struct Case {
    const char* name;
    Stands stand_ins;
    std::optional<platform::RevealErrorKind> error;
    std::vector<std::string> called;
  };
  // At most one D-Bus tool runs, with dbus-send first, and the opener follows if that tool
  // refuses, hangs or is absent. The two hung cases differ: a stopped D-Bus tool leads on to the
  // opener, while a hung opener ends in "rejected". With nothing at all to run the error is
  // "service_unavailable", which keeps a missing tool apart from a refusal.
  const std::vector<Case> cases = {
      {"file manager answers through dbus-send",
       {{"dbus-send", Behaviour::succeed}, {"xdg-open", Behaviour::succeed}},
       std::nullopt,
       {"dbus-send"}},
      {"dbus-send is preferred to gdbus",
       {{"dbus-send", Behaviour::succeed}, {"gdbus", Behaviour::succeed}},
       std::nullopt,
       {"dbus-send"}},
      {"gdbus when dbus-send is missing", {{"gdbus", Behaviour::succeed}}, std::nullopt, {"gdbus"}},
      {"opener after a refused call",
       {{"dbus-send", Behaviour::fail}, {"xdg-open", Behaviour::succeed}},
       std::nullopt,
       {"dbus-send", "xdg-open"}},
      {"opener after gdbus refused",
       {{"gdbus", Behaviour::fail}, {"xdg-open", Behaviour::succeed}},
       std::nullopt,
       {"gdbus", "xdg-open"}},
      {"opener when no D-Bus tool exists", {{"xdg-open", Behaviour::succeed}}, std::nullopt, {"xdg-open"}},
      {"a hung D-Bus tool is stopped, then the opener",
       {{"dbus-send", Behaviour::hang}, {"xdg-open", Behaviour::succeed}},
       std::nullopt,
       {"dbus-send", "xdg-open"}},
      {"an opener still running at its deadline has confirmed nothing and is left running",
       {{"dbus-send", Behaviour::fail}, {"xdg-open", Behaviour::hang}},
       platform::RevealErrorKind::rejected,
       {"dbus-send", "xdg-open"}},
      {"an opener that finds no file manager",
       {{"dbus-send", Behaviour::fail}, {"xdg-open", Behaviour::fail}},
       platform::RevealErrorKind::rejected,
       {"dbus-send", "xdg-open"}},
      {"everything refuses",
       {{"dbus-send", Behaviour::fail}, {"xdg-open", Behaviour::fail}},
       platform::RevealErrorKind::rejected,
       {"dbus-send", "xdg-open"}},
      {"a failed D-Bus call and no opener",
       {{"dbus-send", Behaviour::fail}},
       platform::RevealErrorKind::rejected,
       {"dbus-send"}},
      {"nothing to run", {}, platform::RevealErrorKind::service_unavailable, {}},
  };
  for (const Case& test : cases) {
    // The folder and the record are made anew, so a script or call from the previous case cannot
    // count for this one. PATH still holds because the folder keeps its name.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove(calls_);
    // Made afresh in each case, so a deadline shortened for a hung program does not carry over.
    // Programs that answer keep the normal deadlines.
    platform::RevealDeadlines deadlines;
    for (const auto& [program, behaviour] : test.stand_ins) {
      // The exit status with which xdg-open reports that it found no way to open the folder.
      stand_in(program, behaviour, program == "xdg-open" ? 3 : 1);
      // Shortened, yet time enough for the stand-in to start and record its call.
      if (behaviour == Behaviour::hang) (program == "xdg-open" ? deadlines.opener : deadlines.file_manager) = 3s;
    }
    auto revealed = platform::reveal_in_file_manager(log_, deadlines);
    if (test.error) {
      ASSERT_FALSE(revealed.has_value()) << test.name;
      EXPECT_EQ(revealed.error().kind, *test.error) << test.name << ": " << revealed.error().detail;
      EXPECT_FALSE(revealed.error().detail.empty()) << test.name;
    } else {
      // The error text after << is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(revealed.has_value()) << test.name << ": " << revealed.error().detail;
    }
    EXPECT_EQ(programs_called(), test.called) << test.name;
    for (const Call& call : calls()) {
      EXPECT_EQ(call.secret, "unset") << test.name << ": " << call.program;
      EXPECT_FALSE(call.leaked) << test.name << ": " << call.program;
    }
    for (const Call& call : calls()) {
      const bool hung = std::ranges::any_of(test.stand_ins, [&](const auto& stand) {
        return stand.first == call.program && stand.second == Behaviour::hang;
      });
      if (!hung) continue;
      if (call.program == "xdg-open") {
        // Left running: it may still be bringing the folder up.
        EXPECT_EQ(::kill(call.pid, 0), 0) << test.name << ": the opener was stopped";
        ::kill(call.pid, SIGKILL);
      } else {
        // A process that was killed but not yet waited for would still answer signal 0, so this
        // also checks that the stopped tool was reaped.
        EXPECT_NE(::kill(call.pid, 0), 0) << test.name << ": the hung tool is still running";
      }
    }
  }
}

TEST_F(RevealTest, HandsTheFileUriToTheFileManagerAndTheFolderToTheOpener) {
  // The expected escapes are %20 for the space, %2C for the comma, %27 for the quote and %C3%A9
  // for the two bytes of the letter, while slashes stay. The comma and the quote matter beyond the
  // URI rules: dbus-send splits an array at commas, and the gdbus argument is enclosed in single
  // quotes.
  const std::string uri = "file://" + (temp_ / "data%20dir%2C%27%C3%A9/logs/desktop-startup.jsonl").string();
  // The refusal makes a single reveal run both programs, so the arguments of each can be checked.
  stand_in("dbus-send", Behaviour::fail);
  stand_in("xdg-open", Behaviour::succeed);
  ASSERT_TRUE(platform::reveal_in_file_manager(log_).has_value());
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].arguments,
            (std::vector<std::string>{"--session", "--print-reply", "--reply-timeout=5000", "--type=method_call",
                                      "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"}));
  // The opener gets the folder as a plain path, not as a URI and not the log itself, which would
  // open in some viewer.
  EXPECT_EQ(recorded[1].arguments, (std::vector<std::string>{log_.parent_path().string()}));

  fs::remove(bin_ / "dbus-send");
  fs::remove(calls_);
  stand_in("gdbus", Behaviour::succeed);
  ASSERT_TRUE(platform::reveal_in_file_manager(log_).has_value());
  recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  // The same call in the other tool's syntax: the list and the empty startup id are written as
  // GVariant text, and the timeout is 5 because gdbus counts seconds where dbus-send counts 5000
  // milliseconds.
  EXPECT_EQ(recorded[0].arguments,
            (std::vector<std::string>{"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                                      "--object-path", "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"}));
}

// The real dbus-send and gdbus, on a private session bus that has no file manager: what reaches
// the bus is the ShowItems call with the file's URI and an empty startup id; the refusal (no such
// service) leads to the opener.
TEST_F(RevealTest, TheRealDBusToolsSendTheShowItemsCall) {
  const std::vector<fs::path> tools = {"/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor", "/usr/bin/dbus-send",
                                       "/usr/bin/gdbus"};
  for (const fs::path& tool : tools) ASSERT_TRUE(fs::exists(tool)) << tool << " (installed by scripts/setup)";

  // No service directories, so nothing on this machine can be started to answer the call.
  fs::path bus_configuration = temp_ / "bus.conf";
  write_file(bus_configuration,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 temp_.path().string() +
                 "</listen>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int address_pipe[2];
  // Close-on-exec keeps both ends out of the daemon except for the copy on its standard output.
  // This process then closes its own writing end, so a daemon that dies early ends the reading
  // below instead of blocking it.
  ASSERT_EQ(::pipe2(address_pipe, O_CLOEXEC), 0);
  pid_t bus = spawn_program(
      {"/usr/bin/dbus-daemon", "--config-file=" + bus_configuration.string(), "--nofork", "--print-address=1"},
      address_pipe[1]);
  ::close(address_pipe[1]);
  ASSERT_GT(bus, 0);
  std::string address;
  // Reads byte by byte up to the newline. The daemon stays alive with its end open, so waiting for
  // the end of the stream would not return.
  for (char byte; address.find('\n') == std::string::npos && ::read(address_pipe[0], &byte, 1) == 1;) address += byte;
  ::close(address_pipe[0]);
  ASSERT_FALSE(address.empty());
  address.pop_back();
  // From here on the monitor and the tools started by the reveal talk to the private bus and not
  // to the desktop session of whoever runs the tests.
  ScopedVariable session_bus("DBUS_SESSION_BUS_ADDRESS", address);

  fs::path monitored = temp_ / "monitor.txt";
  int monitor_output = ::open(monitored.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t monitor =
      spawn_program({"/usr/bin/dbus-monitor", "--session", "interface='org.freedesktop.FileManager1'"}, monitor_output);
  ::close(monitor_output);
  ASSERT_GT(monitor, 0);
  // The bus takes the connection's name away when it turns it into a monitor, and that message is
  // printed. Waiting for it ensures that the calls below are not sent before anyone is listening.
  EXPECT_TRUE(eventually([&] { return read_file(monitored).find("NameLost") != std::string::npos; }));

  stand_in("xdg-open", Behaviour::succeed);
  // The link puts the real tool into the one folder on PATH. It is exchanged for gdbus afterwards,
  // because dbus-send would be preferred if both were there.
  fs::create_symlink("/usr/bin/dbus-send", bin_ / "dbus-send");
  EXPECT_TRUE(platform::reveal_in_file_manager(log_).has_value());
  fs::remove(bin_ / "dbus-send");
  fs::create_symlink("/usr/bin/gdbus", bin_ / "gdbus");
  EXPECT_TRUE(platform::reveal_in_file_manager(log_).has_value());
  // The real tools leave no record here, so two opener entries mean that both calls were refused
  // and both reveals went on to the opener.
  EXPECT_EQ(programs_called(), (std::vector<std::string>{"xdg-open", "xdg-open"}));

  auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  };
  // The monitor writes in its own time, possibly after the reveal has returned, so the test waits
  // until both calls have arrived.
  EXPECT_TRUE(eventually([&] { return count(read_file(monitored), "member=ShowItems") == 2; }));
  // The monitor is stopped before the bus it is connected to, and its output file is read only
  // after both have ended.
  stop_program(monitor);
  stop_program(bus);
  const std::string uri = "file://" + (temp_ / "data%20dir%2C%27%C3%A9/logs/desktop-startup.jsonl").string();
  std::string seen = read_file(monitored);
  // Two matches show that both tools, despite their different argument syntax, put the same values
  // on the bus: a list with one URI, followed by an empty string.
  EXPECT_EQ(count(seen, "array [\n      string \"" + uri + "\"\n   ]\n   string \"\"\n"), 2u) << seen;
}

TEST_F(RevealTest, RefusesBadPathsBeforeRunningAnything) {
  stand_in("dbus-send", Behaviour::succeed);
  stand_in("xdg-open", Behaviour::succeed);
  struct Case {
    const char* name;
    fs::path path;
    platform::RevealErrorKind kind;
  };
  // The length is passed explicitly because a C string would end at the NUL: 12 characters before
  // it, the NUL itself and 13 after it make 26. The two kinds of error separate a path that cannot
  // be expressed from one that leads nowhere.
  const std::vector<Case> cases = {
      {"a NUL character", fs::path(std::string("/tmp/desktop\0startup.jsonl", 26)),
       platform::RevealErrorKind::invalid_path},
      {"no file there", temp_ / "missing" / "desktop-startup.jsonl", platform::RevealErrorKind::unresolved_location},
  };
  for (const Case& test : cases) {
    auto revealed = platform::reveal_in_file_manager(test.path);
    ASSERT_FALSE(revealed.has_value()) << test.name;
    EXPECT_EQ(revealed.error().kind, test.kind) << test.name;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(RevealTest, IgnoresRelativeEntriesOfPath) {
  fs::path here = temp_ / "here";
  fs::create_directories(here);
  stand_in("dbus-send", Behaviour::succeed);
  fs::rename(bin_ / "dbus-send", here / "dbus-send");  // a dbus-send in the current directory only
  stand_in("xdg-open", Behaviour::succeed);
  fs::path previous = fs::current_path();
  fs::current_path(here);
  {
    // By tradition an empty entry means the current directory, just like ".". If such entries were
    // followed, the dbus-send placed there would answer and appear in the record; only the
    // absolute last entry may count.
    ScopedVariable path("PATH", ":.:here:" + bin_.string());  // empty, "." and relative entries
    EXPECT_TRUE(platform::reveal_in_file_manager(log_).has_value());
  }
  // The current directory belongs to the whole process, and the temporary one is about to be
  // removed, so it is put back before the test ends.
  fs::current_path(previous);
  EXPECT_EQ(programs_called(), (std::vector<std::string>{"xdg-open"}));
}

TEST_F(RevealTest, TheLogRevealGivesTheUserTextOfTheFailedStep) {
  struct Case {
    const char* name;
    std::function<void(RevealTest&)> arrange;
    fs::path path;
    std::optional<std::string> text;
  };
  // Each kind of reveal error has its own sentence for the user, and success has none. The setups
  // produce the kinds one by one: an unusable path, an empty PATH folder, a file that does not
  // exist and an opener that refuses. The texts are compared in full, so changing the wording
  // means changing this table.
  const std::vector<Case> cases = {
      {"revealed", [](RevealTest& test) { test.stand_in("dbus-send", Behaviour::succeed); }, log_, std::nullopt},
      {"a NUL character", [](RevealTest&) {}, fs::path(std::string("/tmp/a\0b", 8)),
       "The local diagnostic log path is not valid on this system."},
      {"nothing to run", [](RevealTest&) {}, log_,
       "The operating system could not initialize the diagnostic log reveal service."},
      {"no file there", [](RevealTest& test) { test.stand_in("dbus-send", Behaviour::succeed); },
       temp_ / "missing.jsonl", "The operating system could not resolve the diagnostic log location."},
      {"refused", [](RevealTest& test) { test.stand_in("xdg-open", Behaviour::fail); }, log_,
       "The operating system rejected the diagnostic log reveal command."},
  };
  for (const Case& test : cases) {
    // Starts each case with an empty folder. The case with nothing to run depends on this, since a
    // script left by an earlier case would be found and run.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    test.arrange(*this);
    auto revealed = reveal_diagnostic_log(test.path);
    if (test.text) {
      ASSERT_FALSE(revealed.has_value()) << test.name;
      EXPECT_EQ(revealed.error(), *test.text) << test.name;
    } else {
      EXPECT_TRUE(revealed.has_value()) << test.name << ": " << revealed.error();
    }
  }
}

}  // namespace
}  // namespace tavren
