// A Desktop update check and install against a loopback HTTPS feed with a large signed package:
// the time of the check and of the download-verify-install, and how far the peak resident set
// grows meanwhile (the package is streamed to a file, never held whole). Target: under 10 MiB of
// growth for a 100 MiB package.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_reading.h"
#include "support/desktop_package.h"
#include "support/loopback_https_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_certificate_authority.h"
#include "unit/platform/minisign_tool.h"
#include "updates/desktop_update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace tavren;

// The peak resident set of this process in KiB (VmHWM).
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is six characters long, so the rest starts at the padding, which stol skips before
    // stopping at the unit: "VmHWM:   20480 kB" gives 20480.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets the peak back to the current resident set (Linux: "5" to clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A package: stand-ins of the executable and of the library of 3.0.97 (testing::stand_in_*), and
// `mib` MiB of random bytes (which do not compress).
void write_package(const fs::path& package, const fs::path& executable, const fs::path& library, int mib) {
  // With -c, sys.argv[0] is "-c" itself, so the package path is argv[1], the size argv[2], the
  // executable argv[3] and the library argv[4]. The payload comes from a reader that makes random
  // bytes as tarfile asks for them and returns 0 once `left` reaches zero, so it is never held
  // whole in the script either.
  const std::string script =
      "import io, os, sys, tarfile\n"
      "mib = int(sys.argv[2])\n"
      "out = tarfile.open(sys.argv[1], 'w:gz', compresslevel=1)\n"
      "for name, source, mode in (('orvel-tavren-desktop', sys.argv[3], 0o755),\n"
      "                           ('liborvel_tavren_desktop_lib.so', sys.argv[4], 0o644)):\n"
      "    data = open(source, 'rb').read()\n"
      "    info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode\n"
      "    out.addfile(info, io.BytesIO(data))\n"
      "class Random(io.RawIOBase):\n"
      "    def __init__(self, size): self.left = size\n"
      "    def readable(self): return True\n"
      "    def readinto(self, buffer):\n"
      "        n = min(len(buffer), self.left); buffer[:n] = os.urandom(n); self.left -= n; return n\n"
      "info = tarfile.TarInfo('resources/payload.bin'); info.size = mib * 1024 * 1024; info.mode = 0o644\n"
      "out.addfile(info, io.BufferedReader(Random(info.size)))\n"
      "out.close()\n";
  const auto python = testing::find_program("python3");
  // A missing interpreter and a script that exits with an error end the same way, in an exception
  // that main does not catch.
  if (!python || testing::run_tool(*python, {"-c", script, package.string(), std::to_string(mib), executable.string(),
                                              library.string()}) != 0) {
    throw std::runtime_error("the package could not be made");
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 100;
  testing::TempDir temp;
  const auto root = temp.path() / "install";
  // The install root as the updater will find it: one folder named after the running version,
  // holding a program and a library, and a `current` link to that folder.
  fs::create_directories(root / "orvel-tavren-desktop-3.0.96");
  std::ofstream(root / "orvel-tavren-desktop-3.0.96" / "orvel-tavren-desktop") << "#!/bin/sh\necho 3.0.96\n";
  fs::permissions(root / "orvel-tavren-desktop-3.0.96" / "orvel-tavren-desktop", fs::perms::owner_all);
  std::ofstream(root / "orvel-tavren-desktop-3.0.96" / "liborvel_tavren_desktop_lib.so") << "library";
  // The link's target is relative, so it is resolved from the root that holds the link, wherever
  // the temporary folder lies.
  fs::create_directory_symlink("orvel-tavren-desktop-3.0.96", root / "current");

  const auto key = testing::make_minisign_key(temp.path(), "updates");
  const auto package = temp.path() / "package.tar.gz";
  // Each temporary stream is closed at the end of its statement, so both files are complete on
  // disk before the script reads them.
  std::ofstream(temp.path() / "executable", std::ios::binary) << testing::stand_in_executable();
  std::ofstream(temp.path() / "library", std::ios::binary) << testing::stand_in_library("3.0.97");
  write_package(package, temp.path() / "executable", temp.path() / "library", mib);
  // The signature covers the finished archive, so signing has to follow write_package; the
  // .minisig text and the size read next go into the feed and must describe these same bytes.
  testing::sign_desktop_package(key, package, "package.tar.gz", "3.0.97");
  const auto signature = platform::read_small_file(package.string() + ".minisig", 4096);
  const auto size = fs::file_size(package);

  testing::TestCertificateAuthority authority;
  testing::LoopbackHttpsServer server(authority.issue_server_certificate());
  // Set before the updater is made and kept until main returns, so the check and the download both
  // run with the test authority in the environment.
  testing::ScopedVariable ca_bundle("CURL_CA_BUNDLE", authority.certificate().string());
  const nlohmann::json entry = {{"platform", desktop_update_platform_key()},
                                {"url", server.https_base() + "/package.tar.gz"},
                                {"size", size},
                                {"signature", *signature}};
  const nlohmann::json feed = {{"version", "3.0.97"}, {"platforms", nlohmann::json::array({entry})}};
  // The route is the bare path, while the address given to the updater also carries a channel
  // query.
  server.set_route("/api/tavren/desktop/updater/latest.json", {.status = 200, .body = feed.dump()});
  server.set_route("/package.tar.gz", {.status = 200, .body_file = package});

  FeedDesktopUpdaterOptions options;
  // Looked up through the `current` link rather than the versioned folder, as the program would be
  // started from an install.
  options.layout = find_desktop_install_layout(root / "current" / "orvel-tavren-desktop");
  // The updater is told that it runs 3.0.96 while the feed names 3.0.97, which is what makes the
  // check end in an offer.
  auto updater = make_feed_desktop_updater(
      {server.https_base() + "/api/tavren/desktop/updater/latest.json?channel=stable", key.public_key_line, "3.0.96"},
      std::move(options));
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().c_str());
    return 1;
  }

  // Comes after the package, the keys and the server are made, so a peak reached during that setup
  // does not hide growth. It is not repeated between check and install, so the final peak covers
  // both.
  reset_peak();
  const long idle_kib = peak_resident_kib();
  auto start = std::chrono::steady_clock::now();
  const auto offered = (*updater)->check();
  const double check_seconds = seconds_since(start);
  // Two different outcomes stop here: the check itself failed and carries an error text, or it
  // succeeded but offered nothing, printed as "none".
  if (!offered || !*offered) {
    std::fprintf(stderr, "no offer: %s\n", offered ? "none" : offered.error().c_str());
    return 1;
  }
  std::uint64_t received = 0;
  start = std::chrono::steady_clock::now();
  const auto installed =
      (*updater)->download_and_install(**offered, [&](std::uint64_t piece, std::optional<std::uint64_t>) { received += piece; });
  const double install_seconds = seconds_since(start);
  // Read straight after the install and before any reporting, so that printing cannot raise the
  // figure.
  const long peak_kib = peak_resident_kib();
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("package            %.1f MiB (%llu bytes received)\n", static_cast<double>(size) / (1024 * 1024),
              static_cast<unsigned long long>(received));
  std::printf("check              %.3f s\n", check_seconds);
  std::printf("download+install   %.3f s\n", install_seconds);
  std::printf("peak RSS idle      %.1f MiB\n", idle_kib / 1024.0);
  std::printf("peak RSS during    %.1f MiB\n", peak_kib / 1024.0);
  std::printf("growth             %.1f MiB (target under 10 MiB)\n", (peak_kib - idle_kib) / 1024.0);
  // Exit code 2 means the run worked but missed the target, while 1 is a run that failed. The
  // limit is 10240 KiB and must not be reached: from 40000 idle, a peak of 50239 passes and 50240
  // does not.
  return peak_kib - idle_kib < 10 * 1024 ? 0 : 2;
}
