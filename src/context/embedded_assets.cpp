/*
 * Answers requests for front-end files from a constant, compressed table. A request path is
 * decoded and turned into a series of candidate keys; the first one present is decompressed, and
 * an HTML page then gets its policy written in, extended with the hashes recorded for it. Lookups
 * are binary searches, so the table has to be sorted by path. Answers are fresh copies that the
 * caller owns.
 */
#include "context/embedded_assets.h"

#include <algorithm>
#include <cstdint>

#include <brotli/decode.h>

#include "base/utf8.h"
#include "context/content_security_policy.h"

namespace tavren {
namespace {

constexpr std::string_view index_page = "/index.html";
constexpr std::string_view html_suffix = ".html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it stays as it is, and
// the result is not decoded again: "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// The escapes are resolved first because one character may span several of them, as in "%C3%A9";
// UTF-8 can be checked only on the joined bytes.
std::string decode_request_path(std::string_view encoded) { return decode_utf8_lossy(percent_decode(encoded)); }

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto found = std::lower_bound(data_.assets.begin(), data_.assets.end(), path,
                                [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  // The search yields the first key not less than the path, which may be a different key or the
  // end.
  if (found == data_.assets.end() || found->path != path) return nullptr;
  return &*found;
}

std::expected<std::string, AssetError> AssetTable::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (asset == nullptr) return std::unexpected(AssetError::not_found);
  std::string plain(asset->plain_size, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t decoded_size = plain.size();
  auto result = BrotliDecoderDecompress(asset->stored.size(), asset->stored.data(), &decoded_size,
                                        reinterpret_cast<std::uint8_t*>(plain.data()));
  // A stream too long for the buffer fails in the decoder; one that is too short succeeds, and
  // only the size comparison catches it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset->plain_size) {
    return std::unexpected(AssetError::corrupt);
  }
  return plain;
}

// A path without an entry of its own still gets the global script hashes, but no style hashes.
PageHashSources AssetTable::hashes_for_page(std::string_view path) const {
  PageHashSources hashes;
  for (auto hash : data_.script_hashes) hashes.script.emplace_back(hash);
  for (const auto& page : data_.page_hashes) {
    if (page.page != path) continue;
    for (auto hash : page.script_hashes) hashes.script.emplace_back(hash);
    for (auto hash : page.style_hashes) hashes.style.emplace_back(hash);
  }
  return hashes;
}

std::expected<ServedAsset, AssetError> AssetTable::serve(std::string_view request_path,
                                                         std::string_view policy) const {
  std::string_view trimmed = request_path;
  // One slash is dropped, so "/settings/" and "/settings" look up the same keys and "/" becomes
  // the empty path, answered by "index.html".
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = decode_request_path(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // "settings" tries "/settings", "/settings.html" and "/settings/index.html". The start page
  // comes last, so an unknown path shows it instead of failing.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    std::string(index_page)};
  const EmbeddedAsset* asset = nullptr;
  for (const auto& candidate : candidates) {
    if ((asset = find(candidate)) != nullptr) break;
  }
  if (asset == nullptr) return std::unexpected(AssetError::not_found);

  auto content = get(asset->path);
  if (!content) return std::unexpected(content.error());
  ServedAsset served{std::string(asset->path), std::string(asset->mime_type), std::move(*content)};
  if (ends_with(asset->path, html_suffix)) {
    // The hashes belong to the key that answered, not to the requested path: a request for "/"
    // needs those of "/index.html".
    auto hashes = hashes_for_page(asset->path);
    std::string page_policy = extend_content_security_policy(policy, hashes.script, hashes.style);
    served.content = insert_content_security_policy_meta(served.content, page_policy);
  }
  return served;
}

const AssetTable& AssetTable::embedded() {
  // Built on the first call, which the language makes safe for threads arriving together.
  static const AssetTable table(embedded_asset_data());
  return table;
}

}  // namespace tavren
