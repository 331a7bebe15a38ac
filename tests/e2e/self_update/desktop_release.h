#pragma once

// What the Desktop's real self-update road needs around the running program: an install root in
// the updatable form, a signed package of another version of the program, the feed that offers
// it, and the page's way from the recovery screen to the update check. Shared by the self-update
// end-to-end test and the self-update benchmark.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "app/desktop_page.h"
#include "platform/file_reading.h"
#include "support/desktop_package.h"
#include "support/devtools_client.h"
#include "support/temp_dir.h"
#include "unit/platform/minisign_tool.h"
#include "unit/platform/process_test_support.h"
#include "updates/desktop_update/updater.h"

namespace tavren::testing {

inline constexpr const char* desktop_executable_name = "orvel-tavren-desktop";
inline constexpr const char* desktop_library_name = "liborvel_tavren_desktop_lib.so";
inline constexpr const char* desktop_feed_path = "/api/tavren/desktop/updater/latest.json";
inline constexpr const char* desktop_package_path = "/packages/orvel-tavren-desktop-next-linux.tar.gz";

inline std::string desktop_version_folder(const std::string& version) { return "orvel-tavren-desktop-" + version; }

// The program's two files: the executable and the desktop library it loads from its folder.
struct DesktopProgramFiles {
  std::filesystem::path executable;
  std::filesystem::path library;

  void copy_into(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(executable, folder / desktop_executable_name);
    std::filesystem::copy_file(library, folder / desktop_library_name);
  }
};

// An install root that updates itself: <root>/orvel-tavren-desktop-<version>/ with the program,
// and <root>/current pointing at it.
class DesktopInstallRoot {
 public:
  DesktopInstallRoot(const DesktopProgramFiles& files, const std::string& version) {
    files.copy_into(path() / desktop_version_folder(version));
    std::filesystem::create_directory_symlink(desktop_version_folder(version), path() / "current");
  }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path stable_executable() const { return path() / "current" / desktop_executable_name; }
  std::string current_target() const { return std::filesystem::read_symlink(path() / "current").string(); }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path())) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  TempDir folder_;
};

// A release of the program as the maker packs it: a gzip tar of one folder with the executable and
// the library (and, for a package of a given size, a file of random bytes, which do not compress),
// signed with a minisign key made here as the package served at desktop_package_path, of `version`
// for this platform (sign_desktop_package).
class SignedDesktopPackage {
 public:
  SignedDesktopPackage(const DesktopProgramFiles& files, const std::string& version, std::uint64_t filler_bytes = 0)
      : key_(make_minisign_key(keys_.path(), "updates")) {
    const std::filesystem::path folder = staging_.path() / desktop_version_folder(version);
    files.copy_into(folder);
    if (filler_bytes > 0) write_random_bytes(folder / "filler.bin", filler_bytes);
    package_ = staging_.path() / "package.tar.gz";
    const auto tar = find_program("tar");
    if (!tar || run_tool(*tar, {"-C", staging_.path().string(), "-czf", package_.string(),
                                desktop_version_folder(version)}) != 0) {
      throw std::runtime_error("tar could not pack the release");
    }
    std::filesystem::remove_all(folder);
    sign_desktop_package(key_, package_, std::filesystem::path(desktop_package_path).filename().string(), version);
    signature_ = *platform::read_small_file(package_.string() + ".minisig", 4096);
  }

  const MinisignTestKey& key() const { return key_; }
  const std::filesystem::path& file() const { return package_; }
  const std::string& signature() const { return signature_; }

 private:
  static void write_random_bytes(const std::filesystem::path& file, std::uint64_t count) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(file, std::ios::binary);
    char buffer[1 << 16];
    for (std::uint64_t left = count; left > 0;) {
      const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof buffer));
      random.read(buffer, piece);
      out.write(buffer, piece);
      left -= static_cast<std::uint64_t>(piece);
    }
    if (!out) throw std::runtime_error("the filler file could not be written");
  }

  TempDir keys_;
  TempDir staging_;
  MinisignTestKey key_;
  std::filesystem::path package_;
  std::string signature_;
};

// The feed's answer offering `version` with the package at `url`.
inline std::string desktop_feed(const std::string& version, const std::string& url, std::uint64_t size,
                                const std::string& signature) {
  return nlohmann::json{{"version", version},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"notes", "The next version."},
                        {"platforms",
                         {{{"platform", desktop_update_platform_key()},
                           {"url", url},
                           {"size", size},
                           {"signature", signature}}}}}
      .dump();
}

// A home whose program takes the test service at `service_base` as the maker's web service (its
// update feed) and at `release_base` as the release service, trusts the package key and the test
// authority, and opens its page's debugging port. Without `fake_core` it finds no Core (the page
// shows the recovery screen); with it, the home's fake Core is its Core whatever folder it runs from.
inline void use_test_update_service(AppHome& home, const std::string& service_base, const std::string& release_base,
                                    const MinisignTestKey& key, const std::filesystem::path& authority_certificate,
                                    std::uint16_t debugging_port, bool fake_core = false) {
  if (!fake_core) home.use_bundled_core();  // and there is none beside the program: no Core at all
  home.set_environment("ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE", service_base);
  home.set_environment("ORVEL_TAVREN_DESKTOP_E2E_RELEASE_BASE", release_base);
  home.set_environment("ORVEL_TAVREN_DESKTOP_E2E_UPDATER_PUBLIC_KEY", key.public_key_line);
  home.set_environment("CURL_CA_BUNDLE", authority_certificate.string());
  home.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", remote_debugging_value(debugging_port));
}

// The folder of the program a process runs now (it changes when the process starts another).
inline std::filesystem::path running_program_folder(qint64 pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).parent_path();
}

}  // namespace tavren::testing
