// The Desktop's updater: the feed, the install form on disk, what a package must be to install,
// and the whole road over a real loopback HTTPS server with packages signed by a minisign key made
// for the test.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_reading.h"
#include "support/desktop_package.h"
#include "support/loopback_https_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_certificate_authority.h"
#include "support/test_trust.h"
#include "unit/platform/minisign_tool.h"
#include "unit/platform/process_test_support.h"
#include "updates/desktop_update/updater.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The installer takes the executable's name from the layout, but no test hands it the library's
// name, so library_name has to equal the name the installer looks for; a package without that file
// is refused.
constexpr const char* executable_name = "orvel-tavren-desktop";
constexpr const char* library_name = "liborvel_tavren_desktop_lib.so";

// Both arguments are pasted in unescaped, so a test can build a feed that is slightly malformed.
// platforms is JSON text and brings its own brackets, for example "[" + entry + "]". Each raw
// string ends at its first )" pair, which is why a lone quote can stand just before it.
std::string feed_text(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","pub_date":"2026-12-01T00:00:00Z","notes":"Fixes.","platforms":)" +
         platforms + "}";
}
std::string platform_entry(const std::string& platform, const std::string& url, std::uint64_t size,
                           const std::string& signature) {
  // Built with the JSON library rather than pasted, because a real minisign signature spans
  // several lines and its line breaks must be escaped to stay inside a JSON string.
  return nlohmann::json{{"platform", platform}, {"url", url}, {"size", size}, {"signature", signature}}.dump();
}

