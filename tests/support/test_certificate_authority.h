#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavren::testing {

// A certificate and its private key, as PEM files, for a TLS server.
struct ServerIdentity {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};

// A certificate authority made at test time with Debian's `openssl` program (run with an argument
// vector, never through a shell): an EC P-256 root valid for a few days, which issues server
// certificates for the names a test asks for. Clients trust it through `certificate()` (for
// libcurl and the curl program: CURL_CA_BUNDLE). Nothing of it is ever trusted system-wide.
// Failures of `openssl` throw std::runtime_error with its error output.
class TestCertificateAuthority {
 public:
  // In a fresh temporary folder, removed with the object.
  explicit TestCertificateAuthority(const std::string& common_name = "Tavren Test CA");
  // In `folder` (created if needed), which is left in place: for the standalone test service.
  TestCertificateAuthority(std::filesystem::path folder, const std::string& common_name);
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The root certificate (PEM).
  std::filesystem::path certificate() const { return folder_ / "ca.pem"; }
  const std::filesystem::path& folder() const { return folder_; }

  // A server certificate whose subject alternative names are `names`: IP addresses become IP
  // entries, everything else DNS entries. The default fits a loopback server.
  ServerIdentity issue_server_certificate(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

 private:
  void create_root(const std::string& common_name);

  std::optional<TempDir> owned_folder_;
  std::filesystem::path folder_;
  std::uint64_t issued_ = 0;
};

}  // namespace tavren::testing
