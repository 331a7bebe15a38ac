#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// What a parsed URL's host is. `none` is the null host (for example "mailto:x"), `empty` the
// empty host of "file:///x" or "tavren:///x", `opaque` the host of a non-special scheme
// ("tavren://localhost/" keeps "localhost" exactly as written, case included).
enum class UrlHostKind { none, domain, ipv4, ipv6, opaque, empty };

// An absolute URL as the WHATWG URL Standard's basic URL parser (with no base) leaves it: the
// same rules the web engine applies, checked against Node's URL class. The getters give the
// texts of the URL API of the web platform: protocol() is "https:", search() is "?q" or "",
// hash() is "#f" or "".
class Url {
 public:
  // The serialisation ("href"): the normalised form to hand to an opener or to compare.
  const std::string& href() const { return href_; }
  // The origin serialisation: "scheme://host[:port]" for http, https, ws, wss and ftp (and a
  // blob: URL of an http or https URL), else "null" (an opaque origin).
  std::string origin() const;

  std::string_view scheme() const { return scheme_; }  // lower case, without ":"
  std::string protocol() const { return scheme_ + ":"; }
  std::string_view username() const { return username_; }  // percent-encoded
  std::string_view password() const { return password_; }  // percent-encoded
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  UrlHostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != UrlHostKind::none; }
  // The serialised host: lower-case domain, dotted IPv4 ("127.0.0.1"), bracketed IPv6
  // ("[::1]"), or the opaque host; "" when there is none.
  std::string_view hostname() const { return host_; }
  // hostname() followed by ":" and the port when the URL has an explicit port.
  std::string host() const;
  // The explicit port. A scheme's default port (80 for http, 443 for https, ...) is dropped
  // by the parser, so "http://h:80/" has none.
  std::optional<std::uint16_t> port() const { return port_; }
  // The address of an ipv4 host as one number (127.0.0.1 is 0x7F000001); none for other hosts.
  std::optional<std::uint32_t> ipv4_address() const {
    if (host_kind_ != UrlHostKind::ipv4) return std::nullopt;
    return ipv4_address_;
  }
  // The eight 16-bit pieces of an ipv6 host ("[::1]" is 0, 0, 0, 0, 0, 0, 0, 1); none for other
  // hosts.
  std::optional<std::array<std::uint16_t, 8>> ipv6_address() const {
    if (host_kind_ != UrlHostKind::ipv6) return std::nullopt;
    return ipv6_address_;
  }

  bool is_special() const;  // http, https, ws, wss, ftp or file
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  std::string pathname() const;
  // "?" and the query, or "" when the query is absent or empty; query() tells those apart.
  std::string search() const;
  std::optional<std::string_view> query() const;
  // "#" and the fragment, or "" when it is absent or empty; fragment() tells those apart.
  std::string hash() const;
  std::optional<std::string_view> fragment() const;

  // Replaces the path as the URL API's pathname setter does (query and fragment are kept; a
  // "?" or "#" in the text becomes part of the path, percent-encoded). No effect on a URL with
  // an opaque path, nor with a text that is not valid UTF-8.
  void set_pathname(std::string_view pathname);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  Url() = default;  // only the parser makes one
  friend class UrlParser;
  friend std::optional<Url> parse_url(std::string_view input);
  void update_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  UrlHostKind host_kind_ = UrlHostKind::none;
  std::string host_;
  std::uint32_t ipv4_address_ = 0;
  std::array<std::uint16_t, 8> ipv6_address_{};
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;           // path segments, unless the path is opaque
  std::optional<std::string> opaque_path_;  // "mailto:x", "javascript:...", "data:..."
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Parses an absolute URL (UTF-8 text). None when the text is not valid UTF-8, is not an
// absolute URL by the standard, or has a non-ASCII domain label that this parser cannot map
// exactly as the web engine does (only ASCII, the Latin-1 letters with × and ÷, the basic
// Cyrillic letters and the full-width forms of ASCII letters, digits and full stops are
// mapped); callers refuse an address that does not parse, which is the safe side. Relative
// references are not resolved.
std::optional<Url> parse_url(std::string_view input);

// True when both URLs have the same tuple origin (scheme, host and port); an opaque origin
// equals no other origin.
bool same_origin(const Url& first, const Url& second);

// The text percent-encoded for one query value or path segment: every byte but ASCII letters,
// digits and "-", ".", "_", "~" becomes "%" and two upper-case hexadecimal digits, so nothing in
// it can end the value or add another.
std::string percent_encode_component(std::string_view text);

}  // namespace tavren