TEST(DesktopUpdateFeed, ReadsByTheTable) {
  // A fixed platform, not the one the test runs on, so the table gives the same answers on any
  // machine.
  const std::string here = "linux-x86_64";
  const std::string entry = platform_entry(here, "https://example.test/p.tar.gz", 10, "sig");
  struct Case {
    const char* name;
    std::string text;
    std::string running;
    enum { offer, none, error } outcome;
  };
  // Versions order by release rules: 3.0.96 comes before 3.0.97-rc.1, which comes before 3.0.97. A
  // candidate is therefore an offer to 3.0.96, and the finished release is an offer to
  // 3.0.97-rc.2. A newer version with no package for the platform is an error, not "none", so it
  // cannot be mistaken for being up to date.
  const Case cases[] = {
      {"newer", feed_text("3.0.97", "[" + entry + "]"), "3.0.96", Case::offer},
      {"newer with a leading v", feed_text("v3.0.97", "[" + entry + "]"), "3.0.96", Case::offer},
      {"a release candidate after the release before it", feed_text("3.0.97-rc.1", "[" + entry + "]"), "3.0.96",
       Case::offer},
      {"the same version", feed_text("3.0.96", "[" + entry + "]"), "3.0.96", Case::none},
      {"an older version", feed_text("3.0.95", "[" + entry + "]"), "3.0.96", Case::none},
      {"the release of a running candidate", feed_text("3.0.97", "[" + entry + "]"), "3.0.97-rc.2", Case::offer},
      {"newer, no package for this platform",
       feed_text("3.0.97", "[" + platform_entry("windows-x86_64", "https://e/p", 1, "s") + "]"), "3.0.96", Case::error},
      {"a version that does not read", feed_text("3.0", "[" + entry + "]"), "3.0.96", Case::error},
      {"a version with white space before it", feed_text(" 3.0.97", "[" + entry + "]"), "3.0.96", Case::error},
      {"a version with white space after it", feed_text("3.0.97 ", "[" + entry + "]"), "3.0.96", Case::error},
      {"a package of 0 bytes", feed_text("3.0.97", "[" + platform_entry(here, "https://e/p", 0, "s") + "]"), "3.0.96",
       Case::error},
      {"a key given twice", R"({"version":"3.0.97","version":"3.0.98","platforms":[]})", "3.0.96", Case::error},
      {"text after the object", feed_text("3.0.97", "[" + entry + "]") + " x", "3.0.96", Case::error},
      {"no platforms", R"({"version":"3.0.97"})", "3.0.96", Case::error},
      {"a size that is text", feed_text("3.0.97", R"([{"platform":"linux-x86_64","url":"https://e/p","size":"10","signature":"s"}])"),
       "3.0.96", Case::error},
      {"not JSON", "<html>", "3.0.96", Case::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer has two layers: the outer one says whether the feed could be read, the inner one
    // whether it holds a release to offer. Being up to date is a successful read with an empty
    // inside.
    const auto read = parse_desktop_update_feed(c.text, c.running, here);
    switch (c.outcome) {
      case Case::offer:
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(*read);
        // These three values come from entry above, so an offer row must use that entry for its
        // platform.
        EXPECT_EQ((*read)->url, "https://example.test/p.tar.gz");
        EXPECT_EQ((*read)->size, 10u);
        EXPECT_EQ((*read)->signature, "sig");
        break;
      case Case::none:
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(*read);
        break;
      case Case::error:
        ASSERT_FALSE(read);
        EXPECT_FALSE(read.error().empty());
        break;
    }
  }
}

// An installed copy: <root>/orvel-tavren-desktop-3.0.96/ with the executable and the library,
// and <root>/current pointing at it.
struct InstalledCopy {
  explicit InstalledCopy(const fs::path& where) : root(where / "install") {
    // Creates the install root too, as the parent of the running copy's folder.
    fs::create_directories(running);
    // The installed program is a plain shell script. That is enough for a copy being updated,
    // whereas a package whose executable is a script is refused.
    write_program(running / executable_name, "3.0.96");
    std::ofstream(running / library_name) << testing::stand_in_library("3.0.96");
    // The link's target is a bare folder name relative to the root, the form current_target() is
    // compared with, so no temporary path appears in the expected values.
    fs::create_directory_symlink("orvel-tavren-desktop-3.0.96", root / "current");
  }
  static void write_program(const fs::path& path, const std::string& version) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its mode is changed.
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Asks for the layout through the current link, as a started program would. It throws because
  // the gtest ASSERT macros work only in functions returning void; gtest reports the exception as
  // a failure of the test.
  DesktopInstallLayout layout() const {
    auto found = find_desktop_install_layout(root / "current" / executable_name);
    if (!found) throw std::runtime_error(found.error());
    return *found;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reads the text stored in the link without resolving it, so it also tells a relative target
  // from an absolute one.
  fs::path current_target() const { return fs::read_symlink(root / "current"); }
  // The install root as it was, the running copy's files byte for byte.
  void expect_unchanged() const {
    // The listing includes hidden names, so a half-unpacked folder or a pending record left in the
    // root by a refused install fails here.
    EXPECT_EQ(entries(), (std::vector<std::string>{"current", "orvel-tavren-desktop-3.0.96"}));
    EXPECT_EQ(current_target(), "orvel-tavren-desktop-3.0.96");
    EXPECT_EQ(*platform::read_small_file(running / library_name, 4096), testing::stand_in_library("3.0.96"));
  }

  // root must stay declared before running: members are initialised in declaration order and
  // running is built from root.
  fs::path root;
  fs::path running = root / "orvel-tavren-desktop-3.0.96";
};

// The Python interpreter itself, found once: a version manager's launcher in front of it takes
// seconds per start on a loaded machine, and the tests start it for every package.
fs::path python_interpreter() {
  // Initialised on the first call and kept for the process. If the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static const fs::path interpreter = [] {
    const auto launcher = testing::find_program("python3");
    if (!launcher) throw std::runtime_error("python3 is not installed");
    TempDir temp;
    const auto named = temp.path() / "interpreter";
    // The path comes back through a file because only the tool's exit status is looked at here.
    // With -c, sys.argv[0] is "-c" itself, so the file name is sys.argv[1].
    if (testing::run_tool(*launcher, {"-c", "import sys; open(sys.argv[1], 'w').write(sys.executable)", named.string()}) != 0) {
      return *launcher;
    }
    const auto text = platform::read_small_file(named, 4096);
    // Python can leave sys.executable empty when it cannot tell its own path; the launcher is
    // slower but still works.
    return text && !text->empty() ? fs::path(*text) : *launcher;
  }();
  return interpreter;
}

// Writes a gzip-compressed tar archive with Python's tarfile, which writes any member a hostile
// package could hold. Each member: "file:<name>:<text>", "exe:<name>:<text>", "copy:<name>:<file>"
// and "execopy:<name>:<file>" (the bytes of a file), "zeros:<name>:<count>", "mode:<name>:<octal>"
// (a file of that mode), "dir:<name>", "dirmode:<name>:<octal>", "link:<name>:<target>",
// "fifo:<name>".
void write_archive(const fs::path& archive, const std::vector<std::string>& members) {
  // Splitting at most twice lets the last part hold colons, but a member name cannot.
  // "link:top/self:." becomes kind link, name top/self, target "." . TarInfo keeps the name as
  // given, so "../escaped" reaches the archive unchanged. For "mode" the third part is the octal
  // mode, so the data taken from it is dropped again and the file is empty. Members are written in
  // argument order, which the link tests depend on.
  std::string script =
      "import io, sys, tarfile\n"
      "out = tarfile.open(sys.argv[1], 'w:gz')\n"
      "for member in sys.argv[2:]:\n"
      "    kind, name, *rest = member.split(':', 2)\n"
      "    info = tarfile.TarInfo(name)\n"
      "    data = (rest[0] if rest else '').encode()\n"
      "    if kind in ('copy', 'execopy'):\n"
      "        data = open(rest[0], 'rb').read()\n"
      "    if kind == 'zeros':\n"
      "        data = bytes(int(rest[0]))\n"
      "    if kind in ('file', 'exe', 'copy', 'execopy', 'zeros', 'mode'):\n"
      "        info.size = len(data); info.mode = 0o755 if kind in ('exe', 'execopy') else 0o644\n"
      "        if kind == 'mode': info.size = 0; data = b''; info.mode = int(rest[0], 8)\n"
      "        out.addfile(info, io.BytesIO(data))\n"
      "    elif kind in ('dir', 'dirmode'):\n"
      "        info.type = tarfile.DIRTYPE; info.mode = int(rest[0], 8) if rest else 0o755; out.addfile(info)\n"
      "    elif kind == 'link':\n"
      "        info.type = tarfile.SYMTYPE; info.linkname = rest[0]; out.addfile(info)\n"
      "    elif kind == 'fifo':\n"
      "        info.type = tarfile.FIFOTYPE; out.addfile(info)\n"
      "out.close()\n";
  std::vector<std::string> arguments = {"-c", script, archive.string()};
  arguments.insert(arguments.end(), members.begin(), members.end());
  // ASSERT_EQ needs a void function, and a failure returns from write_archive only, so the calling
  // test goes on and fails later as well.
  ASSERT_EQ(testing::run_tool(python_interpreter(), arguments), 0);
}

// Stand-in program files in a folder of their own, for packages to copy.
struct StandIns {
  // The folder lies beside "install", not in it, so it never shows up in InstalledCopy::entries().
  explicit StandIns(const fs::path& where) : folder(where / "stand-ins") {
    fs::create_directories(folder);
    write("exe", testing::stand_in_executable());
    write("exe-other-machine", testing::stand_in_executable(true));
    write("script", "#!/bin/sh\necho 3.0.97\n");
    // lib() finds a file by its suffix, so a version used in a package must be listed here;
    // otherwise the Python script cannot open the file and write_archive fails.
    for (const auto* version : {"3.0.90", "3.0.96", "3.0.97", "3.0.97-rc.1", "3.0.99"}) write(std::string("lib-") + version, testing::stand_in_library(version));
    write("lib-other-machine", testing::stand_in_library("3.0.97", true));
    // A valid machine header with no version marker, so the refusal must come from the missing
    // version and not from the file's format.
    write("lib-no-version", testing::machine_header() + "library");
    write("lib-two-versions", testing::stand_in_library("3.0.97") + testing::stand_in_library("3.0.98"));
    // The marker across the boundary of the reader's 1 MiB pieces.
    write("lib-marker-on-a-boundary", testing::machine_header() + std::string((1 << 20) - 80, 'x') +
                                          std::string(testing::stand_in_library("3.0.97")).substr(sizeof(Elf64_Ehdr)));
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // archive script reads them.
  void write(const std::string& name, const std::string& bytes) const { std::ofstream(folder / name, std::ios::binary) << bytes; }
  // Gives the member mode 0755 through "execopy"; the same file sent with "copy" gets 0644 and is
  // refused as an executable.
  std::string exe(const std::string& member, const std::string& file = "exe") const {
    return "execopy:" + member + ":" + (folder / file).string();
  }
  // version is simply what follows "lib-" in the file name, so "no-version" and "two-versions"
  // select the odd libraries too.
  std::string lib(const std::string& member, const std::string& version = "3.0.97") const {
    return "copy:" + member + ":" + (folder / ("lib-" + version)).string();
  }
  // A package of the program at `version`, at the top or in one top folder.
  std::vector<std::string> good_members(const std::string& prefix, const std::string& version = "3.0.97") const {
    // prefix is empty or ends in a slash. The link's target is read from the link's own folder, so
    // resources/lib.so with "../" leads back to the library beside the executable. Other tests
    // rely on this list: the library is the second member, and there are four entries in all.
    return {exe(prefix + executable_name), lib(prefix + library_name, version), "dir:" + prefix + "resources",
            "link:" + prefix + "resources/lib.so:../" + library_name};
  }
  fs::path folder;
};

TEST(DesktopInstall, UnpacksBesideTheRunningCopyAndSwitchesTheStablePath) {
  // Both package shapes must give the same installed folder: a single top folder is dropped, so
  // the library is found directly under current either way.
  for (const std::string prefix : {"", "orvel-tavren-desktop/"}) {
    SCOPED_TRACE(prefix.empty() ? "files at the top" : "one top folder");
    TempDir temp;
    InstalledCopy copy(temp.path());
    const StandIns stand_ins(temp.path());
    const auto package = temp.path() / "package.tar.gz";
    write_archive(package, stand_ins.good_members(prefix));

    const auto installed = install_desktop_package(copy.layout(), package, "3.0.97");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, copy.root / "orvel-tavren-desktop-3.0.97");
    EXPECT_EQ(copy.current_target(), "orvel-tavren-desktop-3.0.97");
    EXPECT_EQ(*platform::read_small_file(copy.root / "current" / library_name, 4096), testing::stand_in_library("3.0.97"));
    EXPECT_TRUE(fs::exists(copy.running / executable_name));  // the previous version is kept
    // The switch waits for the new copy's confirmation beside the link.
    EXPECT_EQ(copy.entries(), (std::vector<std::string>{"current", "current.pending.json", "orvel-tavren-desktop-3.0.96",
                                                        "orvel-tavren-desktop-3.0.97"}));
    // The path asked about is the old version's own folder, yet the answer goes through current,
    // so a restart starts the new version and not the one still running.
    EXPECT_EQ(desktop_restart_executable(copy.running / executable_name), copy.root / "current" / executable_name);
  }
}

TEST(DesktopInstall, ASecondInstallOfTheSameVersionTakesAFreshFolder) {
  TempDir temp;
  InstalledCopy copy(temp.path());
  const StandIns stand_ins(temp.path());
  const auto package = temp.path() / "package.tar.gz";
  write_archive(package, stand_ins.good_members(""));
  ASSERT_TRUE(install_desktop_package(copy.layout(), package, "3.0.97"));
  // By now current points at the first install, so layout() is read through that copy. Its folder
  // is the one in use and must not be written over, hence a new folder with "-2" after the
  // version.
  const auto again = install_desktop_package(copy.layout(), package, "3.0.97");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->filename(), "orvel-tavren-desktop-3.0.97-2");
  EXPECT_EQ(copy.current_target(), "orvel-tavren-desktop-3.0.97-2");
}

TEST(DesktopInstall, RefusesPackagesByTheTableAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::string version = "3.0.97";
  };
  // Shared by the rows and kept apart from their own temporary folders, since each row starts from
  // a fresh installed copy.
  TempDir stand_in_folder;
  const StandIns stand_ins(stand_in_folder.path());
  // exe and lib alone make an acceptable package, so a row that adds a member to them is refused
  // for that member.
  const std::string exe = stand_ins.exe(executable_name);
  const std::string lib = stand_ins.lib(library_name);
  // The link rows need targets resolved through other links, not just counted as text. In the
  // first chain a/up leads to the package's top, so a/up/../escaped lands one level above it,
  // though as text it reads a/escaped. In the second, b is written before the a/c it passes
  // through, so it cannot be judged when it is met. For a/./out, counting "." as a folder would
  // make "../../escaped" look as if it stayed inside.
  const Case cases[] = {
      {"no executable", {lib}},
      {"no library", {exe}},
      {"an executable that cannot run", {"copy:" + std::string(executable_name) + ":" + (stand_ins.folder / "exe").string(), lib}},
      {"a path that climbs out", {exe, lib, "file:../escaped:x"}},
      {"a path that climbs out midway", {exe, lib, "file:resources/../../escaped:x"}},
      {"an absolute path", {exe, lib, "file:" + (fs::temp_directory_path() / "tavren-escaped").string() + ":x"}},
      {"a link out of the folder", {exe, lib, "link:outside:../../escaped"}},
      {"an absolute link", {exe, lib, "link:outside:/etc"}},
      {"a link below a \".\" folder, one level short", {exe, lib, "link:a/./out:../../escaped"}},
      {"a chain of links, each inside, that leads out", {exe, lib, "dir:a", "link:a/up:..", "link:out:a/up/../escaped"}},
      {"a chain through a link to a link", {exe, lib, "link:b:a/c", "dir:a", "link:a/c:..", "link:d:b/../escaped"}},
      {"a link that names itself", {exe, lib, "link:loop:loop"}},
      {"a write through a link", {exe, lib, "link:dir:..", "file:dir/escaped:x"}},
      {"a special file", {exe, lib, "fifo:pipe"}},
      {"a version that cannot name a folder", {exe, lib}, "../3.0.97"},
      {"an executable for another machine", {stand_ins.exe(executable_name, "exe-other-machine"), lib}},
      {"an executable that is a script", {stand_ins.exe(executable_name, "script"), lib}},
      {"a library for another machine", {exe, "copy:" + std::string(library_name) + ":" + (stand_ins.folder / "lib-other-machine").string()}},
      {"a library of an older version", {exe, stand_ins.lib(library_name, "3.0.90")}},
      {"a library that tells no version", {exe, stand_ins.lib(library_name, "no-version")}},
      {"a library that tells two versions", {exe, stand_ins.lib(library_name, "two-versions")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    InstalledCopy copy(temp.path());
    const auto package = temp.path() / "package.tar.gz";
    write_archive(package, c.members);

    const auto installed = install_desktop_package(copy.layout(), package, c.version);
    ASSERT_FALSE(installed);
    EXPECT_FALSE(installed.error().empty());
    copy.expect_unchanged();
    // The version folder is temp/install/<version>, so "../escaped" would land in the root, where
    // expect_unchanged() sees it, and "../../escaped" would land here, in temp.
    EXPECT_FALSE(fs::exists(temp.path() / "escaped"));
    // One level higher still, beside the temporary folder itself, for a path that climbs three
    // levels.
    EXPECT_FALSE(fs::exists(copy.root.parent_path().parent_path() / "escaped"));
  }
  // The error_code form keeps a file system error from throwing; the absolute path lies outside
  // the rows' folders, so it is checked once at the end.
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "tavren-escaped", ignored));
}

