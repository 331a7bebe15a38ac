/*
 * Tests the pages that hand a secret address to the browser: the address is written into a private
 * file, and the opener is given only that file's address. The fixture puts a script named xdg-open
 * first in PATH; it records its arguments and a copy of the page, which the tests read back
 * afterwards. Other tests cover which folders are refused, when pages are removed, where the
 * default folder lies and how the address is escaped in the HTML. The fixture's variables must be
 * in place before an opener runs.
 */
#include "platform/private_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/private_page_reader.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::PrivatePages;
using testing::ScopedVariable;

// Kept apart from the full address so that a test can search the recorded arguments for the token
// alone.
constexpr const char* session_token = "tvds.secret-session-part.secret-signature-part";
const std::string dashboard_address = std::string("http://127.0.0.1:43117/?desktop_embed=1#tavren-token=") + session_token;

// The browser opener as a program: records its arguments (NUL-terminated) and a copy of the file
// its one argument names, read while it runs.
constexpr const char* stand_in_opener = R"(#!/bin/sh
for argument in "$@"; do printf '%s\0' "$argument"; done > "$TAVREN_OPENER_RECORD.args"
cat "${1#file://}" > "$TAVREN_OPENER_RECORD.page" 2>/dev/null
exit "${TAVREN_OPENER_EXIT:-0}"
)";

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Uses lstat, so a link is reported as a link and not as what it points to. The result holds both
// the file type and the permission bits; callers mask with 07777 to compare the latter.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  // With an error code the iterator of a folder that can't be opened is simply the end, so a
  // missing folder gives an empty list instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
  return found;
}

// Polls every 20 ms until the condition holds or the limit passes. The last check after the loop
// counts a change that came during the final sleep, and means the condition is tested at least
// once even with a limit of zero.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The members are built before the constructor body runs, so PATH already names the bin folder
// when the script is put there. The pages folder is deliberately not created: tests either let the
// code make it or prepare it themselves.
class PrivatePageTest : public ::testing::Test {
 protected:
  PrivatePageTest() {
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << stand_in_opener;
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }

  std::vector<std::string> recorded_arguments() const {
    // The script ends each argument with a NUL, so an argument holding spaces or newlines still
    // counts as one.
    return testing::nul_terminated_pieces(read_file(dir / "record.args"));
  }

  // The order of these members matters: the paths and variables below are derived from the
  // directory, and they are destroyed before it.
  testing::TempDir dir;
  fs::path folder = dir / "pages";
  fs::path bin = dir / "bin";
  // The system folders stay in PATH because the script itself needs cat.
  ScopedVariable path{"PATH", bin.string() + ":/usr/bin:/bin"};
  ScopedVariable record{"TAVREN_OPENER_RECORD", (dir / "record").string()};
  ScopedVariable exit_code{"TAVREN_OPENER_EXIT", "0"};
};

TEST_F(PrivatePageTest, APageOnlyTheUserCanReadInAFolderOnlyTheUserCanEnter) {
  const mode_t previous_umask = ::umask(0);  // the modes may not depend on the caller's mask
  PrivatePages pages(folder, 1h);
  const auto page = pages.write(dashboard_address);
  ::umask(previous_umask);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->parent_path(), folder);
  EXPECT_TRUE(S_ISDIR(mode_of(folder)));
  // With a mask of 0, a folder made with mode 0777 would show up here as 0777, so 0700 has to come
  // from the code under test itself.
  EXPECT_EQ(mode_of(folder) & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(mode_of(*page)));
  EXPECT_EQ(mode_of(*page) & 07777, 0600u);
  EXPECT_EQ(page->filename().string().find("tavren-token"), std::string::npos);
  // Reads the address back out of the written page, which shows that the file on disk is complete
  // and leads where it should.
  EXPECT_EQ(testing::address_behind_page("file://" + page->string()), dashboard_address);

  const auto second = pages.write(dashboard_address);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *page) << "every page has a name of its own";
}

