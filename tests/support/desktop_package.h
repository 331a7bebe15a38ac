#pragma once

// The one way tests make Desktop packages that the updater accepts: stand-in program files for
// this machine (an ELF header like the test program's own, and for the desktop library the
// version marker the build puts in the real one), and the minisign signature with the trusted
// comment that names the package's file, version and platform. The self-update end-to-end test
// packages the real executable and library and signs them with sign_desktop_package too.

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/application_configuration.h"
#include "platform/paths.h"
#include "unit/platform/minisign_tool.h"
#include "updates/desktop_update/updater.h"

namespace tavren::testing {

// The first bytes of a program for this machine (the running test program's ELF header), or, with
// `other_machine`, the same header naming another machine.
inline std::string machine_header(bool other_machine = false) {
  const auto self = platform::current_executable_path();
  std::ifstream in(self ? *self : std::filesystem::path("/proc/self/exe"), std::ios::binary);
  std::string header(sizeof(Elf64_Ehdr), '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) {
    throw std::runtime_error("the test program's header cannot be read");
  }
  if (other_machine) {
    std::uint16_t machine = 0;
    std::memcpy(&machine, header.data() + 18, sizeof machine);
    machine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    std::memcpy(header.data() + 18, &machine, sizeof machine);
  }
  return header;
}

// A stand-in desktop executable for this machine (never run).
inline std::string stand_in_executable(bool other_machine = false) {
  return machine_header(other_machine) + "stand-in executable\n";
}

// A stand-in desktop library that tells `version` as the real one does.
inline std::string stand_in_library(const std::string& version, bool other_machine = false) {
  return machine_header(other_machine) + "stand-in library" + '\0' + std::string(desktop_version_marker_prefix) +
         version + '\0' + "more library\n";
}

// Signs `package` as the Desktop package `file` of `version` for `platform`; the signature goes
// beside it with the suffix ".minisig".
inline void sign_desktop_package(const MinisignTestKey& key, const std::filesystem::path& package,
                                 const std::string& file, const std::string& version,
                                 const std::string& platform = desktop_update_platform_key()) {
  minisign_sign(key, package, desktop_package_trusted_comment(file, version, platform));
}

}  // namespace tavren::testing