TEST(DesktopInstall, LinksThatStayInsideAndAMarkerAcrossAReadBoundaryInstall) {
  TempDir temp;
  InstalledCopy copy(temp.path());
  const StandIns stand_ins(temp.path());
  auto members = stand_ins.good_members("top/");
  // Replaces the library, the second of the good members. With a 64-byte ELF header the filler
  // ends at 64 + 1048576 - 80 = 1048560, so what follows begins 16 bytes before the 1 MiB mark and
  // runs across it. A reader that searched each piece alone would miss a marker split there.
  members[1] = "copy:top/" + std::string(library_name) + ":" + (stand_ins.folder / "lib-marker-on-a-boundary").string();
  // From top/a/b, "../.." is top, so a/b/up is the package's top, and a/up, which goes through it,
  // is top/resources. The dangling link and the link to its own folder are accepted as well: a
  // target need not exist, it only has to stay inside.
  members.insert(members.end(), {"dir:top/a/./b", "link:top/a/./b/up:../..", "link:top/a/up:../a/b/up/resources",
                                 "link:top/dangling:a/none/of/this", "link:top/self:."});
  const auto package = temp.path() / "package.tar.gz";
  write_archive(package, members);
  const auto installed = install_desktop_package(copy.layout(), package, "3.0.97");
  ASSERT_TRUE(installed) << installed.error();
  // canonical() follows the whole chain on disk, which shows that the links still work after the
  // top folder was dropped and not merely that they were accepted.
  EXPECT_EQ(fs::canonical(*installed / "a" / "up"), fs::canonical(*installed / "resources"));
}

