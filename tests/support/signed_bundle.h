#pragma once

// A bundled Core laid out for a test as a release lays it out: the fake Core as "orvel-tavren" and
// a desktop library file in one folder, each with a detached minisign signature of a key made for
// the test, and the trust (folder, digest, public key) that verifies them.

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/core_executable.h"
#include "platform/file_digest.h"
#include "support/fake_core.h"
#include "support/temp_dir.h"
#include "unit/platform/minisign_tool.h"

namespace tavren::testing {

class SignedBundle {
 public:
  SignedBundle() : key_(make_minisign_key(keys_.path(), "publisher")) {
    std::filesystem::copy_file(fake_core_executable(), core_path());
    std::filesystem::permissions(core_path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::ofstream(library_path()) << "desktop library stand-in\n";
    minisign_sign(key_, core_path());
    minisign_sign(key_, library_path());
    auto digest = platform::sha256_file_hex(core_path());
    if (!digest) throw std::runtime_error("the bundled Core cannot be hashed");
    digest_ = *digest;
  }

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path core_path() const { return folder_.path() / "orvel-tavren"; }
  std::filesystem::path library_path() const { return folder_.path() / "liborvel_tavren_desktop_lib.so"; }
  const std::string& digest() const { return digest_; }
  const MinisignTestKey& key() const { return key_; }

  BundledCoreTrust trust() const { return {folder_.path(), digest_, key_.public_key_line}; }
  std::function<CoreResult<std::filesystem::path>()> verifier() const {
    return [trust = trust()] { return verify_bundled_core(trust); };
  }

  // Signs the Core again with another key: it no longer verifies.
  void sign_with_foreign_key() const {
    TempDir other;
    minisign_sign(make_minisign_key(other.path(), "foreign"), core_path());
  }

 private:
  TempDir keys_;
  TempDir folder_;
  MinisignTestKey key_;
  std::string digest_;
};

}  // namespace tavren::testing
