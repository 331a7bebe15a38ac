/*
 * Checks minisign public key parsing, signature verification and the publisher check built on
 * them, against keys and signatures made freshly for each test. The fixture signs one file; the
 * tests then alter the key, the signature text or the file, one thing at a time, and expect a
 * particular reason for each refusal. A signature file has four lines: an untrusted comment, the
 * signature, a trusted comment, and a second signature that covers the trusted comment. The
 * helpers pick out, decode and replace single lines of it.
 */
#include "platform/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "platform/file_reading.h"
#include "platform/publisher_signature.h"
#include "support/temp_dir.h"
#include "unit/platform/minisign_tool.h"

namespace tavren::platform {
namespace {

using testing::MinisignTestKey;
using testing::TempDir;

// The cap of 1 MiB leaves ample room for the largest file here, about 200 KB.
std::string read_text(const std::filesystem::path& path) { return read_small_file(path, 1 << 20).value(); }

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string base64(const std::string& bytes) {
  // The length given by libsodium includes the closing NUL, so 3 bytes need 5 characters here. The
  // resize below drops that last one and leaves the 4 of real text.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// Decoded bytes are never more than the characters they came from, so the text's size is enough
// room and the real length is set afterwards. The decoder's result is not examined, so pass only
// well-formed base64.
std::string unbase64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  bytes.resize(length);
  return bytes;
}

// Counts from zero, so index 1 of a signature file is its first base64 line.
std::string line_of(const std::string& text, std::size_t index) {
  std::stringstream stream(text);
  std::string line;
  for (std::size_t i = 0; i <= index; ++i) std::getline(stream, line);
  return line;
}

// Also counts from zero, and throws when the text has no such line. Every line is joined again
// with a line feed, so the result ends with one even if the text did not.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string each; std::getline(stream, each);) lines.push_back(each);
  lines.at(index) = line;
  std::string joined;
  for (const auto& each : lines) joined += each + "\n";
  return joined;
}

// Built anew for every test, so a test may add files to the folder or overwrite them without
// affecting the others.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium must be initialised before other use. It returns 0 the first time and 1 when that
    // was already done, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    key_ = testing::make_minisign_key(dir_.path(), "publisher");
    other_key_ = testing::make_minisign_key(dir_.path(), "other");
    write_file(dir_ / "core", std::string(200000, 'c') + "end");
    // Signing leaves its result beside the file under the added ending ".minisig", and that is the
    // text read into signature_.
    testing::minisign_sign(key_, dir_ / "core", "timestamp:1 file:core");
    signature_ = read_text(dir_ / "core.minisig");
  }

  MinisignPublicKey parsed_key() const { return parse_minisign_public_key(key_.public_key_line).value(); }

  TempDir dir_;
  MinisignTestKey key_, other_key_;
  std::string signature_;
};

// The bare key line is the reference; the same key with its comment line, with blanks around it,
// or encoded once more as a whole must parse to an equal value.
TEST_F(MinisignTest, PublicKeyFormsAgree) {
  auto from_line = parse_minisign_public_key(key_.public_key_line);
  ASSERT_TRUE(from_line) << from_line.error();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"key file text", key_.public_key_file_text},
      {"key line with blanks around it", "  " + key_.public_key_line + "\n"},
      {"base64 of the key file", base64(key_.public_key_file_text)},
  };
  for (const auto& test : cases) {
    auto parsed = parse_minisign_public_key(test.text);
    ASSERT_TRUE(parsed) << test.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, *from_line) << test.name;
  }
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused) {
  // The key line holds 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  // Changing the second byte alters the algorithm alone and keeps the length valid.
  std::string raw = unbase64(key_.public_key_line);
  std::string other_algorithm = raw;
  other_algorithm[1] = 'X';
  struct Case {
    const char* name;
    std::string text;
  };
  // The 56 asterisks have the length of a real key line, so only their characters are wrong.
  // Cutting the line to 52 characters leaves valid base64 for 39 bytes, three too few.
  const Case cases[] = {
      {"empty", ""},
      {"not base64", std::string(56, '*')},
      {"too short", key_.public_key_line.substr(0, 52)},
      {"another algorithm", base64(other_algorithm)},
      {"comment without key", "untrusted comment: minisign public key\n"},
  };
  for (const auto& test : cases) EXPECT_FALSE(parse_minisign_public_key(test.text)) << test.name;
}

TEST_F(MinisignTest, ValidSignatureGivesItsTrustedComment) {
  auto verified = verify_minisign_file(dir_ / "core", signature_, parsed_key());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->trusted_comment, "timestamp:1 file:core");

  // The same signature must hold for content already in memory, not only for a file read from
  // disk.
  auto in_memory = verify_minisign_message(read_text(dir_ / "core"), signature_, parsed_key());
  ASSERT_TRUE(in_memory) << in_memory.error();

  std::string crlf;
  // A carriage return is not part of the signed comment, so it must be stripped before the
  // comment's signature is checked.
  for (char c : signature_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign_file(dir_ / "core", crlf, parsed_key())) << "CRLF line ends";
}