TEST(DesktopInstall, ModesAreMaskedToTheApplicationsOwn) {
  TempDir temp;
  InstalledCopy copy(temp.path());
  const StandIns stand_ins(temp.path());
  auto members = stand_ins.good_members("");
  // The folder "closed" comes before the file inside it, so unpacking must be able to write into a
  // folder whose archived mode allows nothing.
  members.insert(members.end(), {"mode:setuid:4777", "mode:setgid:2755", "mode:shared:0666", "mode:locked:0000",
                                 "dirmode:sticky:1777", "dirmode:closed:0000", "mode:closed/inside:0644"});
  const auto package = temp.path() / "package.tar.gz";
  write_archive(package, members);
  const auto installed = install_desktop_package(copy.layout(), package, "3.0.97");
  ASSERT_TRUE(installed) << installed.error();
  // The numbers fit a mask of 0755 with the owner's access added back, 0600 for files and 0700 for
  // folders: 4777 gives 0755, 0666 gives 0644, a locked file 0600 and a closed folder 0700.
  const std::pair<const char*, mode_t> expected[] = {
      {executable_name, 0755}, {"setuid", 0755}, {"setgid", 0755},  {"shared", 0644},
      {"locked", 0600},        {"sticky", 0755}, {"closed", 0700}, {"closed/inside", 0644},
  };
  for (const auto& [name, mode] : expected) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::lstat((*installed / name).c_str(), &info), 0);
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so one that survived
    // would show up here.
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
}

