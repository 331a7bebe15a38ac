// The WHATWG URL parser (parse_url), its pathname setter and the component encoder.
//
// Properties: a parsed address serialises to printable ASCII that parses again as the same
// address, field by field; an address has the same origin as itself exactly when its origin is a
// tuple; a new pathname keeps the query and fragment and again reads back as itself; an encoded
// component stays one query value and one path segment and decodes to the text it came from.

#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "fuzz/fuzz_support.h"

namespace {

using tavren::Url;
using tavren::fuzz::check;
using tavren::fuzz::check_equal;

std::string fields(const Url& url) {
  std::string text = url.href();
  for (const std::string& field : {url.protocol(), std::string(url.username()), std::string(url.password()),
                                   url.host(), std::string(url.hostname()), url.pathname(), url.search(), url.hash(),
                                   url.origin()}) {
    text += '\n';
    text += field;
  }
  text += url.port() ? "\n:" + std::to_string(*url.port()) : "\n-";
  text += url.query() ? "\n?" + std::string(*url.query()) : "\n-";
  text += url.fragment() ? "\n#" + std::string(*url.fragment()) : "\n-";
  text += "\n" + std::to_string(static_cast<int>(url.host_kind()));
  return text;
}

void check_reads_back(const Url& url) {
  for (const char c : url.href()) {
    check(c >= 0x20 && c <= 0x7E, "a serialisation is printable ASCII", url.href());
  }
  const auto again = tavren::parse_url(url.href());
  check(again.has_value(), "a serialisation parses", url.href());
  check_equal(fields(*again), fields(url), "a serialisation parses as the same address");
  const bool tuple_origin = url.origin() != "null";
  check(tavren::same_origin(url, *again) == tuple_origin, "an address has its own origin when that is a tuple",
        url.href());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      decoded.push_back(text[index]);
      continue;
    }
    if (index + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[index + 1]);
    const int low = hex_digit(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    index += 2;
  }
  return decoded;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The parser may encode more of a component (a special URL's query encodes "'"), never less: the
// component stays one value and still decodes to its text.
void check_component(std::string_view text) {
  const std::string encoded = tavren::percent_encode_component(text);
  const auto decoded = percent_decode(encoded);
  check(decoded && *decoded == text, "an encoded component decodes to its text", encoded);

  const auto url = tavren::parse_url("http://h/?q=" + encoded + "&next=1");
  check(url && url->query(), "an address with an encoded query value parses", encoded);
  const auto values = split(*url->query(), '&');
  check(values.size() == 2 && values[0].starts_with("q=") && values[1] == "next=1",
        "an encoded component stays one query value", encoded);
  const auto value = percent_decode(values[0].substr(2));
  check(value && *value == text, "the query value decodes to its text", encoded);

  if (encoded == "." || encoded == "..") return;  // dot segments are the path's own
  const auto path = tavren::parse_url("http://h/" + encoded + "/next");
  check(path.has_value(), "an address with an encoded path segment parses", encoded);
  const std::string pathname = path->pathname();
  const auto segments = split(pathname, '/');
  check(segments.size() == 3 && segments[2] == "next", "an encoded component stays one path segment", encoded);
  const auto segment = percent_decode(segments[1]);
  check(segment && *segment == text, "the path segment decodes to its text", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavren::fuzz::input_text(data, size);
  check_component(text);
  auto url = tavren::parse_url(text);
  if (!url) return 0;
  check_reads_back(*url);

  const auto query = url->query();
  const auto fragment = url->fragment();
  const std::string query_before = query ? "?" + std::string(*query) : "-";
  const std::string fragment_before = fragment ? "#" + std::string(*fragment) : "-";
  url->set_pathname(text);
  const std::string query_after = url->query() ? "?" + std::string(*url->query()) : "-";
  const std::string fragment_after = url->fragment() ? "#" + std::string(*url->fragment()) : "-";
  check_equal(query_after, query_before, "a new pathname keeps the query");
  check_equal(fragment_after, fragment_before, "a new pathname keeps the fragment");
  check_reads_back(*url);
  return 0;
}
