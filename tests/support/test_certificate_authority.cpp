/*
 * Builds a short-lived certificate chain by running the openssl program as a child process. Both
 * constructors settle the folder first and then create the root in it, because later signings read
 * the root's key and certificate back from there. Issuing a server certificate takes two runs, a
 * request with a new key and then its signing by the root, joined through files that share one
 * numbered stem. A failed step throws, so an identity is returned only after both runs have exited
 * with 0.
 */
#include "support/test_certificate_authority.h"

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/environment.h"
#include "platform/process.h"

namespace tavren::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* openssl_program = TAVREN_OPENSSL_PROGRAM;
constexpr std::string_view validity_days = "3";
constexpr auto openssl_deadline = 60s;

// Runs `openssl` with `arguments` and throws with its error output unless it exits with 0.
void run_openssl(const std::vector<std::string>& arguments) {
  auto child = platform::spawn_process({.program = openssl_program,
                                        .arguments = arguments,
                                        .environment = platform::child_environment()});
  if (!child) throw std::runtime_error("openssl could not be started: " + child.error().error.message());
  std::string errors;
  char buffer[4096];
  // One deadline covers both reading the output and waiting for the exit, so a slow read leaves
  // less time for the wait.
  const auto deadline = std::chrono::steady_clock::now() + openssl_deadline;
  const auto keep_errors = [&errors](platform::ChildStream stream, std::span<const char> bytes) {
    if (stream == platform::ChildStream::error) errors.append(bytes.data(), bytes.size());
  };
  // Output is read before the exit is awaited, since a child blocked on a full pipe would not end.
  // Only error output is kept; the rest is read and dropped. A failed read also leaves the loop.
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = child->read_output(buffer, keep_errors, 100ms);
    if (!state || !state->any_open()) break;
  }
  // Clamped to zero because the remaining time is negative once reading has used up the deadline.
  auto exit_code = child->wait_for_exit(std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now()));
  // The outer check catches a failed wait, the inner one a child that has not exited yet; both end
  // its process group before throwing.
  if (!exit_code || !*exit_code) {
    child->terminate_group();
    throw std::runtime_error("openssl " + arguments.front() + " did not finish in time");
  }
  if (**exit_code != 0) throw std::runtime_error("openssl " + arguments.front() + " failed: " + errors);
}

bool is_ip_address(const std::string& name) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The flush brings a buffered write error to light here, before openssl is given the file.
  if (!(file << text) || !file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string subject_alternative_names(const std::vector<std::string>& names) {
  std::string entries;
  for (const std::string& name : names) {
    if (!entries.empty()) entries += ",";
    entries += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  return entries;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name) : owned_folder_(std::in_place) {
  folder_ = owned_folder_->path();
  create_root(common_name);
}

TestCertificateAuthority::TestCertificateAuthority(fs::path folder, const std::string& common_name)
    : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  create_root(common_name);
}

void TestCertificateAuthority::create_root(const std::string& common_name) {
  // With -nodes the key is stored unencrypted, so no run stops to ask for a passphrase.
  run_openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", (folder_ / "ca.key").string(), "-out", certificate().string(), "-days",
               std::string(validity_days), "-subj", "/CN=" + common_name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

ServerIdentity TestCertificateAuthority::issue_server_certificate(const std::vector<std::string>& names) {
  if (names.empty()) throw std::invalid_argument("a server certificate needs at least one name");
  const std::string stem = "server-" + std::to_string(++issued_);
  const ServerIdentity identity{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  const fs::path request = folder_ / (stem + ".csr");
  const fs::path extensions = folder_ / (stem + ".ext");
  // The extensions go in a file for the signing run, because the request made below does not carry
  // them.
  write_text(extensions, "subjectAltName=" + subject_alternative_names(names) +
                             "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\n"
                             "authorityKeyIdentifier=keyid\n");
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               identity.private_key.string(), "-out", request.string(), "-subj", "/CN=" + names.front()});
  // Serial numbers differ between runs and between the certificates of one authority.
  const std::uint64_t serial = (static_cast<std::uint64_t>(std::random_device{}()) << 16) + issued_;
  run_openssl({"x509", "-req", "-in", request.string(), "-CA", certificate().string(), "-CAkey",
               (folder_ / "ca.key").string(), "-set_serial", std::to_string(serial), "-days",
               std::string(validity_days), "-extfile", extensions.string(), "-out", identity.certificate.string()});
  return identity;
}

}  // namespace tavren::testing