TEST(DesktopInstall, RefusesPastTheCapsOnBytesAndEntries) {
  TempDir temp;
  InstalledCopy copy(temp.path());
  const StandIns stand_ins(temp.path());
  const auto good = stand_ins.good_members("");  // four entries
  std::uint64_t program_bytes = 0;
  // Counts file contents only, since the folder and the link in the good package hold none. This
  // lets the first two rows sit exactly at the cap and one byte past it.
  for (const auto* file : {"exe", "lib-3.0.97"}) program_bytes += fs::file_size(stand_ins.folder / file);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    DesktopUnpackLimits limits;
    bool installs;
  };
  // The byte cap applies to unpacked data: 16777216 zeros are 16 MiB, which compress to far less
  // than the 1 MiB cap but are still refused. For entries, the four good members plus one folder
  // make 5, at the cap, and a second folder makes 6.
  const Case cases[] = {
      {"bytes at the cap", {"zeros:filler:1000"}, {.max_bytes = program_bytes + 1000, .max_entries = 100}, true},
      {"one byte past the cap", {"zeros:filler:1001"}, {.max_bytes = program_bytes + 1000, .max_entries = 100}, false},
      {"a large file that compresses to little", {"zeros:filler:16777216"}, {.max_bytes = 1 << 20, .max_entries = 100}, false},
      {"entries at the cap", {"dir:d1"}, {.max_bytes = 1 << 20, .max_entries = 5}, true},
      {"one entry past the cap", {"dir:d1", "dir:d2"}, {.max_bytes = 1 << 20, .max_entries = 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    InstalledCopy fresh(work.path());
    auto members = good;
    members.insert(members.end(), c.extra.begin(), c.extra.end());
    const auto package = work.path() / "package.tar.gz";
    write_archive(package, members);
    const auto installed = install_desktop_package(fresh.layout(), package, "3.0.97", c.limits);
    EXPECT_EQ(installed.has_value(), c.installs) << (installed ? "" : installed.error());
    // A cap may be hit halfway through unpacking, so what was already written has to be gone
    // again.
    if (!c.installs) fresh.expect_unchanged();
  }
}

TEST(DesktopInstall, NotAnArchiveFails) {
  TempDir temp;
  InstalledCopy copy(temp.path());
  const auto package = temp.path() / "package.tar.gz";
  std::ofstream(package) << "not an archive at all";
  // The refusal has to come from reading the file itself, and it leaves the root as clean as a
  // refused archive does.
  EXPECT_FALSE(install_desktop_package(copy.layout(), package, "3.0.97"));
  copy.expect_unchanged();
}

TEST(DesktopInstallLayout, OnlyACopyBehindItsCurrentLinkUpdatesItself) {
  TempDir temp;
  InstalledCopy copy(temp.path());
  const auto layout = copy.layout();
  // The layout's root is a resolved path, so the expected one is made canonical too, in case the
  // temporary folder is itself reached through a link.
  EXPECT_EQ(layout.root, fs::canonical(copy.root));
  EXPECT_EQ(layout.executable_name, executable_name);
  EXPECT_EQ(desktop_stable_executable(layout), layout.root / "current" / executable_name);

  // A copy that was not installed in that form (a build folder, say).
  const auto loose = temp.path() / "loose";
  fs::create_directories(loose / "bin");
  InstalledCopy::write_program(loose / "bin" / executable_name, "3.0.96");
  const auto refused = find_desktop_install_layout(loose / "bin" / executable_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This copy of Orvel Tavren Desktop was not installed in a form that can update itself.");
  // Without an install layout there is no stable path, so the program restarts from where it was
  // started.
  EXPECT_EQ(desktop_restart_executable(loose / "bin" / executable_name), loose / "bin" / executable_name);

  // A link that points elsewhere.
  fs::create_directories(copy.root / "other");
  // Removes the link itself, not the folder it points to. The running copy is still there, but
  // current no longer leads to it, so switching the link would not be updating this copy.
  fs::remove(copy.root / "current");
  fs::create_directory_symlink("other", copy.root / "current");
  EXPECT_FALSE(find_desktop_install_layout(copy.running / executable_name));
}

TEST(DesktopInstallLayout, ACopyInAFolderThisUserCannotWriteIsTheSystemsToUpdate) {
  // Root is not held back by permission bits, so the refusal could not be brought about.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  TempDir temp;
  InstalledCopy copy(temp.path());
  // Mode 0500: the root can be listed and entered, so the layout can be read, but nothing can be
  // created or renamed in it.
  fs::permissions(copy.root, fs::perms::owner_read | fs::perms::owner_exec);
  const auto refused = find_desktop_install_layout(copy.running / executable_name);
  // Restored before the first ASSERT, which may return early; the temporary folder could not be
  // emptied while its install root is read-only.
  fs::permissions(copy.root, fs::perms::owner_all);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This copy of Orvel Tavren Desktop is updated by the system's package manager.");
}

// ---- the whole road over HTTPS ----

class FeedUpdater : public ::testing::Test {
 protected:
  // The check sits here and not in the constructor because gtest honours a skip from SetUp. The
  // constructor runs first, so the key and the package are made even for a skipped test.
  void SetUp() override { TAVREN_SKIP_UNLESS_TEST_AUTHORITY_IS_TRUSTED(); }
  FeedUpdater() {
    key = testing::make_minisign_key(temp.path(), "updates");
    package = temp.path() / "package.tar.gz";
    write_archive(package, stand_ins.good_members(""));
    // The signed comment names the file as the server addresses it, 3.0.97.tar.gz, not
    // package.tar.gz as it is called on disk.
    testing::sign_desktop_package(key, package, "3.0.97.tar.gz", "3.0.97");
  }

  // Reads the signature file afresh on each call, so after a package is written again it must be
  // signed before this is called.
  std::string signature_text() const { return *platform::read_small_file(package.string() + ".minisig", 4096); }
  // The size and signature are what the feed claims; they are not checked against the package,
  // which lets a test announce wrong ones. The platform is this machine's own, as the updater
  // looks for that entry.
  void serve(const std::string& package_url, std::uint64_t size, const std::string& signature,
             const std::string& version = "3.0.97") {
    const auto feed =
        feed_text(version, "[" + platform_entry(desktop_update_platform_key(), package_url, size, signature) + "]");
    server.set_route("/api/tavren/desktop/updater/latest.json", {.status = 200, .body = feed});
    // Serves the package from its file, always under this address, whatever version the feed
    // offers.
    server.set_route("/packages/3.0.97.tar.gz", {.status = 200, .body_file = package});
  }
  std::shared_ptr<DesktopUpdater> make_updater(const std::string& endpoint, const InstalledCopy& into,
                                               bool stable_channel = true) {
    FeedDesktopUpdaterOptions options;
    options.layout = into.layout();
    // 3.0.96 is the version InstalledCopy sets up, so the updater's idea of the running version
    // agrees with the disk.
    auto updater = make_feed_desktop_updater({endpoint, key.public_key_line, "3.0.96", stable_channel}, std::move(options));
    if (!updater) throw std::runtime_error(updater.error());
    return *updater;
  }
  std::shared_ptr<DesktopUpdater> make_updater(const std::string& endpoint) { return make_updater(endpoint, copy); }
  std::string endpoint() const { return server.https_base() + "/api/tavren/desktop/updater/latest.json?channel=stable"; }
  std::string package_url() const { return server.https_base() + "/packages/3.0.97.tar.gz"; }
  std::uint64_t package_size() const { return fs::file_size(package); }

  // The order of these members matters: copy and stand_ins are built from temp, and server and
  // ca_bundle from authority. Destruction runs the other way, so temp outlives whatever uses its
  // files.
  TempDir temp;
  InstalledCopy copy{temp.path()};
  StandIns stand_ins{temp.path()};
  testing::MinisignTestKey key;
  fs::path package;
  testing::TestCertificateAuthority authority;
  // Plain http is served as well, so a test that expects it to be refused cannot pass merely
  // because nothing was listening.
  testing::LoopbackHttpsServer server{authority.issue_server_certificate(), {.plain_http = true}};
  testing::ScopedVariable ca_bundle{"CURL_CA_BUNDLE", authority.certificate().string()};
};

TEST_F(FeedUpdater, ChecksDownloadsVerifiesAndInstalls) {
  serve(package_url(), package_size(), signature_text());
  auto updater = make_updater(endpoint());
  const auto offered = updater->check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "3.0.97");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  const auto installed = updater->download_and_install(**offered, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    // The callback gets the size of each piece, not a running total, so the sum must come to the
    // package's size; the total is the same number from the start.
    received += piece;
    announced = total;
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(received, package_size());
  EXPECT_EQ(announced, package_size());
  EXPECT_EQ(copy.current_target(), "orvel-tavren-desktop-3.0.97");
  EXPECT_EQ(copy.entries(), (std::vector<std::string>{"current", "current.pending.json", "orvel-tavren-desktop-3.0.96",
                                                      "orvel-tavren-desktop-3.0.97"}));
}

// A package correctly signed by the update key installs only as what its signature and its own
// contents say it is: the offered file, version and platform, newer than the running copy, of the
// channel asked.
TEST_F(FeedUpdater, InstallsOnlyWhatTheSignatureVouchesFor) {
  const std::string here = desktop_update_platform_key();
  // Picks whichever of the two names is not this machine's, so the signed platform never matches
  // by accident.
  const std::string elsewhere = here.ends_with("aarch64") ? "linux-x86_64" : "linux-aarch64";
  struct Case {
    const char* name;
    std::string offered;                        // the version the feed offers
    std::string library{};                        // the version the package's library tells; empty: offered
    std::string signed_version{};                 // the version in the signed comment; empty: offered
    std::string signed_file = "3.0.97.tar.gz";  // the package's address ends in this name
    std::string signed_platform{};                // empty: this platform
    std::string comment{};                        // set: the whole signed comment, in place of the form
    bool stable_channel = true;
    bool installs = false;
  };
  // Most refused rows break one agreement and keep the rest. With 3.0.90 signed as 3.0.99, feed
  // and signature agree and only the library's own version gives it away. The running version
  // agrees everywhere but is not newer. The extra "channel:stable" shows that the signed comment
  // must match as a whole, not just contain the names.
  const Case cases[] = {
      {.name = "the offered release", .offered = "3.0.97", .installs = true},
      {.name = "an older release offered as a newer one", .offered = "3.0.99", .library = "3.0.90", .signed_version = "3.0.90"},
      {.name = "an older release signed as the offered one", .offered = "3.0.99", .library = "3.0.90"},
      {.name = "the running version", .offered = "3.0.96"},
      {.name = "an older version", .offered = "3.0.90"},
      {.name = "another platform's package", .offered = "3.0.97", .signed_platform = elsewhere},
      {.name = "a signature for another version's file", .offered = "3.0.97", .signed_file = "3.0.99.tar.gz"},
      {.name = "a signature without the package's names", .offered = "3.0.97", .comment = "test signature"},
      {.name = "a signature with more than the package's names",
       .offered = "3.0.97",
       .comment = desktop_package_trusted_comment("3.0.97.tar.gz", "3.0.97", here) + " channel:stable"},
      {.name = "a release candidate on the stable channel", .offered = "3.0.97-rc.1"},
      {.name = "a release candidate on the beta channel",
       .offered = "3.0.97-rc.1",
       .stable_channel = false,
       .installs = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    InstalledCopy into(work.path());
    // The package is written again at the same path, so signing must follow, and serving must
    // follow that, because the signature covers these exact bytes.
    write_archive(package, stand_ins.good_members("", c.library.empty() ? c.offered : c.library));
    if (c.comment.empty()) {
      testing::sign_desktop_package(key, package, c.signed_file,
                                    c.signed_version.empty() ? c.offered : c.signed_version,
                                    c.signed_platform.empty() ? here : c.signed_platform);
    } else {
      // Signs with the row's own text as the comment, so the signature itself is valid and only
      // its wording can cause the refusal.
      testing::minisign_sign(key, package, c.comment);
    }
    serve(package_url(), package_size(), signature_text(), c.offered);
    auto updater = make_updater(endpoint(), into, c.stable_channel);
    // Built by hand instead of taken from check(), which offers nothing for the running or an
    // older version; those rows would otherwise never reach download_and_install().
    const DesktopRelease release{c.offered, "", "", package_url(), package_size(), signature_text()};

    const auto installed = updater->download_and_install(release, {});
    if (c.installs) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(into.current_target(), "orvel-tavren-desktop-" + c.offered);
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_FALSE(installed.error().empty());
    into.expect_unchanged();
  }
}

TEST_F(FeedUpdater, ABuildWithoutAnUpdateKeySaysSo) {
  FeedDesktopUpdaterOptions options;
  // No layout is set in the options either, yet the refusal names the key.
  const auto updater = make_feed_desktop_updater({endpoint(), "", "3.0.96"}, std::move(options));
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error(), "This build has no update key.");
}

TEST_F(FeedUpdater, APackageWithOneChangedByteIsDeletedAndNothingIsUnpacked) {
  const auto signature = signature_text();
  {
    // Opening for both reading and writing keeps the contents; writing alone would empty the file.
    // The block closes the stream, so the change is on disk before the package is served.
    std::fstream bytes(package, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekg(static_cast<std::streamoff>(package_size() / 2));
    char byte = 0;
    bytes.read(&byte, 1);
    // Reading moved the position on by one, and a file stream needs a seek between a read and a
    // write.
    bytes.seekp(static_cast<std::streamoff>(package_size() / 2));
    // Flipping a bit always gives a different byte. The size stays the same, so the size check
    // passes and the signature is what must catch it.
    byte = static_cast<char>(byte ^ 0x01);
    bytes.write(&byte, 1);
  }
  serve(server.https_base() + "/packages/3.0.97.tar.gz", package_size(), signature);
  auto updater = make_updater(endpoint());
  const auto offered = updater->check();
  ASSERT_TRUE(offered && *offered);
  const auto installed = updater->download_and_install(**offered, {});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("The package's signature did not verify")) << installed.error();
  copy.expect_unchanged();
}

TEST_F(FeedUpdater, RefusesPlainHttpAndPackagesOfAnotherSize) {
  // A plain-http feed cannot even be built.
  FeedDesktopUpdaterOptions options;
  // The address is refused when the updater is made, before any request could be sent.
  const auto plain = make_feed_desktop_updater(
      {server.http_base() + "/api/tavren/desktop/updater/latest.json?channel=stable", key.public_key_line, "3.0.96"},
      std::move(options));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "The update feed address is not an https address.");

  struct Case {
    const char* name;
    std::string url;
    std::uint64_t size;
  };
  // The true size is announced one byte too low and one too high, so the download must match
  // exactly and not merely stay under a limit.
  const Case cases[] = {
      {"a plain-http package", server.http_base() + "/packages/3.0.97.tar.gz", package_size()},
      {"a package larger than announced", server.https_base() + "/packages/3.0.97.tar.gz", package_size() - 1},
      {"a package smaller than announced", server.https_base() + "/packages/3.0.97.tar.gz", package_size() + 1},
      {"a package the server does not have", server.https_base() + "/packages/missing.tar.gz", package_size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.url, c.size, signature_text());
    auto updater = make_updater(endpoint());
    const auto offered = updater->check();
    // The feed itself is still accepted in these rows; the address and size are put to the test
    // only by the download.
    ASSERT_TRUE(offered && *offered);
    EXPECT_FALSE(updater->download_and_install(**offered, {}));
    copy.expect_unchanged();
  }
  // The server would have answered over http, so a log with only https requests shows that the
  // plain address was refused without being contacted.
  for (const auto& request : server.requests()) EXPECT_EQ(request.scheme, "https") << request.target;
}

TEST_F(FeedUpdater, AFeedThatDoesNotAnswerWellIsAFailureText) {
  // One updater serves the three rows while the route changes under it, so a failed check must not
  // spoil the next one.
  auto updater = make_updater(endpoint());
  const std::pair<const char*, testing::HttpsRoute> cases[] = {
      {"server error", {.status = 500, .body = "oops"}},
      {"not JSON", {.status = 200, .body = "<html></html>"}},
      {"a redirect to plain http", testing::redirect_route(server.http_base() + "/api/tavren/desktop/updater/latest.json")},
  };
  for (const auto& [name, route] : cases) {
    SCOPED_TRACE(name);
    // Replaces the previous row's answer. In the redirect row the first request is https and only
    // the target is plain, so the rule has to hold for redirects as well as for the configured
    // address.
    server.set_route("/api/tavren/desktop/updater/latest.json", route);
    const auto answer = updater->check();
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
  }
}

}  // namespace
}  // namespace tavren