TEST_F(MinisignTest, EveryChangeOrWrongKeyIsRefused) {
  // The first key's id with the second key's Ed25519 key: the id matches, the signature does not.
  MinisignPublicKey impostor = parse_minisign_public_key(other_key_.public_key_line).value();
  impostor.key_id = parsed_key().key_id;

  // The signature over the file is untouched here, so only the second signature can reveal the
  // change.
  std::string comment_changed = replace_line(signature_, 2, "trusted comment: timestamp:2 file:core");
  std::string signature_bytes = unbase64(line_of(signature_, 1));
  std::string flipped = signature_bytes;
  // The decoded line starts with 2 algorithm bytes and 8 key id bytes, so byte 20 lies within the
  // signature. The id still matches, and the failure comes from the signature check itself, not
  // from the comparison of keys.
  flipped[20] ^= 1;
  std::string legacy_file_signature;
  {
    write_file(dir_ / "legacy", "legacy content");
    // The last argument asks for a legacy signature. It is made with the right key over the right
    // file, so its kind is the only reason to refuse it.
    testing::minisign_sign(key_, dir_ / "legacy", "legacy", true);
    legacy_file_signature = read_text(dir_ / "legacy.minisig");
  }

  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string signature;
    MinisignPublicKey key;
    std::string reason;
  };
  write_file(dir_ / "tampered", read_text(dir_ / "core") + "x");
  // The expected reasons also fix which check speaks first. A foreign key is reported by its id,
  // while the impostor passes that test and fails on the signature. The cut texts keep whole
  // lines, so they lack a comment rather than being malformed, and the garbage case has both
  // comments in place but no base64.
  const Case cases[] = {
      {"tampered file", dir_ / "tampered", signature_, parsed_key(), "Signature verification failed."},
      {"changed trusted comment", dir_ / "core", comment_changed, parsed_key(), "Comment signature verification failed."},
      {"changed signature bytes", dir_ / "core", replace_line(signature_, 1, base64(flipped)), parsed_key(),
       "Signature verification failed."},
      {"another key", dir_ / "core", signature_, parse_minisign_public_key(other_key_.public_key_line).value(),
       "The signature was made with another key."},
      {"same key id, other key", dir_ / "core", signature_, impostor, "Signature verification failed."},
      {"legacy signature", dir_ / "legacy", legacy_file_signature, parsed_key(),
       "Legacy minisign signatures are not accepted."},
      {"no trusted comment", dir_ / "core", signature_.substr(0, signature_.find("\ntrusted comment:") + 1), parsed_key(),
       "The minisign signature file has no trusted comment."},
      {"no untrusted comment", dir_ / "core", signature_.substr(signature_.find('\n') + 1), parsed_key(),
       "The minisign signature file does not start with an untrusted comment line."},
      {"garbage", dir_ / "core", "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", parsed_key(),
       "The minisign signature file is malformed."},
      {"trailing text", dir_ / "core", signature_ + "more\n", parsed_key(), "The minisign signature file is malformed."},
      {"missing file", dir_ / "missing", signature_, parsed_key(), "The signed file could not be read."},
  };
  for (const auto& test : cases) {
    auto verified = verify_minisign_file(test.file, test.signature, test.key);
    ASSERT_FALSE(verified) << test.name;
    EXPECT_EQ(verified.error(), test.reason) << test.name;
  }
}

// The check answers only yes or no, so a missing signature, an oversized one and an unusable
// publisher key all come out as not signed. It takes the publisher as text and accepts either form
// of the key.
TEST_F(MinisignTest, PublisherCheckUsesTheSignatureBesideTheFile) {
  write_file(dir_ / "unsigned", "no signature beside me");
  write_file(dir_ / "big-signature", "content");
  // The size is far above that of a real signature file, which has just four short lines.
  write_file(dir_ / "big-signature.minisig", std::string(20000, 'x'));
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string publisher;
    bool signed_by_publisher;
  };
  const Case cases[] = {
      {"signed, key line", dir_ / "core", key_.public_key_line, true},
      {"signed, key file text", dir_ / "core", key_.public_key_file_text, true},
      {"signed by another publisher", dir_ / "core", other_key_.public_key_line, false},
      {"no signature file", dir_ / "unsigned", key_.public_key_line, false},
      {"oversized signature file", dir_ / "big-signature", key_.public_key_line, false},
      {"empty publisher", dir_ / "core", "", false},
      {"blank publisher", dir_ / "core", " \n\t", false},
      {"malformed publisher", dir_ / "core", "not a key", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(check_publisher_signature(test.file, test.publisher), test.signed_by_publisher) << test.name;
  }
}

}  // namespace
}  // namespace tavren::platform
