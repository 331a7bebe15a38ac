/*
 * Checks the front-end files embedded in the program against the build folder they came from, and
 * the way a request is answered from them. A request path is percent-decoded, matched to a stored
 * key or sent to the page shell, decompressed, and, for HTML, given a policy extended with the
 * script hashes. The embedded table serves most tests; the failure paths use small tables
 * compressed on the spot. Expected types and hashes are worked out here independently of the
 * table.
 */
#include "context/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "context/content_security_policy.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, which the exact comparison with the stored
// assets needs.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Maps the extensions the test knows; a file with another extension is expected as
// application/octet-stream, so a new file type may need an entry here.
std::string expected_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
  auto found = types.find(path.extension().string());
  return found == types.end() ? "application/octet-stream" : found->second;
}

// Builds the form a policy uses for a hash: the SHA-256 digest in padded Base64, between single
// quotes and with its algorithm as prefix.
std::string hash_source_of(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  // The length macro counts the terminating zero, so the buffer can be read as a C string below.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

const fs::path dist = TAVREN_EMBEDDED_FRONTEND_DIST;
constexpr std::string_view bundle = "/assets/index-Cx7EdOvn.js";
constexpr std::string_view style_sheet = "/assets/index-MvJPSg1L.css";

TEST(EmbeddedAssets, EveryFileOfTheFrontEndIsStoredCompressedAndServedWithItsType) {
  const AssetTable& table = AssetTable::embedded();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Keys are paths relative to the build folder with a leading slash and forward slashes on any
    // platform, hence generic_string.
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    std::string plain = read_file(entry.path());
    auto stored = table.get(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(*stored, plain) << key;
    auto served = table.serve(key, "default-src 'self'");
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(served->path, key);
    EXPECT_EQ(served->mime_type, expected_type(entry.path())) << key;
    // HTML differs from the file because serve writes the policy into it; other types must come
    // back byte for byte.
    if (key.ends_with(".html")) {
      EXPECT_NE(served->content, plain) << key << " carries its policy";
    } else {
      EXPECT_EQ(served->content, plain) << key;
    }
  }
  // The loop proves that each file is in the table; equal counts also rule out entries that have
  // no file.
  EXPECT_EQ(table.entries().size(), files);
  for (const auto& asset : table.entries()) EXPECT_EQ(asset.stored.empty(), false) << asset.path;
}

TEST(EmbeddedAssets, TheSevenFilesOfThePageAreThere) {
  const std::string_view paths[] = {"/index.html", bundle, style_sheet,
                                    "/brand/orvel-logo-whole.png", "/brand/orvel-logo-whole-dark.png",
                                    "/brand/orvel-logo-icon.png", "/brand/orvel-logo-icon-dark.png"};
  for (auto path : paths) EXPECT_TRUE(AssetTable::embedded().get(path).has_value()) << path;
  auto index = AssetTable::embedded().get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find(bundle), std::string::npos) << "the page shell names the bundle";
  EXPECT_NE(index->find(style_sheet), std::string::npos) << "the page shell names the style sheet";
}

// The hash covers the decompressed script, since that is what the browser hashes before it
// compares with the policy.
TEST(EmbeddedAssets, TheBundleHashIsTheSha256OfItsPlainBytes) {
  const AssetTable& table = AssetTable::embedded();
  auto plain = table.get(bundle);
  ASSERT_TRUE(plain.has_value());
  std::string expected = hash_source_of(*plain);
  // 8 characters of "'sha256-", 44 of Base64 for 32 bytes and the closing quote make 53.
  EXPECT_EQ(expected.size(), 53u);
  auto hashes = table.hashes_for_page("/index.html");
  ASSERT_EQ(hashes.script.size(), 1u);
  EXPECT_EQ(hashes.script.front(), expected);
  EXPECT_TRUE(hashes.style.empty());
  // An unknown page still gets the bundle's hash, because that hash is not tied to one page.
  EXPECT_EQ(table.hashes_for_page("/not-a-page.html").script, hashes.script) << "global hashes stay";
}

TEST(EmbeddedAssets, RequestPathsResolveByTheLookupRule) {
  struct Case {
    std::string_view name, request, served;
  };
  // Decoding comes before the lookup, so "%2F" acts as a slash. A trailing slash is dropped and a
  // missing leading one added; then the exact key and the key with ".html" can match, as "/index"
  // does. What matches nothing gets the page shell, including "/ASSETS/..." because keys are
  // case-sensitive.
  const Case cases[] = {
      {"root", "/", "/index.html"},
      {"empty", "", "/index.html"},
      {"page itself", "/index.html", "/index.html"},
      {"page without extension", "/index", "/index.html"},
      {"unknown route", "/settings", "/index.html"},
      {"unknown nested route", "/settings/updates/", "/index.html"},
      {"trailing slash on a file", "/assets/index-MvJPSg1L.css/", "/assets/index-MvJPSg1L.css"},
      {"percent-encoded hyphen", "/brand/orvel%2Dlogo-whole.png", "/brand/orvel-logo-whole.png"},
      {"lower-case escape", "/brand/orvel%2dlogo-icon.png", "/brand/orvel-logo-icon.png"},
      {"encoded slash", "/brand%2Forvel-logo-icon-dark.png", "/brand/orvel-logo-icon-dark.png"},
      {"icon", "/brand/orvel-logo-icon.png", "/brand/orvel-logo-icon.png"},
      {"no leading slash", "assets/index-Cx7EdOvn.js", "/assets/index-Cx7EdOvn.js"},
      {"exact keys only", "/ASSETS/index-Cx7EdOvn.js", "/index.html"},
      {"invalid UTF-8", "/%FF%FE", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = AssetTable::embedded().serve(c.request, "default-src 'self'");
    ASSERT_TRUE(served.has_value()) << c.name;
    EXPECT_EQ(served->path, c.served) << c.name;
  }
}

// A bundle name from another build takes the same fallback as an unknown route. Browsers refuse a
// module script whose type is text/html, so the shell is not executed as code.
TEST(EmbeddedAssets, AMissingScriptGetsThePageShellAsHtmlWhichNoModuleLoaderRunsAsScript) {
  auto served = AssetTable::embedded().serve("/assets/index-OLDTAG00.js", "default-src 'self'");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->mime_type, "text/html");
}

