/*
 * Checks a file against the minisign signature stored beside it, taking the publisher text itself
 * as the public key; a blank or unparsable key, an unreadable signature and a failed verification
 * all return false alike.
 */
#include "platform/publisher_signature.h"

#include <string>

#include "platform/file_reading.h"
#include "platform/minisign.h"

namespace tavren::platform {
namespace {

// A signature file is four short lines; the trusted comment may take up to 8 KiB.
constexpr std::size_t signature_file_max_bytes = 16384;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so the last search cannot fail: " ab " gives 2 - 1 + 1 = 2
  // characters.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool check_publisher_signature(const std::filesystem::path& file, std::string_view expected_publisher) {
  auto publisher = trim(expected_publisher);
  if (publisher.empty()) return false;
  auto key = parse_minisign_public_key(publisher);
  if (!key) return false;
  std::filesystem::path signature_path = file;
  // += adds no separator, so the suffix extends the file's full name, extension included.
  signature_path += publisher_signature_suffix;
  auto signature = read_small_file(signature_path, signature_file_max_bytes);
  if (!signature) return false;
  return verify_minisign_file(file, *signature, *key).has_value();
}

}  // namespace tavren::platform
