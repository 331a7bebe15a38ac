// The Core link pieces on Windows: resolution and verification (with the Authenticode check
// through a PowerShell stand-in), the version probe, the diagnostic log, state files, and the OS
// layer's paths, machine identity, thread and digest.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <nlohmann/json.hpp>

#include "core/app_data_dir.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/controller_store.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/diagnostics.h"
#include "core/preferences.h"
#include "core/state_file.h"
#include "platform/file_digest.h"
#include "platform/machine_identity.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/platform_facts.h"
#include "platform/reveal.h"
#include "platform/thread.h"
#include "platform/windows/authenticode.h"
#include "platform/windows/system_programs.h"
#include "windows/windows_test_support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedVariable;
using testing::TempDir;

constexpr std::string_view publisher = "Orvel Tavren Publisher";

// The application handle of these tests: a configuration and a data folder of the test's own.
class TestApplication : public ApplicationHandle {
 public:
  // A value of nullopt stands for a system without a roaming data folder, which the diagnostic log
  // test uses to see an event dropped.
  explicit TestApplication(std::optional<fs::path> data_folder) : data_folder_(std::move(data_folder)) {
    configuration_.version = "3.0.96";
    // The identifier is a path component under the data folder: the log test expects
    // `<folder>/org.orvel.tavren.desktop/logs/desktop-startup.jsonl`, so a change here must be
    // made there too.
    configuration_.identifier = "org.orvel.tavren.desktop";
  }
  const ApplicationConfiguration& configuration() const override { return configuration_; }
  std::optional<fs::path> roaming_data_folder() const override { return data_folder_; }
  ControllerStore& controllers() override { return controllers_; }
  bool emit(std::string_view, const nlohmann::json&) override { return true; }
  // The task runs inline on the calling thread and has finished when this returns, so a test needs
  // no message loop and no waiting.
  bool run_on_main_thread(std::function<void()> task) override {
    task();
    return true;
  }

 private:
  ApplicationConfiguration configuration_;
  std::optional<fs::path> data_folder_;
  ControllerStore controllers_;
};

platform::windows::AuthenticodeCheck stand_in_check(std::chrono::milliseconds deadline = 10s) {
  return {testing::test_program(L"tavren_powershell_stand_in.exe"), deadline};
}

TEST(WindowsCoreResolution, CandidatesMustBeExeFilesAndAreGivenByTheirFinalPath) {
  TempDir folder;
  // The copy is named in capitals and later asked for as "core.exe", which finds it because
  // Windows file names ignore case. Both spellings must come back as one and the same path.
  fs::copy_file(testing::child_helper_path(), folder / "Core.EXE");
  testing::write_file(folder / "core.cmd", "@echo off");
  fs::create_directory(folder / "folder.exe");
  struct Case {
    const char* name;
    fs::path path;
    bool accepted;
  };
  const Case cases[] = {
      {"an exe written in capitals", folder / "Core.EXE", true},
      {"the same through another spelling", folder / "." / "core.exe", true},
      {"a command script", folder / "core.cmd", false},
      {"a directory named like a program", folder / "folder.exe", false},
      {"a missing file", folder / "missing.exe", false},
  };
  // The expected value is computed from the file on disk, not written out, because the final path
  // carries the `\\?\` prefix and the stored spelling of each folder, which the temporary folder's
  // own path need not have.
  const auto expected = platform::canonical_path(folder / "Core.EXE");
  ASSERT_TRUE(expected);
  EXPECT_TRUE(expected->native().starts_with(L"\\\\?\\")) << "the final path as the system reports it";
  for (const Case& c : cases) {
    auto checked = check_core_candidate(c.path);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (checked) {
      EXPECT_EQ(*checked, *expected) << c.name;
    } else {
      EXPECT_EQ(checked.error().kind, CoreErrorKind::invalid_executable) << c.name;
    }
  }

  // An override in a folder whose name is beyond ASCII is found there.
  const fs::path named_folder = folder / L"Zo\u00eb \u5f20";
  fs::create_directory(named_folder);
  fs::copy_file(testing::child_helper_path(), named_folder / "core.exe");
  {
    // u8string() gives UTF-8 whatever the ANSI code page is, whereas string() would convert
    // through that page and could not carry every character of this name. The char8_t units are
    // copied one by one because the variable's value is a plain std::string.
    const auto utf8 = (named_folder / "core.exe").u8string();
    ScopedVariable named_override(std::string(core_override_variable), std::string(utf8.begin(), utf8.end()));
    // The trust is left empty on purpose: an override has to be resolved without a bundled Core to
    // fall back on. The enclosing braces end this variable's scope before the next override is
    // set.
    auto named = resolve_core_executable(BundledCoreTrust{});
    ASSERT_TRUE(named) << "an override named beyond ASCII";
    EXPECT_EQ(named->path, *platform::canonical_path(named_folder / "core.exe"));
  }

  // A set override is used as it is, an empty one is an invalid executable: nothing else is tried.
  ScopedVariable override_core(std::string(core_override_variable), (folder / "Core.EXE").string());
  auto chosen = resolve_core_executable(BundledCoreTrust{});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->source, CoreRuntimeSource::override);
  // This second variable for the same name is declared while the first is still in scope. Locals
  // are destroyed in reverse order, so this one ends before the one it covers.
  ScopedVariable empty_override(std::string(core_override_variable), std::string(""));
  auto refused = resolve_core_executable(BundledCoreTrust{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CoreErrorKind::invalid_executable);
}