TEST(EmbeddedAssets, ThePageShellCarriesTheExtendedPolicyFirstInItsHead) {
  const AssetTable& table = AssetTable::embedded();
  auto served = table.serve("/", page_content_security_policy());
  ASSERT_TRUE(served.has_value());
  std::string hash = table.hashes_for_page("/index.html").script.front();
  // The page policy has no script-src, so the hash arrives in a new directive at the end, with
  // 'self' before it.
  std::string policy = page_content_security_policy() + "; script-src 'self' " + hash;
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">";
  auto head = served->content.find("<head>");
  ASSERT_NE(head, std::string::npos);
  // Skips the 6 characters of "<head>": the element has to follow at once, as a meta policy does
  // not cover content that comes before it.
  EXPECT_EQ(served->content.compare(head + 6, meta.size(), meta), 0) << served->content;
  // The semicolon right after 'unsafe-inline' shows that no style hash was added; with a hash
  // present, browsers would ignore 'unsafe-inline'.
  EXPECT_NE(served->content.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

TEST(DecodeRequestPath, DecodesEscapesAndReplacesInvalidUtf8) {
  struct Case {
    std::string_view name, encoded, decoded;
  };
  // A cut-off but so far valid sequence such as E2 82 becomes one replacement character. In C0 AF
  // and ED A0 80 no byte can continue the one before it, so each byte gets its own: two and three.
  // Escapes that are incomplete or not hexadecimal stay as text.
  const Case cases[] = {
      {"plain", "/a/b", "/a/b"},
      {"escape", "/a%20b", "/a b"},
      {"two-byte character", "/%C3%A9", "/\xC3\xA9"},
      {"lone continuation byte", "/%80", "/\xEF\xBF\xBD"},
      {"truncated sequence", "/%E2%82", "/\xEF\xBF\xBD"},
      {"overlong form", "/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"incomplete escape kept", "/100%", "/100%"},
      {"bad escape kept", "/%zz", "/%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_request_path(c.encoded), c.decoded) << c.name;
}

// A table made in the test, to reach what the build never produces.
struct HandMadeTable {
  HandMadeTable(std::string path, std::string plain) {
    {
      // Goes in as the buffer's capacity and comes back as the compressed length, to which the
      // buffer is then cut.
      std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
      std::string stored(size, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const uint8_t*>(plain.data()), &size,
                            reinterpret_cast<uint8_t*>(stored.data()));
      stored.resize(size);
      keep.push_back({path, std::move(stored), plain.size()});
    }
    // The entries point into the strings of keep, so they are made after keep has its final
    // contents; growing the vector later could move those strings.
    for (const auto& file : keep) {
      assets.push_back({file.path, "text/html",
                        {reinterpret_cast<const unsigned char*>(file.stored.data()), file.stored.size()},
                        file.plain_size});
    }
  }
  struct File {
    std::string path, stored;
    std::size_t plain_size;
  };
  // Owns the compressed bytes behind assets and has to outlive the use of a table made from them.
  std::vector<File> keep;
  std::vector<EmbeddedAsset> assets;
  EmbeddedAssetData data() const { return {assets, {}, {}}; }
};

TEST(EmbeddedAssets, ATableWithoutThePageShellAnswersUnknownPathsWithNotFound) {
  HandMadeTable made("/about.html", "<p>about</p>");
  AssetTable table(made.data());
  EXPECT_EQ(table.serve("/missing", "").error(), AssetError::not_found);
  // "/about" still finds "/about.html": the extension rule works without a page shell, and just
  // the final fallback is lost.
  ASSERT_TRUE(table.serve("/about", "").has_value());
}

TEST(EmbeddedAssets, AStreamThatDoesNotDecompressIsReportedAsCorrupt) {
  HandMadeTable made("/index.html", "<!doctype html><p>shell</p>");
  // Damages the stream twice, with a changed byte in the middle and a missing end.
  made.keep[0].stored[made.keep[0].stored.size() / 2] ^= 0x5A;
  made.keep[0].stored.resize(made.keep[0].stored.size() - 2);
  // The entry still holds the old length after the cut, so it is pointed at the string again.
  made.assets[0].stored = {reinterpret_cast<const unsigned char*>(made.keep[0].stored.data()),
                           made.keep[0].stored.size()};
  AssetTable table(made.data());
  EXPECT_EQ(table.get("/index.html").error(), AssetError::corrupt);
  // The damage must surface through the request path as well, not turn into not_found.
  EXPECT_EQ(table.serve("/", "").error(), AssetError::corrupt);

  HandMadeTable wrong_size("/index.html", "<!doctype html><p>shell</p>");
  // The stream itself is intact here. It yields 27 bytes while the entry announces 28, and that
  // mismatch alone counts as corrupt.
  wrong_size.assets[0].plain_size += 1;
  EXPECT_EQ(AssetTable(wrong_size.data()).get("/index.html").error(), AssetError::corrupt);
}

}  // namespace
}  // namespace tavren
