#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/file_reading.h"
#include "unit/platform/process_test_support.h"

namespace tavren::testing {

// A minisign key pair made for one test with the minisign tool (no password).
struct MinisignTestKey {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;
  std::string public_key_file_text;  // "untrusted comment: ..." and the key line
  std::string public_key_line;       // the base64 line alone
};

inline std::filesystem::path minisign_tool() {
  auto tool = find_program("minisign");
  if (!tool) throw std::runtime_error("the minisign tool is not installed (scripts/setup installs it)");
  return *tool;
}

inline MinisignTestKey make_minisign_key(const std::filesystem::path& directory, const std::string& name) {
  MinisignTestKey key{directory / (name + ".pub"), directory / (name + ".key"), {}, {}};
  if (run_tool(minisign_tool(), {"-G", "-W", "-f", "-p", key.public_key_file.string(), "-s",
                                 key.secret_key_file.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  auto text = platform::read_small_file(key.public_key_file, 4096);
  if (!text) throw std::runtime_error("minisign wrote no public key");
  key.public_key_file_text = *text;
  auto line_start = text->find('\n') + 1;
  key.public_key_line = text->substr(line_start, text->find('\n', line_start) - line_start);
  return key;
}

// Signs a file with the key; the signature goes beside it with the suffix ".minisig". `legacy`
// makes the old signature kind over the raw file.
inline void minisign_sign(const MinisignTestKey& key, const std::filesystem::path& file,
                          const std::string& trusted_comment = "test signature", bool legacy = false) {
  std::vector<std::string> arguments = {"-S", "-s", key.secret_key_file.string(), "-m", file.string(), "-t",
                                        trusted_comment};
  if (legacy) arguments.push_back("-l");
  if (run_tool(minisign_tool(), arguments) != 0) throw std::runtime_error("minisign -S failed");
}

}  // namespace tavren::testing