TEST(WindowsCoreResolution, TheBundledCoreNeedsItsDigestAndBothSignatures) {
  TempDir folder;
  ScopedVariable no_override(std::string(core_override_variable), std::nullopt);
  // The cached path is reached through a free function and so is not tied to this test; clearing
  // it keeps a path cached by an earlier test from having a say here.
  set_cached_managed_core_path(std::nullopt);
  // A real system: Wine's PowerShell answers nothing, so no signature is ever valid here.
  const auto check_with_system = [&](const BundledCoreTrust& trust) { return verify_bundled_core(trust); };
  // The folder is still empty, so the answer has to be not_found: a missing Core is told apart
  // from one that is present but fails its checks.
  BundledCoreTrust trust{folder.path(), "", std::string(publisher)};
  auto none = check_with_system(trust);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CoreErrorKind::not_found);

  // Here the Core lies directly in the trusted folder, while the next test puts it under
  // "resources". The error changes from not_found to integrity_mismatch once the file is there, so
  // both places are looked in.
  fs::copy_file(testing::child_helper_path(), folder / "orvel-tavren.exe");
  // A missing library gives integrity_mismatch as well, as the next test shows. Having it in place
  // leaves only the digest and the signatures as reasons for the refusals below.
  testing::write_file(folder / "orvel_tavren_desktop_lib.dll", "library");
  const auto digest = platform::sha256_file_hex(folder / "orvel-tavren.exe");
  ASSERT_TRUE(digest);
  // The first round gives a digest that is not the file's. The second gives the real one, so only
  // the signature check is left to refuse. Both refusals have the same kind, so the error alone
  // does not tell which check failed.
  for (const std::string& expected : {std::string(64, '0'), *digest}) {
    trust.expected_digest = expected;
    auto refused = check_with_system(trust);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreErrorKind::integrity_mismatch);
  }
}

