#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// One file of the front end, stored Brotli-compressed inside the program.
struct EmbeddedAsset {
  std::string_view path;       // absolute, "/" separated, e.g. "/assets/index-Cx7EdOvn.js"
  std::string_view mime_type;  // e.g. "text/javascript"
  std::span<const unsigned char> stored;  // the Brotli stream
  std::size_t plain_size = 0;             // bytes after decompression
};

// The content-security hashes of one HTML page's own inline scripts and styles.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

// The three constant parts of the table, as the build writes them.
struct EmbeddedAssetData {
  std::span<const EmbeddedAsset> assets;        // sorted by path
  std::span<const std::string_view> script_hashes;  // hash sources of every script file
  std::span<const PageHashes> page_hashes;
};

// The front end of this build (generated from the front end's output folder).
const EmbeddedAssetData& embedded_asset_data();

enum class AssetError {
  not_found,  // no entry answers the path (only a table without "/index.html")
  corrupt,    // the stored stream does not decompress to its recorded size
};

struct ServedAsset {
  std::string path;       // the key that answered
  std::string mime_type;
  std::string content;    // decompressed; HTML pages carry their policy
};

// The hashes a page's content security policy lists.
struct PageHashSources {
  std::vector<std::string> script;
  std::vector<std::string> style;
};

// The constant asset table with its lookup rule. Read-only; any thread may use it.
class AssetTable {
 public:
  explicit AssetTable(const EmbeddedAssetData& data) : data_(data) {}

  // The table built into the program.
  static const AssetTable& embedded();

  // The decompressed bytes of the entry whose key equals the path exactly.
  std::expected<std::string, AssetError> get(std::string_view path) const;
  // Every entry with its stored bytes.
  std::span<const EmbeddedAsset> entries() const { return data_.assets; }
  // The global script hashes together with the page's own.
  PageHashSources hashes_for_page(std::string_view path) const;

  // Answers a request path of the application origin (still percent-encoded): the first of
  // "/P", "/P.html", "/P/index.html", "/index.html" that exists. An HTML page gets `policy`,
  // extended with its hashes, as a meta element first in its head.
  std::expected<ServedAsset, AssetError> serve(std::string_view request_path,
                                               std::string_view policy) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  EmbeddedAssetData data_;
};

// Percent-decodes a path, replacing byte sequences that are not valid UTF-8 with U+FFFD.
std::string decode_request_path(std::string_view encoded);

}  // namespace tavren