TEST_F(PrivatePageTest, AFolderThatIsNotPrivateToTheUserIsRefused) {
  struct Case {
    const char* label;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
  };
  // The first two folders end up with modes 0705 and 0710: a single bit outside the owner's is
  // enough for refusal. The link points to a folder that is private in itself, so only the link
  // can be the reason.
  const Case cases[] = {
      {"a folder others can enter", [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
       }},
      {"a folder the group can enter", [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec);
       }},
      {"a link to a private folder", [](const fs::path& f, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, f);
       }},
      {"a file in its place", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }},
  };
  for (const auto& test : cases) {
    // A new base for each case, since each one puts something different at the same relative path.
    testing::TempDir base;
    const fs::path refused = base / "pages";
    test.prepare(refused, base / "elsewhere");
    PrivatePages pages(refused, 1h);
    const auto page = pages.write(dashboard_address);
    ASSERT_FALSE(page.has_value()) << test.label;
    EXPECT_NE(page.error().find(refused.string()), std::string::npos) << test.label << ": " << page.error();
    // This follows links, so the linked folder is looked into as well; only the plain file is
    // skipped.
    if (fs::is_directory(refused)) {
      EXPECT_TRUE(files_in(refused).empty()) << test.label;
    }
    if (fs::exists(base / "elsewhere")) {
      EXPECT_TRUE(files_in(base / "elsewhere").empty()) << test.label;
    }

    platform::SystemOpener opener;
    EXPECT_EQ(pages.open(opener, dashboard_address), std::unexpected(platform::OpenerFailure::page_not_written))
        << test.label;
    // The script writes this file whenever it runs, and nothing else in this test opens a page, so
    // its absence proves that the opener was not started.
    EXPECT_FALSE(fs::exists(dir / "record.args")) << test.label << ": the opener ran";
  }
}

TEST_F(PrivatePageTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // The mode stays 0700, so the owner is the only thing left to refuse. The test runs as root,
  // which could write there anyway; a failed write therefore can't explain the refusal.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  PrivatePages pages(folder, 1h);
  const auto page = pages.write(dashboard_address);
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().find("another user"), std::string::npos) << page.error();
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(PrivatePageTest, TheOpenerGetsTheFileAddressAndNeverTheSecret) {
  PrivatePages pages(folder, 1h);
  platform::SystemOpener opener;
  ASSERT_TRUE(pages.open(opener, dashboard_address).has_value());
  const auto arguments = recorded_arguments();
  // Command lines can be read by other processes, which is why the token may appear in the page
  // but not in this argument.
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_TRUE(arguments[0].starts_with("file://" + folder.string() + "/")) << arguments[0];
  EXPECT_EQ(arguments[0].find(session_token), std::string::npos) << arguments[0];
  EXPECT_EQ(arguments[0].find("tavren-token"), std::string::npos) << arguments[0];
  EXPECT_EQ(read_file(dir / "record.page"), platform::private_page_html(dashboard_address))
      << "the page is there while the opener runs";
}

TEST_F(PrivatePageTest, PagesAreRemovedAfterTheirLifetimeWhenTheOpenerFailsAndAtTheEnd) {
  {
    PrivatePages pages(folder, 100ms);
    // The object is still alive while the test waits, so the removal comes from the 100 ms
    // lifetime and not from the destructor.
    const auto page = pages.write(dashboard_address);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(eventually([&] { return !fs::exists(*page); })) << "still there after its lifetime";
  }
  {
    PrivatePages pages(folder, 1h);
    // Replaces the fixture's exit code 0 for this block only; the script still copies the page
    // before it exits with 3.
    ScopedVariable failing{"TAVREN_OPENER_EXIT", "3"};
    platform::SystemOpener opener;
    EXPECT_EQ(pages.open(opener, dashboard_address), std::unexpected(platform::OpenerFailure::rejected));
    EXPECT_FALSE(read_file(dir / "record.page").empty()) << "the opener saw the page";
    // With a lifetime of an hour, expiry can't be what emptied the folder.
    EXPECT_TRUE(files_in(folder).empty()) << "a page no browser took is removed at once";
  }
  std::vector<fs::path> written;
  {
    PrivatePages pages(folder, 1h);
    for (int i = 0; i < 3; ++i) written.push_back(pages.write(dashboard_address).value());
    for (const auto& page : written) EXPECT_TRUE(fs::exists(page));
  }
  EXPECT_TRUE(files_in(folder).empty()) << "the pages still there are removed at the end";

  // The end of the process (or a termination signal) removes them without destructors.
  PrivatePages kept(folder, 1h);
  // The object stays in scope past the last check, so the page can only vanish through the call
  // below. That call takes no object and has to reach the pages through state shared by the whole
  // process.
  const auto page = kept.write(dashboard_address);
  ASSERT_TRUE(page.has_value());
  platform::remove_private_pages_now();
  EXPECT_FALSE(fs::exists(*page));
}