TEST(WindowsCoreResolution, ABundledCoreWithItsDigestAndBothSignaturesIsChosen) {
  // The PowerShell stand-in answers from the file's path: a folder named ".signed-by=<subject>"
  // signs everything in it with that subject.
  TempDir root;
  ScopedVariable no_override(std::string(core_override_variable), std::nullopt);
  set_cached_managed_core_path(std::nullopt);
  // Passed as the second argument of verify_bundled_core, this takes the place of the default
  // signature check that the previous test relies on.
  const auto check_with_stand_in = [](const fs::path& file, std::string_view name) {
    return platform::windows::check_authenticode_publisher(file, name, stand_in_check());
  };
  const auto lay_out = [&](const fs::path& folder) {
    fs::create_directories(folder / "resources");
    fs::copy_file(testing::child_helper_path(), folder / "resources" / "orvel-tavren.exe");
    testing::write_file(folder / "resources" / "orvel_tavren_desktop_lib.dll", "library");
  };
  const fs::path signed_folder = root / ("desktop.signed-by=CN=" + std::string(publisher) + ", O=Orvel");
  const fs::path foreign_folder = root / "desktop.signed-by=CN=Someone Else";
  lay_out(signed_folder);
  lay_out(foreign_folder);
  // One digest serves all cases because both folders hold a copy of the same helper program. The
  // foreign folder therefore passes the digest check and can be refused only for its signer.
  const auto digest = platform::sha256_file_hex(signed_folder / "resources" / "orvel-tavren.exe");
  ASSERT_TRUE(digest);

  struct Case {
    const char* name;
    fs::path folder;
    std::function<void()> arrange;
    std::optional<CoreErrorKind> refusal;
  };
  // The order of the cases matters: the last one deletes the library from the signed folder that
  // the first one needs complete. A new case for that folder belongs before it, or must put the
  // library back.
  const Case cases[] = {
      {"signed by the publisher, in resources", signed_folder, [] {}, std::nullopt},
      {"signed by someone else", foreign_folder, [] {}, CoreErrorKind::integrity_mismatch},
      {"no desktop library beside it", signed_folder,
       [&] { fs::remove(signed_folder / "resources" / "orvel_tavren_desktop_lib.dll"); },
       CoreErrorKind::integrity_mismatch},
  };
  for (const Case& c : cases) {
    // Each case changes the disk just before its own check, not when the table is built, so the
    // deletion cannot affect earlier cases.
    c.arrange();
    const BundledCoreTrust trust{c.folder, *digest, std::string(publisher)};
    auto chosen = verify_bundled_core(trust, check_with_stand_in);
    if (c.refusal) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().kind, *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(chosen) << c.name << ": " << core_error_message(chosen.error());
    EXPECT_EQ(*chosen, *platform::canonical_path(c.folder / "resources" / "orvel-tavren.exe")) << c.name;
    // The chosen Core runs: its version answers.
    EXPECT_EQ(probe_core_version(*chosen, 30s), "3.0.193") << c.name;
  }
}

TEST(WindowsAuthenticode, AnswersYesOnlyForAValidSignatureOfThePublisher) {
  TempDir folder;
  struct Case {
    const char* name;
    std::string file_name;
    bool yes;
  };
  // The publisher only has to appear within the subject, as ", O=Orvel" after it shows, but its
  // letter case must match: "orvel tavren publisher" is refused even with a valid status.
  const Case cases[] = {
      {"valid, the publisher in the subject", "core.signed-by=CN=Orvel Tavren Publisher, O=Orvel.exe", true},
      {"valid, another publisher", "core.signed-by=CN=Someone Else, O=Else.exe", false},
      {"valid, the name in another case", "core.signed-by=CN=orvel tavren publisher.exe", false},
      {"not trusted", "core.not-trusted.exe", false},
      {"a failed PowerShell run", "core.exit-1.exe", false},
  };
  for (const Case& c : cases) {
    testing::write_file(folder / c.file_name, "program");
    EXPECT_EQ(platform::windows::check_authenticode_publisher(folder / c.file_name, publisher, stand_in_check()), c.yes)
        << c.name;
  }
  // An empty publisher starts nothing and answers no.
  EXPECT_FALSE(platform::windows::check_authenticode_publisher(folder / cases[0].file_name, "  ", stand_in_check()));
}

TEST(WindowsAuthenticode, AHangingPowerShellAnswersNoByTheDeadlineAndIsEnded) {
  TempDir folder;
  testing::write_file(folder / "core.hang.exe", "program");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::windows::check_authenticode_publisher(folder / "core.hang.exe", publisher, stand_in_check(2s)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the refusal came from the deadline and not from a start that failed
  // at once. The upper bound leaves 13 seconds for starting and ending the process on a slow
  // machine, yet still catches a wait without end.
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 15s);
}

