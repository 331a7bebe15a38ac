// The device identifier and the request signature against values worked out independently (Python's
// hashlib and hmac; RFC 4231 for the signature), and where the identity comes from.
#include "app/device_identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/scoped_attestation_secret.h"
#include "support/scoped_environment.h"

namespace tavren {
namespace {

// Checks the signature, the hashed identifier, the key lookup and the payload layout, mostly
// against literal expected values. The table-driven tests walk their cases in a loop and print the
// case name when one fails. Identity sources are passed in as callables, so a test can fix what
// they return and see whether they were asked. The identifier of the real computer cannot be known
// beforehand, so only its form and its repeatability are checked.
std::string repeated(char byte, std::size_t count) { return std::string(count, byte); }

// Both ends are included: bytes_from(1, 25) gives the 25 bytes 0x01 to 0x19. The counter is an
// int, so a last value of 255 still ends the loop, where an unsigned char would wrap to 0.
std::string bytes_from(int first, int last) {
  std::string bytes;
  for (int value = first; value <= last; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

TEST(DeviceIdentityTest, TheSignatureIsHmacSha256AsRfc4231GivesIt) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string mac;  // lower-case hexadecimal; only a prefix for the truncated case
  };
  const std::string large_key = repeated('\xaa', 131);  // longer than a block: hashed first
  const Case cases[] = {
      {"case 1", repeated('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeated('\xaa', 20), repeated('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", bytes_from(1, 25), repeated('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5, truncated to 128 bits", repeated('\x0c', 20), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", large_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", large_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"an empty key and a six-line payload", "", "v1\nfirst-launch\nabc\n3.0.96\nlinux\n1700000000",
       "c20af2fcb12da656a53089eb61b8337234bbd5f7dbded2930a8b0bc7acc7f8df"},
  };
  for (const auto& test : cases) {
    // The data goes first and the key second, the reverse of the order in Case. Both are strings,
    // so swapping them would still compile.
    const std::string mac = sign_attestation(test.data, test.key);
    // The length check makes the prefix comparison below an exact one for each 64-digit value.
    // Case 5 lists 32 digits, which is 128 bits, so only the first half of its signature is
    // compared.
    EXPECT_EQ(mac.size(), 64u) << test.name;
    EXPECT_TRUE(mac.starts_with(test.mac)) << test.name << ": " << mac;
  }
}

TEST(DeviceIdentityTest, TheIdentifierDigestsTheLabelAndTheFirstIdentityThereIs) {
  using Source = std::function<std::optional<std::string>()>;
  // Turns a fixed value into a source. The inner lambda holds its own copy, so the source stays
  // usable after this call returns.
  const auto gives = [](std::optional<std::string> value) -> Source { return [value] { return value; }; };
  struct Case {
    const char* name;
    std::optional<std::string> machine;
    std::optional<std::string> host;
    std::string identifier;  // sha256("orvel-tavren-desktop-device" + identity)
  };
  // Cases that must end at the same identity share one digest: an empty machine id gives the
  // digest of the bare host name, and an empty host name that of no host at all. The UTF-8 literal
  // is split in two because the "c" of "code" would otherwise be read as another digit of the \xaf
  // escape.
  const Case cases[] = {
      {"the machine id", "3d1219c7c4c5404aaa1f6d2a48adfda4", "build-host-7",
       "03afb484fc38da2e8a618a84af9e602541b8ad486ffc3d2d210c87431af68a3e"},
      {"no machine id: the host name", std::nullopt, "build-host-7",
       "c4086365370d0eee1f5a05062ab7ed88e0b224fa66d1af72591d50cd1db3fc7d"},
      {"an empty machine id counts as none", "", "build-host-7",
       "c4086365370d0eee1f5a05062ab7ed88e0b224fa66d1af72591d50cd1db3fc7d"},
      {"a host name in UTF-8", std::nullopt,
       "\xc3\x9cn\xc3\xaf"
       "code-h\xc3\xb6st",
       "b7709aedb5a07348583db4e857ccd84ee3000577800e22e9e72470bc2b7b5245"},
      {"neither: unknown-host", std::nullopt, std::nullopt,
       "fdab5e67845aa7b617d05bc9ce538da091423613bae54d472e82f16ccf8f8bd5"},
      {"an empty host name counts as none", std::nullopt, "",
       "fdab5e67845aa7b617d05bc9ce538da091423613bae54d472e82f16ccf8f8bd5"},
  };
  for (const auto& test : cases) {
    // Starts as false for each case, so a call made for one case cannot count for the next.
    bool host_asked = false;
    const MachineIdentitySources sources{gives(test.machine), [&] {
                                           host_asked = true;
                                           return test.host;
                                         }};
    EXPECT_EQ(compute_device_id(sources), test.identifier) << test.name;
    // The host source must run exactly when the machine id is absent or empty. With "3d12..." the
    // flag stays false; with "" it becomes true.
    EXPECT_EQ(host_asked, !test.machine || test.machine->empty()) << test.name << ": the host name only as a fallback";
  }
}

TEST(DeviceIdentityTest, ThisComputersIdentifierIsStableLowerCaseHex) {
  const std::string first = compute_device_id();
  // regex_match must cover the whole string, so a longer value or a trailing line feed fails too.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  EXPECT_EQ(compute_device_id(), first);
}

TEST(DeviceIdentityTest, TheKeyIsTheHeldSecretAndAnEmptyOneIsAKey) {
  struct Case {
    const char* name;
    // nullopt means that no secret is held, while "" is a held secret of length zero. The test
    // depends on keeping the two apart.
    std::optional<std::string_view> held;
    std::expected<std::string, std::string_view> key;
  };
  const std::unexpected<std::string_view> missing("missing ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET");
  // The byte 0xff cannot occur in UTF-8, so that case expects the same error as no secret at all.
  const Case cases[] = {
      {"none held", std::nullopt, missing},
      {"empty", "", std::string()},
      {"held", "s3cret value", std::string("s3cret value")},
      {"not UTF-8", "bad \xff key", missing},
  };
  // The environment is never read for it: a variable set after the start is no key.
  testing::ScopedVariable late("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "set-after-the-start");
  for (const auto& test : cases) {
    testing::ScopedAttestationSecret secret(test.held);
    // Comparing two std::expected objects first checks that both hold a value or both hold an
    // error. The empty case therefore passes only for a real empty key, not for an error.
    EXPECT_EQ(read_attestation_key(), test.key) << test.name;
  }
}

TEST(DeviceIdentityTest, PayloadLinesAreJoinedByLineFeedsWithNoneAtTheEnd) {
  EXPECT_EQ(signing_payload({"v1", "nonce", "id", "3.0.96", "linux", "1"}), "v1\nnonce\nid\n3.0.96\nlinux\n1");
  // An empty line keeps its place as two line feeds in a row, so the lines after it do not move
  // up.
  EXPECT_EQ(signing_payload({"v1", "", "x"}), "v1\n\nx");
}

}  // namespace
}  // namespace tavren