TEST_F(PrivatePageTest, TheDefaultFolderIsInThePrivateRuntimeDirectoryElseInTheDataDirectory) {
  const fs::path runtime = dir / "runtime";
  const fs::path data = dir / "data";
  fs::create_directories(runtime);
  // The data directory is not created here, so the cases that fall back to it also need its
  // missing parents made.
  ScopedVariable data_home{"XDG_DATA_HOME", data.string()};
  struct Case {
    const char* label;
    std::optional<std::string> runtime_variable;
    fs::perms runtime_mode;
    fs::path expected;
  };
  const Case cases[] = {
      {"a private runtime directory", runtime.string(), fs::perms::owner_all, runtime / "orvel-tavren-desktop-pages"},
      {"a runtime directory others can enter", runtime.string(), fs::perms::owner_all | fs::perms::others_exec,
       data / "orvel-tavren-desktop-pages"},
      {"a relative runtime directory", "runtime", fs::perms::owner_all, data / "orvel-tavren-desktop-pages"},
      {"no runtime directory", std::nullopt, fs::perms::owner_all, data / "orvel-tavren-desktop-pages"},
  };
  for (const auto& test : cases) {
    // All cases share one directory, so the mode is replaced each time; the second case leaves it
    // at 0701, which is enough to turn it down.
    fs::permissions(runtime, test.runtime_mode, fs::perm_options::replace);
    ScopedVariable variable{"XDG_RUNTIME_DIR", test.runtime_variable};
    const auto folder_chosen = platform::default_private_page_folder();
    ASSERT_TRUE(folder_chosen.has_value()) << test.label;
    EXPECT_EQ(*folder_chosen, test.expected) << test.label;

    // The process's own pages follow it, and the data directory's parents are made.
    platform::SystemOpener opener;
    ASSERT_TRUE(platform::open_secret_address(opener, dashboard_address).has_value()) << test.label;
    // The script overwrites its record on every run, so this holds the arguments of the current
    // case alone.
    const auto arguments = recorded_arguments();
    ASSERT_EQ(arguments.size(), 1u) << test.label;
    EXPECT_TRUE(arguments[0].starts_with("file://" + test.expected.string() + "/")) << test.label << ": " << arguments[0];
    EXPECT_EQ(mode_of(test.expected) & 07777, 0700u) << test.label;
  }
}

TEST(PrivatePageHtml, TheAddressCannotBreakOutOfTheRefreshOrTheScript) {
  // The last address carries both kinds of quotes, a script element, an escape sequence and a
  // comment opening, each of which could end the attribute or the script if it were copied
  // unescaped.
  const std::string addresses[] = {
      dashboard_address,
      "https://example.test/handoff?callback=http%3A%2F%2F127.0.0.1%3A4000%2Fcb&token=abc",
      R"(http://127.0.0.1:1/?q="'><script>alert(1)</script>&x=\u0022</script><!--)",
  };
  for (const auto& address : addresses) {
    testing::TempDir folder;
    const std::string page = platform::private_page_html(address);
    std::ofstream(folder / "page.html") << page;
    EXPECT_EQ(testing::address_behind_page("file://" + (folder / "page.html").string()), address) << address;
    // The page has one script element of its own. A second "<script" could only come from an
    // address that was copied in raw.
    std::size_t scripts = 0;
    for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
    EXPECT_EQ(scripts, 1u) << page;
    // The first and last match are the same when there is only one closing tag, so the address
    // can't have ended the script early.
    EXPECT_EQ(page.find("</script"), page.rfind("</script")) << page;
    const auto refresh = page.find("content=\"0;url=");
    ASSERT_NE(refresh, std::string::npos) << page;
    // The text searched for above is 15 characters long, so this starts at the first character of
    // the address. The next quote must be the one that closes the tag; a raw quote inside the
    // address would be found first and not be followed by ">".
    const auto refresh_end = page.find('"', refresh + 15);
    EXPECT_EQ(page.compare(refresh_end, 2, "\">"), 0) << "the address ends the attribute: " << page;
  }
}

}  // namespace
}  // namespace tavren