TEST(WindowsAuthenticode, ReadsPowerShellsAnswerLineByLine) {
  struct Case {
    const char* name;
    int exit_code;
    std::string output;
    bool yes;
  };
  // The status is the first line with its blanks trimmed, and the name must lie whole within one
  // line: "CN=Orvel" followed by "Tavren Publisher" does not count. The byte 0xFF occurs nowhere
  // in UTF-8, and it spoils the whole answer although the full name stands before it.
  const Case cases[] = {
      {"status and subject with CR LF", 0, "Valid\r\nCN=Orvel Tavren Publisher\r\n", true},
      {"blanks around the status", 0, "  Valid \nCN=Orvel Tavren Publisher", true},
      {"the name across a line break", 0, "Valid\nCN=Orvel\nTavren Publisher", false},
      {"another status", 0, "UnknownError\nCN=Orvel Tavren Publisher", false},
      {"no output", 0, "", false},
      {"a non-zero exit", 1, "Valid\nCN=Orvel Tavren Publisher", false},
      {"no valid UTF-8", 0, "Valid\nCN=Orvel Tavren Publisher \xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::windows::authenticode_answer_names_publisher(c.exit_code, c.output, publisher), c.yes) << c.name;
  }
}

TEST(WindowsCoreVersion, TheProbeReadsTheLastWordOfTheVersionOutput) {
  // The child helper answers the "--version" step with "orvel-tavren 3.0.193", of which the last
  // word is "3.0.193". The two texts must change together.
  EXPECT_EQ(probe_core_version(testing::child_helper_path(), 30s), "3.0.193");
}

TEST(WindowsDiagnosticLog, EventsGoToTheRoamingDataFolderAndRotateAtTwoMebibytes) {
  TempDir folder;
  TestApplication app(folder.path());
  record_diagnostic_event(
      app, {.event = "desktop_launch", .outcome = "failed", .code = "core_timeout", .duration_ms = 12, .detail = "took too long"});
  const auto log = diagnostic_log_path(app);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, folder / "org.orvel.tavren.desktop" / "logs" / "desktop-startup.jsonl");
  // Parsing the whole file as one JSON value also proves that exactly one event was written, since
  // a second line would make the parse fail.
  const auto first = nlohmann::json::parse(testing::read_file(*log));
  EXPECT_EQ(first["platform"], "windows");
  EXPECT_EQ(first["architecture"], "x86_64");
  EXPECT_EQ(first["processId"], ::GetCurrentProcessId());
  EXPECT_EQ(first["code"], "core_timeout");
  // This takes no application, so the code is remembered for the process and not read back from
  // this test's log.
  EXPECT_EQ(last_support_code(), "core_timeout");

  // A full log moves to the rotated copy (replacing an older one), which a reader may hold open.
  testing::write_file(*log, std::string(2'097'152, 'x'));
  // Only the last extension is replaced, so "desktop-startup.jsonl" becomes
  // "desktop-startup.jsonl.1". The log was just filled to 2 * 1024 * 1024 = 2,097,152 bytes, and
  // exactly that size is already enough for the next event to rotate it.
  fs::path rotated = *log;
  rotated.replace_extension(".jsonl.1");
  testing::write_file(rotated, "old copy");
  // The handle is open on the live log, the file about to be renamed. Windows permits that rename
  // only because the handle was opened with FILE_SHARE_DELETE.
  testing::UniqueHandle reader(::CreateFileW(log->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  record_diagnostic_event(app, {.event = "desktop_launch", .outcome = "started"});
  // The exact size shows that the full log replaced "old copy" and that the new event did not go
  // into the rotated file.
  EXPECT_EQ(fs::file_size(rotated), 2'097'152u);
  const auto fresh = nlohmann::json::parse(testing::read_file(*log));
  EXPECT_EQ(fresh["outcome"], "started");

  TestApplication nowhere(std::nullopt);
  record_diagnostic_event(nowhere, {.event = "desktop_launch", .outcome = "started"});  // dropped, not failed
  EXPECT_FALSE(diagnostic_log_path(nowhere));
}

TEST(WindowsStateFiles, ReplacementKeepsTheOldOrTheNewFileNeverAPart) {
  TempDir folder;
  const auto target = folder / "desktop-preferences.json";
  ASSERT_TRUE(write_state_file(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  // A reader holding the file open (with delete sharing, as readers here do) does not stop the
  // replacement.
  testing::UniqueHandle reader(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  // The reader opened above still holds the old file at this point; closing it earlier would leave
  // the replacement under an open handle untested.
  ASSERT_TRUE(write_state_file(target, "second"));
  EXPECT_EQ(testing::read_file(target), "second");
  reader.reset();  // the replaced file goes once its last reader lets go
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename(), "desktop-preferences.json") << "no temporary file is left";
  }
  // A reader that allows no deletion holds the target: the replacement fails, the target keeps
  // its content and the new one waits in the temporary file.
  testing::UniqueHandle holder(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // The handle has to be valid for the next steps to mean anything, because it is what blocks the
  // rename: it shares reading but not deletion.
  ASSERT_TRUE(holder);
  // Writing and renaming are called separately here so that the state between them can be seen:
  // the temporary file survives a failed rename with the new content in it.
  auto temp = write_temp_beside(target, "third");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(rename_temp_into_place(*temp, target));
  holder.reset();
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_EQ(testing::read_file(*temp), "third");
  EXPECT_TRUE(temp->filename().native().ends_with(L".json.tmp"));
  // The parent folder does not exist, and writing a state file fails instead of creating it.
  EXPECT_FALSE(write_state_file(folder / "missing" / "state.json", "new"));

  TestApplication app(folder.path());
  DesktopPreferences preferences = make_default_preferences();
  preferences.update_channel = "beta";
  ASSERT_TRUE(save_preferences(app, preferences));
  EXPECT_EQ(load_preferences_or_default(app).update_channel, "beta");
}

TEST(WindowsPaths, KnownFoldersAndTheExecutable) {
  wchar_t* roaming = nullptr;
  // The shell allocates this string and the caller must release it with CoTaskMemFree. The
  // comparison below copies it into a path before that happens.
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  EXPECT_EQ(platform::roaming_data_folder(), fs::path(roaming));
  ::CoTaskMemFree(roaming);
  const auto executable = platform::current_executable_path();
  ASSERT_TRUE(executable);
  // This is the file name of the test program itself, so renaming the build target means changing
  // this line.
  EXPECT_EQ(executable->filename(), "tavren_windows_core_tests.exe");
  EXPECT_TRUE(platform::is_runnable_program(*executable));
  EXPECT_EQ(platform::operating_system_name(), "windows");

  // Both variables are removed so that USERPROFILE alone decides the folder; a value inherited
  // from the developer's machine would otherwise change the result.
  ScopedVariable core_home("ORVEL_TAVREN_HOME", std::nullopt);
  ScopedVariable home("HOME", std::nullopt);
  ScopedVariable profile("USERPROFILE", "C:\\Users\\ada");
  EXPECT_EQ(core_home_dir(), fs::path("C:\\Users\\ada") / ".orvel-tavren");

  // Names beyond ASCII come through as the same folder, not as the ANSI code page's reading.
  ScopedVariable named_profile("USERPROFILE", "C:\\Users\\Zo\u00eb \u5f20");
  // The expected path is a wide literal, so it is UTF-16 from the start and does not pass through
  // the narrow conversion under test.
  EXPECT_EQ(core_home_dir(), fs::path(L"C:\\Users\\Zo\u00eb \u5f20") / L".orvel-tavren");
  ScopedVariable named_core_home("ORVEL_TAVREN_HOME", "D:\\\u00c5sa\\.tavren");
  // A set ORVEL_TAVREN_HOME wins over the profile and is taken whole, without ".orvel-tavren"
  // added. The home folder checked next still comes from USERPROFILE.
  EXPECT_EQ(core_home_dir(), fs::path(L"D:\\\u00c5sa\\.tavren"));
  EXPECT_EQ(platform::home_dir(), fs::path(L"C:\\Users\\Zo\u00eb \u5f20"));
}

TEST(WindowsMachineIdentity, IsTheRegistrysMachineGuid) {
  const auto identity = platform::machine_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(platform::machine_identity(), identity);
  // What the system's own "reg" tool prints for the same value ends with it.
  auto reg = run_core_command(platform::windows::system_program_path(L"reg.exe"),
                              {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}, 30s);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->standard_output.find("MachineGuid"), std::string::npos);
  EXPECT_NE(reg->standard_output.find(*identity), std::string::npos) << reg->standard_output;
}

TEST(WindowsMachineIdentity, TheHostNameIsWhatTheSystemsHostnameToolPrints) {
  const auto name = platform::host_name();
  ASSERT_TRUE(name);
  auto printed = run_core_command(platform::windows::system_program_path(L"hostname.exe"), {}, 30s);
  ASSERT_TRUE(printed);
  std::string expected = printed->standard_output;
  while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
  // Both names are lowered before the comparison, so a difference in letter case alone is no
  // failure. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  EXPECT_EQ(lower(*name), lower(expected));
}

TEST(WindowsThread, RunsItsBodyOnAStackOfTheGivenSize) {
  ULONG_PTR low = 0, high = 0;
  auto thread = platform::StackThread::start(8 * 1024 * 1024, "orvel-tavren-core-warmup",
                                             [&] { ::GetCurrentThreadStackLimits(&low, &high); });
  ASSERT_TRUE(thread);
  // The thread writes low and high through references to these locals. Joining first guarantees
  // that both are written before they are read and that they outlive the thread.
  thread->join();
  // The system may round a stack up, so the 8 MiB (8,388,608 bytes) are a minimum and not an exact
  // size.
  EXPECT_GE(high - low, 8u * 1024 * 1024);
}

TEST(WindowsDigest, IsTheSystemsSha256) {
  TempDir folder;
  testing::write_file(folder / "abc", "abc");
  // This is the well-known SHA-256 test value for "abc", which ties the result to the standard and
  // not just to itself.
  EXPECT_EQ(platform::sha256_file_hex(folder / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::write_file(folder / "large", std::string(200'000, 'a'));
  EXPECT_EQ(platform::sha256_file_hex(folder / "large")->size(), 64u);
  // A folder gives no digest at all, so a caller cannot mistake it for an empty file.
  EXPECT_FALSE(platform::sha256_file_hex(folder.path()));
}

TEST(WindowsOpener, RunsProgramsByFullPathOnlyAndLeavesALongRunningOneAlone) {
  // The command is only compared, never run. The address stays one argument with its space
  // unchanged.
  EXPECT_EQ(platform::default_browser_command("https://example.org/a b"),
            (platform::OpenerCommand{platform::windows::system_program_path(L"rundll32.exe").string(),
                                     {"url.dll,FileProtocolHandler", "https://example.org/a b"}}));
  const std::string helper = testing::child_helper_path().string();
  platform::SystemOpener opener(2s);
  struct Case {
    const char* name;
    platform::OpenerCommand command;
    std::optional<platform::OpenerFailure> failure;
  };
  // The opener waits two seconds, so the helper that sleeps for four is still running when the
  // wait ends, and that counts as success. Of the programs that end in time, exit code 0 succeeds
  // and 3 is reported as rejected.
  const Case cases[] = {
      {"a program that ends well", {helper, {"exit", "0"}}, std::nullopt},
      {"a program that refuses", {helper, {"exit", "3"}}, platform::OpenerFailure::rejected},
      {"a program still running at the end of the wait", {helper, {"sleep", "4000"}}, std::nullopt},
      {"a bare name is never searched for", {"tavren_windows_child_helper.exe", {"exit", "0"}},
       platform::OpenerFailure::could_not_start},
  };
  for (const Case& c : cases) {
    auto ran = opener.run(c.command);
    EXPECT_EQ(ran.has_value(), !c.failure) << c.name;
    if (c.failure && !ran) {
      EXPECT_EQ(ran.error(), *c.failure) << c.name;
    }
  }
}

TEST(WindowsReveal, APathWithANulCharacterIsRefusedBeforeTheShellIsAsked) {
  // The length is given because a wide string built from the pointer alone would stop at the NUL,
  // leaving the 12 characters of "C:\logs\desk". With 22 it keeps the NUL and the "top.jsonl"
  // after it.
  auto revealed = reveal_diagnostic_log(fs::path(std::wstring(L"C:\\logs\\desk\0top.jsonl", 22)));
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), "The local diagnostic log path is not valid on Windows.");
}

}  // namespace
}  // namespace tavren
